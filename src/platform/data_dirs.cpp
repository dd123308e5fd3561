#include "platform/data_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace plat {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string Home() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/tmp";
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback below HOME.
std::string XdgDir(const char* variable, const char* fallback) {
    std::string dir = Env(variable);
    if (dir.empty() || dir[0] != '/') dir = Home() + fallback;
    return dir;
}

}  // namespace

std::vector<std::string> SettingsDirs() {
    std::string custom = Env("QUORVEL_DATA_DIRS");
    if (!custom.empty()) {
        auto colon = custom.find(':');
        if (colon == std::string::npos) return {custom, custom};
        return {custom.substr(0, colon), custom.substr(colon + 1)};
    }
    return {"/var/lib/quorvel/data", XdgDir("XDG_DATA_HOME", "/.local/share") + "/quorvel/data"};
}

std::string UserSettingsDir() {
    return XdgDir("XDG_DATA_HOME", "/.local/share") + "/quorvel/data";
}

std::string UserConfigDir() {
    return XdgDir("XDG_CONFIG_HOME", "/.config") + "/quorvel";
}

bool MakePrivateDirs(const std::string& dir) {
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (dir[slash - 1] != '/') ::mkdir(dir.substr(0, slash).c_str(), 0700);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeOwnDirPrivate(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 07700);
}

unsigned DataFileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0600;
}

}  // namespace plat
