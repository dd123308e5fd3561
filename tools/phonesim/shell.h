#pragma once
// The phone's shell: parses command lines itself (nothing ever reaches a real
// shell on the PC) and runs the handful of Android commands the system uses.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

class Phone;

// Where a command's output goes.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool Out(std::string_view text) = 0;  // false: the reader went away
    virtual bool Err(std::string_view text) = 0;
    // Reads exactly n bytes the host sends (exec: services only); false when
    // there is no such input or it ended first.
    virtual bool In(std::string&, size_t) { return false; }
};

// Words and operators of one command line, the way sh splits them:
// quotes, backslashes and comments are handled, nothing is expanded.
struct Token {
    enum Kind { kWord, kOp } kind;
    std::string text;
};
std::vector<Token> Tokenize(std::string_view line);

// Runs a whole command line; returns the exit code of the last command.
int RunShell(Phone& phone, std::string_view line, Sink& out, std::stop_token stop);
// Runs one command given as words, no shell in between (abb's argument list).
int RunWords(Phone& phone, const std::vector<std::string>& words, Sink& out, std::stop_token stop);

}  // namespace phonesim
