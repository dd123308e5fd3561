#include "platform/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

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

std::string UserConfigDir() {
    return XdgDir("XDG_CONFIG_HOME", "/.config") + "/quorvel";
}

}  // namespace plat
