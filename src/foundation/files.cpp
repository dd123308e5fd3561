#include "foundation/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "platform/fs.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool MakeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // Made by someone else at the same moment, or there already.
    return errno == EEXIST && plat::IsDir(path);
}

bool CopyTree(const std::string& from, const std::string& to) {
    if (!plat::IsDir(from)) return plat::CopyFile(from, to);
    if (!MakeDir(to)) return false;
    std::unique_ptr<DIR, DirCloser> dir(opendir(from.c_str()));
    if (!dir) return false;
    bool ok = true;
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ok = CopyTree(from + "/" + name, to + "/" + name) && ok;
    }
    return ok;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

bool IsDirectory(const std::string& path) {
    return plat::IsDir(path);
}

bool CreateDirectories(const std::string& path) {
    // The root "/" needs no creation; start after it.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;  // "//" adds no folder
        if (!MakeDir(path.substr(0, slash))) return false;
    }
    return true;
}

bool DeleteFileByName(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool DeleteFileByName(const std::u16string& path) {
    return DeleteFileByName(WideToAnsi(path));
}

bool PathExists(const std::string& path) {
    return plat::Exists(path);
}

bool PathExists(const std::u16string& path) {
    return PathExists(WideToAnsi(path));
}

bool CopyFolder(const std::vector<std::string>& from, const std::string& to) {
    std::vector<std::string> sources;
    for (const auto& s : from) {
        if (s.empty()) break;  // the list ends at an empty entry
        sources.push_back(WithoutTrailingSlash(s));
    }
    if (sources.empty() || to.empty()) return false;
    std::string target = WithoutTrailingSlash(to);
    if (sources.size() == 1 && !plat::Exists(target)) {
        if (!CreateDirectories(target)) return false;
        return CopyTree(sources[0], target);
    }
    if (!CreateDirectories(target + "/")) return false;
    bool ok = true;
    for (const auto& s : sources) ok = CopyTree(s, target + "/" + plat::NamePart(s)) && ok;
    return ok;
}

int AppendLine(const std::string& fileName, const std::string& text) {
    FilePtr f(std::fopen(fileName.c_str(), "a+"));
    if (!f) {
        DebugLog("连接文件----打开文件失败，直接返回！");
        return 0;
    }
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), f.get());
    return 1;
}

int AppendFile(const std::string& source, const std::string& target) {
    FilePtr in(std::fopen(source.c_str(), "rb"));
    if (!in) {
        DebugLog("打开文件失败");
        return 0;
    }
    FilePtr out(std::fopen(target.c_str(), "ab"));
    if (!out) {
        DebugLog("创建文件失败");
        return 0;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
        if (std::fwrite(buf, 1, n, out.get()) != n) return 0;
    }
    return 1;
}
