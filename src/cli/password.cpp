// The password of a --user login. Never an argument: command lines are visible
// to every user of the machine (ps, /proc/<pid>/cmdline) and kept in shell histories.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"

namespace {

// Reads one line from the terminal with echo off.
std::optional<std::string> AskTerminal(const std::string& user) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string prompt = "Password for " + TerminalSafe(user) + ": ";
    (void)!write(fd, prompt.data(), prompt.size());
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ended = false;
    char c = 0;
    while (line.size() < 1024 && read(fd, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    if (!ended && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> PasswordFor(const std::string& user, std::ostream& err) {
    if (const char* env = std::getenv("VELMORA_PASSWORD")) return std::string(env);
    auto typed = AskTerminal(user);
    if (!typed)
        err << "velmora-cli: no password for " << TerminalSafe(user)
            << ": set VELMORA_PASSWORD or run on a terminal\n";
    return typed;
}
