/*
 * Packs files and folder trees into a zip archive through minizip. Create opens the part file,
 * StoreSource resolves a source with Matches and walks down the tree, StoreEntry writes a single
 * entry, and Finish closes the archive and renames or deletes it. ZipPath gives up at the first
 * failure, while ZipPathList goes on with the next path. A ZipPtr owns the open archive until
 * Finish takes it over.
 */
#include "foundation/zip_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "foundation/text.h"
#include "platform/fs.h"

namespace {

constexpr size_t kPiece = 4096;

struct ZipCloser {
    void operator()(void* zf) const { zipClose(static_cast<zipFile>(zf), nullptr); }
};
using ZipPtr = std::unique_ptr<void, ZipCloser>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool HasWildcard(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

// The names the source matches, like the system's file search: the last
// component may be a pattern; "." and ".." are never stored, but a pattern
// that matches them (an empty folder's "*") counts as a match.
bool Matches(const std::string& folder, const std::string& name, std::vector<std::string>& found) {
    found.clear();
    if (!HasWildcard(name)) {
        if (name.empty() || name == "." || name == ".." || !plat::Exists(folder + name)) return false;
        found.push_back(name);
        return true;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return false;
    bool any = false;
    while (dirent* e = readdir(dir.get())) {
        std::string entry = e->d_name;
        // With flags 0 a leading dot is matched by "*" too, so hidden files are stored as well.
        if (fnmatch(name.c_str(), entry.c_str(), 0) != 0) continue;
        any = true;
        if (entry != "." && entry != "..") found.push_back(entry);
    }
    std::sort(found.begin(), found.end());
    return any;
}

bool StoreEntry(zipFile zf, const std::string& path, const std::string& entryName, bool folder) {
    std::unique_ptr<std::FILE, FileCloser> in;
    if (!folder) {
        // The file is opened and its time read before the entry is created, so a file that cannot
        // be opened adds nothing to an archive that ZipPathList goes on filling.
        in.reset(std::fopen(path.c_str(), "rb"));
        if (!in) return false;
    }
    std::time_t when = 0;
    if (!plat::LastWriteTime(path, when)) return false;
    std::tm local{};
    localtime_r(&when, &local);
    zip_fileinfo info{};
    info.dosDate = DosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec);
    if (zipOpenNewFileInZip(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9) !=
        ZIP_OK)
        return false;
    bool ok = true;
    if (in) {
        auto piece = std::make_unique<char[]>(kPiece);
        size_t n = 0;
        while ((n = std::fread(piece.get(), 1, kPiece, in.get())) > 0) {
            if (zipWriteInFileInZip(zf, piece.get(), static_cast<unsigned>(n)) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        if (std::ferror(in.get())) ok = false;
    }
    // The close stands left of && so that it runs even when ok is false. It also writes out what
    // the compressor still holds, so its result counts too.
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

bool StoreSource(zipFile zf, std::string source, const std::string& prefix) {
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    std::string folder = plat::DirPart(source);
    std::vector<std::string> names;
    if (!Matches(folder, plat::NamePart(source), names)) return false;
    for (const auto& name : names) {
        std::string path = folder + name;
        if (plat::IsDir(path)) {
            std::string entry = prefix + name + "/";
            if (!StoreEntry(zf, path, entry, true)) return false;
            // The content is fetched as a pattern one level down, with entry as the new prefix: a
            // folder logs holding a.txt gives "logs/" and then "logs/a.txt". An empty folder still
            // succeeds, as the pattern matches ".".
            if (!StoreSource(zf, path + "/*", entry)) return false;
        } else if (!StoreEntry(zf, path, prefix + name, false)) {
            return false;
        }
    }
    return true;
}

// Archives are written under "<name>.part" and renamed when complete, so a
// reader (the re-send at start-up) never takes a half-written one, whatever
// moment the program dies at.
std::string PartPath(const std::string& zipPath) {
    return zipPath + ".part";
}

ZipPtr Create(const std::string& zipPath) {
    return ZipPtr(zipOpen(PartPath(zipPath).c_str(), APPEND_STATUS_CREATE));
}

// Closes the archive; a complete one reaches the disk and takes its name, an
// incomplete one is removed.
bool Finish(ZipPtr& zf, const std::string& zipPath, bool complete) {
    // release() gives up ownership, so the deleter does not close the archive again. Closing
    // writes the central directory and must come before the fsync below.
    const bool closed = zipClose(static_cast<zipFile>(zf.release()), nullptr) == ZIP_OK;
    const std::string part = PartPath(zipPath);
    if (complete && closed) {
        const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        // Synced before the rename, so that the final name does not appear ahead of the content if
        // the power fails. When a step fails only the part file is removed; an archive already
        // under zipPath stays as it was.
        if (synced && std::rename(part.c_str(), zipPath.c_str()) == 0) return true;
    }
    ::unlink(part.c_str());
    return false;
}

}  // namespace

unsigned long DosDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) {
        year = 1980;
        month = 1;
        day = 1;
        hour = minute = second = 0;
    }
    // The year has seven bits, so 2107 - 1980 = 127 is the largest that fits.
    if (year > 2107) year = 2107;
    unsigned long date = (static_cast<unsigned long>(year - 1980) << 9) |
                         (static_cast<unsigned long>(month) << 5) | static_cast<unsigned long>(day);
    // Only five bits are left for the seconds, so they are halved: 10:30:21 gives 20480 + 960 + 10
    // = 21450 and reads back as 10:30:20.
    unsigned long time = (static_cast<unsigned long>(hour) << 11) |
                         (static_cast<unsigned long>(minute) << 5) | static_cast<unsigned long>(second / 2);
    return (date << 16) | time;
}

int ZipPath(const std::string& source, const std::string& zipPath) {
    ZipPtr zf = Create(zipPath);
    if (!zf) return 0;
    bool ok = StoreSource(static_cast<zipFile>(zf.get()), source, "");
    return Finish(zf, zipPath, ok) ? 1 : 0;
}

int ZipPath(const std::u16string& source, const std::u16string& zipPath) {
    return ZipPath(WideToAnsi(source), WideToAnsi(zipPath));
}

int ZipPathList(const std::string& zipPath, const std::vector<std::string>& paths) {
    if (paths.empty()) return 0;
    ZipPtr zf = Create(zipPath);
    if (!zf) return 0;
    // The result is ignored and Finish is told the archive is complete, so a list in which no path
    // could be stored still leaves an empty archive and returns 1.
    for (const auto& p : paths) StoreSource(static_cast<zipFile>(zf.get()), p, "");
    return Finish(zf, zipPath, true) ? 1 : 0;
}
