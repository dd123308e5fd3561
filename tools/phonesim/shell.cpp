#include "shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "apps.h"
#include "phone.h"
#include "platform/clock.h"

namespace phonesim {

std::vector<Token> Tokenize(std::string_view line) {
    std::vector<Token> tokens;
    std::string word;
    bool inWord = false;
    auto flush = [&] {
        if (inWord) tokens.push_back(Token{Token::kWord, word});
        word.clear();
        inWord = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            flush();
        } else if (c == '#' && !inWord) {
            break;  // comment to the end of the line
        } else if (c == '\'') {
            inWord = true;
            const size_t end = line.find('\'', i + 1);
            const size_t stop = end == std::string_view::npos ? line.size() : end;
            word.append(line.substr(i + 1, stop - i - 1));
            i = stop;
        } else if (c == '"') {
            inWord = true;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("\\\"$`").find(line[i + 1]) != std::string_view::npos)
                    ++i;
                word.push_back(line[i]);
            }
        } else if (c == '\\') {
            inWord = true;
            if (i + 1 < line.size()) word.push_back(line[++i]);
        } else if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>') {
            std::string op(1, c);
            // "2>" and "2>&1" bind the digit to the operator.
            if (c == '>' && inWord && word == "2") {
                op = "2>";
                word.clear();
                inWord = false;
            }
            flush();
            if (i + 1 < line.size() && (line[i + 1] == c) && c != ';' && c != '<') op += line[++i];
            if (op == "2>" && line.substr(i + 1, 2) == "&1") {
                op = "2>&1";
                i += 2;
            }
            tokens.push_back(Token{Token::kOp, op});
        } else {
            inWord = true;
            word.push_back(c);
        }
    }
    flush();
    return tokens;
}

namespace {

class NullSink : public Sink {
  public:
    bool Out(std::string_view) override { return true; }
    bool Err(std::string_view) override { return true; }
};

// Standard output and error of one command after its redirections.
class RedirectSink : public Sink {
  public:
    RedirectSink(Sink& base) : base_(base) {}
    std::unique_ptr<std::ofstream> outFile, errFile;
    bool outNull = false, errNull = false, errToOut = false;

    bool Out(std::string_view t) override {
        if (outFile)
            return static_cast<bool>(outFile->write(t.data(), static_cast<std::streamsize>(t.size())));
        return outNull || base_.Out(t);
    }
    bool Err(std::string_view t) override {
        if (errToOut) return Out(t);
        if (errFile)
            return static_cast<bool>(errFile->write(t.data(), static_cast<std::streamsize>(t.size())));
        return errNull || base_.Err(t);
    }
    bool In(std::string& data, size_t n) override { return base_.In(data, n); }

  private:
    Sink& base_;
};

using Args = std::vector<std::string>;

int Getprop(ShellEnv& env, const Args& a) {
    const auto props = env.phone.Properties();
    const auto& unreadable = env.phone.Config().faults.unreadableProps;
    auto isUnreadable = [&](const std::string& k) {
        for (const auto& u : unreadable)
            if (u == k) return true;
        return false;
    };
    if (a.size() < 2) {
        std::string text;
        for (const auto& [k, v] : props)
            if (!isUnreadable(k)) text += "[" + k + "]: [" + v + "]\n";
        env.out.Out(text);
        return 0;
    }
    // An unreadable property answers nothing at all, not even a line end.
    if (isUnreadable(a[1])) return 0;
    auto it = props.find(a[1]);
    env.out.Out((it != props.end() ? it->second : (a.size() > 2 ? a[2] : "")) + "\n");
    return 0;
}

int Echo(ShellEnv& env, const Args& a) {
    std::string text;
    bool newline = true;
    size_t i = 1;
    if (i < a.size() && a[i] == "-n") {
        newline = false;
        ++i;
    }
    for (; i < a.size(); ++i) text += (text.empty() ? "" : " ") + a[i];
    env.out.Out(newline ? text + "\n" : text);
    return 0;
}

int Cat(ShellEnv& env, const Args& a) {
    int code = 0;
    for (size_t i = 1; i < a.size(); ++i) {
        std::ifstream in(env.phone.HostPath(a[i]), std::ios::binary);
        if (!in || std::filesystem::is_directory(env.phone.HostPath(a[i]))) {
            env.out.Err("cat: " + a[i] + ": No such file or directory\n");
            code = 1;
            continue;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        if (!env.out.Out(ss.str())) return 1;
    }
    return code;
}

int Ls(ShellEnv& env, const Args& a) {
    const std::string path = a.size() > 1 ? a.back() : "/";
    const auto host = env.phone.HostPath(path);
    std::error_code ec;
    if (!std::filesystem::exists(host, ec)) {
        env.out.Err("ls: " + path + ": No such file or directory\n");
        return 1;
    }
    if (!std::filesystem::is_directory(host, ec)) {
        env.out.Out(path + "\n");
        return 0;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + "\n";
    env.out.Out(text);
    return 0;
}

int Rm(ShellEnv& env, const Args& a) {
    bool force = false, recursive = false;
    int code = 0;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i].size() > 1 && a[i][0] == '-') {
            force = force || a[i].find('f') != std::string::npos;
            recursive =
                recursive || a[i].find('r') != std::string::npos || a[i].find('R') != std::string::npos;
            continue;
        }
        const auto host = env.phone.HostPath(a[i]);
        std::error_code ec;
        if (!std::filesystem::exists(host, ec)) {
            if (!force) {
                env.out.Err("rm: " + a[i] + ": No such file or directory\n");
                code = 1;
            }
        } else if (std::filesystem::is_directory(host, ec) && !recursive) {
            env.out.Err("rm: " + a[i] + ": is a directory\n");
            code = 1;
        } else {
            std::filesystem::remove_all(host, ec);
        }
    }
    return code;
}

int Mkdir(ShellEnv& env, const Args& a) {
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-p") continue;
        std::error_code ec;
        std::filesystem::create_directories(env.phone.HostPath(a[i]), ec);
    }
    return 0;
}

bool IsAppProcess(Phone& phone, int pid) {
    const auto proc = phone.FindProcess(pid);
    return proc && !proc->package.empty();
}

int Kill(ShellEnv& env, const Args& a) {
    int code = 0;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-s" || a[i] == "-n") {
            ++i;
            continue;
        }
        if (a[i].size() > 1 && a[i][0] == '-') continue;
        char* end = nullptr;
        const long pid = std::strtol(a[i].c_str(), &end, 10);
        if (end == a[i].c_str() || *end != '\0') {
            env.out.Err("/system/bin/sh: kill: " + a[i] + ": arguments must be process or job IDs\n");
            code = 1;
        } else if (pid > 0 && (pid < kFirstUserPid || IsAppProcess(env.phone, static_cast<int>(pid)))) {
            // The shell user may end its own processes (monkey), not the
            // system's nor an app's, which runs under its own user.
            env.out.Err("/system/bin/sh: kill: " + a[i] + ": Operation not permitted\n");
            code = 1;
        } else if (!env.phone.EndProcess(static_cast<int>(pid), false)) {
            env.out.Err("/system/bin/sh: kill: " + a[i] + ": No such process\n");
            code = 1;
        }
    }
    return code;
}

int Sleep(ShellEnv& env, const Args& a) {
    const double s = a.size() > 1 ? std::strtod(a[1].c_str(), nullptr) : 0;
    return plat::SleepMs(static_cast<std::int64_t>(s * 1000), env.stop) ? 0 : 130;
}

const std::map<std::string, std::function<int(ShellEnv&, const Args&)>>& Commands() {
    static const std::map<std::string, std::function<int(ShellEnv&, const Args&)>> table = {
        {"getprop", Getprop},
        {"echo", Echo},
        {"cat", Cat},
        {"ls", Ls},
        {"rm", Rm},
        {"mkdir", Mkdir},
        {"kill", Kill},
        {"sleep", Sleep},
        {"pm", RunPm},
        {"cmd", RunCmd},
        {"am", RunAm},
        {"ps", RunPs},
        {"monkey", RunMonkey},
        {"logcat", RunLogcat},
        {"dumpsys", RunDumpsys},
        {"screencap", RunScreencap},
        {"true", [](ShellEnv&, const Args&) { return 0; }},
        {"false", [](ShellEnv&, const Args&) { return 1; }},
    };
    return table;
}

bool OpenRedirect(Phone& phone, const std::string& target, bool append, std::unique_ptr<std::ofstream>& file,
                  bool& null) {
    if (target == "/dev/null") {
        null = true;
        return true;
    }
    const auto host = phone.HostPath(target);
    file =
        std::make_unique<std::ofstream>(host, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    return static_cast<bool>(*file);
}

// One simple command: words plus redirections.
int RunSimple(Phone& phone, const std::vector<Token>& toks, Sink& base, std::stop_token stop) {
    Args args;
    RedirectSink sink(base);
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Token::kWord) {
            args.push_back(t.text);
            continue;
        }
        if (t.text == "2>&1") {
            sink.errToOut = true;
            continue;
        }
        if (i + 1 >= toks.size() || toks[i + 1].kind != Token::kWord) {
            base.Err("/system/bin/sh: syntax error: unexpected newline\n");
            return 2;
        }
        const std::string& target = toks[++i].text;
        bool ok = true;
        if (t.text == ">" || t.text == ">>")
            ok = OpenRedirect(phone, target, t.text == ">>", sink.outFile, sink.outNull);
        else if (t.text == "2>")
            ok = OpenRedirect(phone, target, false, sink.errFile, sink.errNull);
        // "<": commands here read no input.
        if (!ok) {
            base.Err("/system/bin/sh: can't create " + target + ": No such file or directory\n");
            return 1;
        }
    }
    // `adb logcat` sends "export ANDROID_LOG_TAGS=...; exec logcat ...".
    if (!args.empty() && args[0] == "exec") args.erase(args.begin());
    if (args.empty() || args[0] == "export") return 0;
    auto it = Commands().find(args[0]);
    if (it == Commands().end()) {
        base.Err("/system/bin/sh: " + args[0] + ": inaccessible or not found\n");
        return 127;
    }
    ShellEnv env{phone, sink, stop, phone.NewPid()};
    return it->second(env, args);
}

}  // namespace

int RunWords(Phone& phone, const std::vector<std::string>& words, Sink& out, std::stop_token stop) {
    std::vector<Token> tokens;
    for (const std::string& w : words) tokens.push_back(Token{Token::kWord, w});
    return RunSimple(phone, tokens, out, stop);
}

int RunShell(Phone& phone, std::string_view line, Sink& out, std::stop_token stop) {
    const std::vector<Token> tokens = Tokenize(line);
    int code = 0;
    std::string pendingOp;  // the operator before the current command
    std::vector<Token> current;
    auto runCurrent = [&] {
        const bool skip = (pendingOp == "&&" && code != 0) || (pendingOp == "||" && code == 0);
        if (!skip && !current.empty()) code = RunSimple(phone, current, out, stop);
        current.clear();
    };
    for (const Token& t : tokens) {
        if (t.kind == Token::kOp && (t.text == ";" || t.text == "&&" || t.text == "||" || t.text == "&")) {
            runCurrent();
            pendingOp = t.text;
        } else if (t.kind == Token::kOp && t.text == "|") {
            out.Err("/system/bin/sh: pipes are not simulated\n");
            return 1;
        } else {
            current.push_back(t);
        }
    }
    runCurrent();
    return code;
}

}  // namespace phonesim
