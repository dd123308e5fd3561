#include "platform/proc_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/process.h"

namespace plat {
namespace {

constexpr size_t kCommLength = 15;  // the kernel keeps 15 characters of a process name

std::mutex g_filterMutex;
std::function<bool(pid_t)> g_filter;

bool ReadSmallFile(const std::string& path, std::string& text, size_t limit = 65536) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    text.clear();
    char buf[4096];
    while (text.size() < limit) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool SameText(std::string_view a, std::string_view b, bool ignoreCase) {
    if (a.size() != b.size()) return false;
    if (!ignoreCase) return a == b;
    return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::vector<pid_t> AllPids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (*n == '\0' || !std::all_of(n, n + std::char_traits<char>::length(n),
                                       [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(static_cast<pid_t>(std::atol(n)));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool Matches(pid_t pid, std::string_view name, bool ignoreCase) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string comm;
    if (!ReadSmallFile(base + "/comm", comm)) return false;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!SameText(comm, name.substr(0, kCommLength), ignoreCase)) return false;
    std::string stat;
    if (!ReadSmallFile(base + "/stat", stat)) return false;
    auto state = ParseProcStatState(stat);
    if (!state || *state == 'Z' || *state == 'X' || *state == 'x') return false;
    if (name.size() > kCommLength) {
        std::string cmdline;
        if (!ReadSmallFile(base + "/cmdline", cmdline)) return false;
        if (!SameText(ParseCmdlineBaseName(cmdline), name, ignoreCase)) return false;
    }
    return true;
}

}  // namespace

std::optional<char> ParseProcStatState(std::string_view statLine) {
    // The name sits in parentheses and may itself hold ")" and blanks.
    size_t close = statLine.rfind(')');
    if (close == std::string_view::npos || close + 2 >= statLine.size()) return std::nullopt;
    if (statLine[close + 1] != ' ') return std::nullopt;
    return statLine[close + 2];
}

std::string ParseCmdlineBaseName(std::string_view cmdline) {
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    size_t slash = first.rfind('/');
    if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
    return std::string(first);
}

std::vector<pid_t> FindProcessesByName(std::string_view name, bool ignoreCase) {
    std::vector<pid_t> found;
    if (name.empty()) return found;
    std::function<bool(pid_t)> filter;
    {
        std::lock_guard lock(g_filterMutex);
        filter = g_filter;
    }
    for (pid_t pid : AllPids()) {
        if (!Matches(pid, name, ignoreCase)) continue;
        if (filter && !filter(pid)) continue;
        found.push_back(pid);
    }
    return found;
}

int CountProcessesByName(std::string_view name) {
    return static_cast<int>(FindProcessesByName(name, false).size());
}

bool KillProcess(pid_t pid) {
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

void SetProcessFilter(std::function<bool(pid_t)> filter) {
    std::lock_guard lock(g_filterMutex);
    g_filter = std::move(filter);
}

bool ProcessHasArg(pid_t pid, std::string_view word) {
    std::string cmdline;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline, 1 << 16)) return false;
    size_t begin = 0;
    while (begin < cmdline.size()) {
        size_t end = cmdline.find('\0', begin);
        if (end == std::string::npos) end = cmdline.size();
        if (std::string_view(cmdline).substr(begin, end - begin) == word) return true;
        begin = end + 1;
    }
    return false;
}

bool ProcessRunsFrom(pid_t pid, const std::string& folder) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
    std::string_view exe(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    const size_t slash = exe.rfind('/');
    if (slash == std::string_view::npos) return false;
    // The link names the file by its real path.
    char real[PATH_MAX];
    std::string_view dir = ::realpath(folder.c_str(), real) != nullptr ? std::string_view(real) : folder;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return exe.substr(0, slash) == dir;
}

bool ProcessHasEnv(pid_t pid, std::string_view name, std::string_view value) {
    std::string env;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", env, 1 << 20)) return false;
    std::string wanted = std::string(name) + "=" + std::string(value);
    size_t begin = 0;
    while (begin < env.size()) {
        size_t end = env.find('\0', begin);
        if (end == std::string::npos) end = env.size();
        if (std::string_view(env).substr(begin, end - begin) == wanted) return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace plat
