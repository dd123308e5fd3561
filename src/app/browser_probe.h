#pragma once
// Whether the desktop can show a web page at all. Qt's openUrl hands the
// address to xdg-open (or a browser it finds) and says yes whenever that
// program starts, even when it then finds nothing to open the page with; the
// window asks this first so a machine without a browser shows the page itself.
#include <functional>
#include <string>

namespace browser {

// What the probe looks at, replaceable for tests.
struct Env {
    std::function<std::string(const char* name)> getenv;           // "" when unset
    std::function<bool(const std::string& path)> runnable;         // an executable file
    std::function<std::string(const std::string& path)> readFile;  // "" when missing
};
// The machine's own.
Env SystemEnv();

// True when a graphical browser can be started for an http address.
bool BrowserKnown(const Env& env);

}  // namespace browser
