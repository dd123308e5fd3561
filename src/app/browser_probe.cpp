#include "app/browser_probe.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace browser {
namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string OnPath(const Env& env, const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return env.runnable(name) ? name : std::string();
    std::string path = env.getenv("PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& dir : Split(path, ':')) {
        const std::string candidate = dir + "/" + name;
        if (env.runnable(candidate)) return candidate;
    }
    return {};
}

std::string Home(const Env& env) {
    return env.getenv("HOME");
}

std::vector<std::string> Dirs(const Env& env, const char* var, const std::string& fallback) {
    const std::string value = env.getenv(var);
    return Split(value.empty() ? fallback : value, ':');
}

// A mime list with an http handler outside [Removed Associations].
bool ListsHttpHandler(const std::string& text) {
    bool removed = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            removed = line == "[Removed Associations]";
            continue;
        }
        if (removed) continue;
        const std::string key = "x-scheme-handler/http=";
        if (line.rfind(key, 0) == 0 && line.find_first_not_of("; ", key.size()) != std::string::npos)
            return true;
    }
    return false;
}

bool MimeHandlerKnown(const Env& env) {
    const std::string home = Home(env);
    std::vector<std::string> files;
    for (const std::string& dir :
         Dirs(env, "XDG_CONFIG_HOME", home.empty() ? std::string() : home + "/.config"))
        files.push_back(dir + "/mimeapps.list");
    for (const std::string& dir : Dirs(env, "XDG_CONFIG_DIRS", "/etc/xdg"))
        files.push_back(dir + "/mimeapps.list");
    std::vector<std::string> data =
        Dirs(env, "XDG_DATA_HOME", home.empty() ? std::string() : home + "/.local/share");
    for (const std::string& dir : Dirs(env, "XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        data.push_back(dir);
    for (const std::string& dir : data)
        for (const char* name : {"mimeapps.list", "defaults.list", "mimeinfo.cache"})
            files.push_back(dir + "/applications/" + name);
    for (const std::string& file : files)
        if (ListsHttpHandler(env.readFile(file))) return true;
    return false;
}

// Graphical browsers that xdg-open and Qt start by name when nothing else is
// set (text browsers would run without a terminal and show nothing).
constexpr const char* kBrowsers[] = {"x-www-browser",    "firefox",       "firefox-esr", "chromium",
                                     "chromium-browser", "google-chrome", "epiphany",    "konqueror",
                                     "falkon",           "opera"};

}  // namespace

Env SystemEnv() {
    Env env;
    env.getenv = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    env.runnable = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
    env.readFile = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    return env;
}

bool BrowserKnown(const Env& env) {
    for (const char* var : {"DEFAULT_BROWSER", "BROWSER"}) {
        for (const std::string& entry : Split(env.getenv(var), ':')) {
            const std::string command = entry.substr(0, entry.find(' '));
            if (!OnPath(env, command).empty()) return true;
        }
    }
    for (const char* name : kBrowsers)
        if (!OnPath(env, name).empty()) return true;
    // Without a named browser only a desktop entry for http pages can show one.
    return !OnPath(env, "xdg-open").empty() && MimeHandlerKnown(env);
}

}  // namespace browser
