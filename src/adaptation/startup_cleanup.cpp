#include "adaptation/startup_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "foundation/debug_log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"

namespace fs = std::filesystem;

namespace startup {

namespace {

std::mutex g_mutex;
std::map<std::string, int> g_folderLocks;  // program folder -> descriptor holding its shared lock

bool ReadWhole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The value of name in a process's initial environment, "" when absent or unreadable.
std::string EnvOf(pid_t pid, const std::string& name) {
    std::string env;
    if (!ReadWhole("/proc/" + std::to_string(pid) + "/environ", env)) return {};
    const std::string key = name + "=";
    std::size_t at = 0;
    while (at < env.size()) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// Takes the folder's lock exclusively for a moment: true when no other
// program of the folder runs. The lock is then held shared for the process's life.
bool FolderIdle(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    int& fd = g_folderLocks[dir];
    if (fd <= 0) {
        fd = ::open((dir + "/.velmora-run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            fd = 0;
            return false;
        }
    }
    const bool idle = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::flock(fd, LOCK_SH);
    return idle;
}

const std::string& OwnMark() {
    static const std::string mark = RunMarkOf(::getpid());
    return mark;
}

void Remove(const std::string& path, CleanupReport& report) {
    std::error_code ec;
    if (fs::remove_all(path, ec) > 0 && !ec) {
        DebugLog("启动清理：删除 %s", path.c_str());
        report.removed.push_back(path);
    }
}

// The tools a killed run of this folder started, still running (log
// captures, monkey clients). The adb server is shared by every program on the
// machine and holds no slot: it stays. A tool the process module started
// leads a group of its own, which is ended whole, so a child its script was
// forking at that moment goes too; the scan repeats until nothing is found.
void EndOrphanTools(const std::string& dir, CleanupReport& report) {
    const pid_t self = ::getpid();
    for (int pass = 0; pass < 5; ++pass) {
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        bool found = false;
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long n = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || n <= 0 || n == self) continue;
            const auto pid = static_cast<pid_t>(n);
            if (EnvOf(pid, kHomeEnv) != dir) continue;
            const std::string mark = EnvOf(pid, kRunEnv);
            if (mark.empty() || mark == OwnMark() || RunAlive(mark)) continue;
            if (plat::ProcessHasArg(pid, "fork-server")) continue;
            const bool leader = ::getpgid(pid) == pid;
            if (::kill(leader ? -pid : pid, SIGKILL) == 0) {
                DebugLog("启动清理：结束被杀程序留下的进程 %d (%s)", static_cast<int>(pid), mark.c_str());
                report.ended.push_back(pid);
                found = true;
            }
        }
        ::closedir(proc);
        if (!found) return;
        plat::SleepMs(50);  // the killed are reaped by init; their forks show up meanwhile
    }
}

void CleanFolder(const std::string& dir, const std::string& folder, CleanupReport& report) {
    const std::string path = dir + "/" + folder;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        const std::string file = path + "/" + name;
        // A sending mark whose file is gone: the file was delivered and removed.
        const bool orphanMark = name.ends_with(".sending") &&
                                !plat::Exists(file.substr(0, file.size() - std::string(".sending").size()));
        if (orphanMark || (IsLeftover(folder, name) && plat::IsRegularFile(file))) Remove(file, report);
    }
}

void CleanStagingFolders(const std::string& dir, CleanupReport& report) {
    const std::string tmp = TempFolder();
    DIR* d = ::opendir(tmp.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.starts_with("velmora-adapt-")) names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        std::string owner;
        if (!ReadWhole(tmp + "/" + name + "/.owner", owner)) continue;  // not one we can attribute
        std::istringstream lines(owner);
        std::string home, mark;
        std::getline(lines, home);
        std::getline(lines, mark);
        if (home == dir && !RunAlive(mark)) Remove(tmp + "/" + name, report);
    }
}

}  // namespace

std::string RunMarkOf(pid_t pid) {
    std::string stat;
    if (!ReadWhole("/proc/" + std::to_string(pid) + "/stat", stat)) return {};
    // Field 22 (start time) counted after the command name's closing parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 3 && field == "Z") return {};  // a zombie has ended
        if (i == 22) return std::to_string(pid) + ":" + field;
    }
    return {};
}

bool RunAlive(const std::string& mark) {
    const std::size_t colon = mark.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const long pid = std::strtol(mark.c_str(), nullptr, 10);
    return pid > 0 && RunMarkOf(static_cast<pid_t>(pid)) == mark;
}

std::string TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool IsLeftover(const std::string& folder, const std::string& name) {
    static const std::regex stepLog("[0-9]+_[0-9]+_[0-9]+_[123]\\.txt");
    static const std::regex slotCopy("adb[1-9][0-9]*(_[1-9][0-9]*)?");
    auto guidThen = [&name](const std::string& tail) {
        return std::regex_match(
            name, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}" + tail));
    };
    if (folder == "logfile" || folder == "monkeylog" || folder == "ravlinlog") {
        if (name.ends_with(".part") || name.ends_with(".dat.tmp")) return true;
        if (folder == "logfile")
            // Step logs, combined and companion install logs of cut-short
            // packages, and a companion failure zip the re-send must not take for a test log.
            return std::regex_match(name, stepLog) || guidThen("\\.log") || guidThen("_ravlin\\.zip");
        if (folder == "monkeylog") return guidThen("_[0-9]+\\.log");
        // The companion's CSV logs of a cut-short package, and the slots' device information files.
        return guidThen("_[0-9]+\\.csv") || std::regex_match(name, std::regex("deviceinfo_[0-9]+\\.txt"));
    }
    if (folder == "run") return name.ends_with(".sh") || name.ends_with(".txt");
    if (folder == "adbfile")
        return std::regex_match(name, slotCopy) ||
               (name.starts_with("command_apk_") && name.ends_with(".sh")) ||
               (name.starts_with("apkinfo_") && name.ends_with(".txt"));
    return false;
}

CleanupReport StartupCleanup(const std::string& programDir) {
    CleanupReport report;
    std::string dir = programDir.empty() ? plat::ProgramDir() : programDir;
    if (dir.empty()) return report;
    // Everything this run starts from now on carries the mark.
    ::setenv(kHomeEnv, dir.c_str(), 1);
    ::setenv(kRunEnv, OwnMark().c_str(), 1);
    DebugLog("启动清理----start: %s", dir.c_str());

    // Tools first: a capture still running would write into a log being removed.
    EndOrphanTools(dir, report);
    CleanStagingFolders(dir, report);
    if (FolderIdle(dir)) {
        for (const char* folder : {"logfile", "monkeylog", "ravlinlog", "run", "adbfile"})
            CleanFolder(dir, folder, report);
    } else {
        report.othersRunning = true;
        DebugLog("启动清理：本目录另有程序在运行，文件不清理");
    }
    DebugLog("启动清理----end: 删除 %d 个, 结束 %d 个进程", static_cast<int>(report.removed.size()),
             static_cast<int>(report.ended.size()));
    return report;
}

std::string MakeStagingFolder(const std::string& programDir) {
    const std::string dir = programDir.empty() ? plat::ProgramDir() : programDir;
    std::string pattern = TempFolder() + "/velmora-adapt-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    std::ofstream owner(pattern + "/.owner", std::ios::binary | std::ios::trunc);
    owner << dir << "\n" << OwnMark() << "\n";
    owner.close();
    if (!owner) {
        std::error_code ec;
        fs::remove_all(pattern, ec);
        return {};
    }
    return pattern;
}

}  // namespace startup
