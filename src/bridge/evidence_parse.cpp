/*
 * Turns text captured from a phone (logcat, monkey logs, answers to install, am start and dumpsys
 * meminfo) into small records, and checks a screenshot's PNG header. The log readers look for the
 * first failure block that fits the package, keep its raw lines as an excerpt and fill in a kind,
 * a cause and, where the block has them, frames. Kind None means nothing was found. MakeSignature
 * hashes kind, cause and frames, so MaskNumbers and NormaliseFrame first strip numbers that vary
 * between runs, letting repeats of one failure share an id.
 */
#include "bridge/evidence_parse.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace evidence {
namespace {

// A crash block never runs longer than this many log lines; beyond it the
// block is cut (a capture's noise must not make the excerpt unbounded).
constexpr std::size_t kBlockSpan = 400;
// Frames are part of the signature text, so a different limit changes the ids of failures that
// have more app frames than this.
constexpr std::size_t kFrames = 3;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Splits at LF and drops trailing CRs, so CR LF text gives the same lines. The views point into
// the caller's text, which must outlive them. "a\n" gives one line, not a second empty one, and
// empty text gives none.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// "java.lang.IllegalStateException: text" -> class and message.
void SplitException(std::string_view line, std::string& cls, std::string& message) {
    line = Trim(line);
    // This prefix holds ": " itself, so it has to go before the search for the colon; otherwise
    // the class would come out as "Caused by".
    if (StartsWith(line, "Caused by: ")) line.remove_prefix(11);
    const auto colon = line.find(": ");
    cls = std::string(Trim(line.substr(0, colon)));
    message = colon == std::string_view::npos ? std::string() : std::string(Trim(line.substr(colon + 2)));
}

// Takes Java frames ("at ...") and native ones ("#00 pc ..."). NormaliseFrame relies on the " pc "
// test here when it cuts a native frame.
bool IsFrameLine(std::string_view line) {
    line = Trim(line);
    return StartsWith(line, "at ") || (StartsWith(line, "#") && line.find(" pc ") != std::string_view::npos);
}

// A Java stack trace (exception line, frames, "Caused by:" sections): the
// root cause's class and message and the app's top frames, the root cause's
// own frames first, then the trace's from the top.
void ReadJavaTrace(const std::vector<std::string>& lines, Failure& out) {
    std::vector<std::vector<std::string>> sections;  // [0]: exception line, then frames
    for (const std::string& raw : lines) {
        const std::string_view line = Trim(raw);
        // "... 12 more" stands for frames already printed in an enclosing section, so nothing is
        // lost by skipping it.
        if (line.empty() || StartsWith(line, "...")) continue;
        if (IsFrameLine(line)) {
            if (!sections.empty()) sections.back().emplace_back(line);
            continue;
        }
        // Once a section is open, another line that is neither a frame nor a "Caused by:" is
        // dropped. That is how the further lines of a multi-line exception message stay out of the
        // trace.
        if (StartsWith(line, "Caused by: ") || sections.empty()) sections.push_back({std::string(line)});
    }
    if (sections.empty()) return;
    SplitException(sections.back().front(), out.cause, out.message);
    auto take = [&out](const std::vector<std::string>& section) {
        // Index 0 is the exception line, so frames start at 1.
        for (std::size_t i = 1; i < section.size() && out.frames.size() < kFrames; ++i)
            if (!IsFrameworkFrame(section[i])) out.frames.push_back(NormaliseFrame(section[i]));
    };
    take(sections.back());
    // The outer sections are tried only while no app frame has been found, and the loop ends at
    // the first section that gives one. The last section is left out because it was taken above.
    for (std::size_t s = 0; out.frames.empty() && s + 1 < sections.size(); ++s) take(sections[s]);
}

std::string Join(const std::vector<std::string_view>& lines) {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text += '\n';
    }
    return text;
}

// "ANR in com.x (com.x/.Main)" -> "com.x".
std::string_view FirstWordAfter(std::string_view text, std::string_view prefix) {
    // The text must already start with the prefix: remove_prefix beyond the end is undefined
    // behaviour.
    text.remove_prefix(prefix.size());
    return text.substr(0, text.find_first_of(" (,"));
}

// The short reason an ANR is grouped by: its text before the first " (" masked.
std::string AnrCause(std::string_view reason) {
    // "Input dispatching timed out (com.x/.Main is not responding)" becomes "Input dispatching
    // timed out". The details in the parentheses would otherwise split one cause into many.
    const auto paren = reason.find(" (");
    return MaskNumbers(Trim(reason.substr(0, paren)));
}

// One log line with its parsed form. raw points into the log text, so a Parsed must not outlive
// it; line has meaning only when ok is true.
struct Parsed {
    std::string_view raw;
    LogLine line;
    bool ok = false;
};

// Collects the lines that follow a FATAL EXCEPTION head from the same process. With a package
// given, the block counts only if a "Process: " line names it; otherwise the Failure goes back
// unfilled and CutLogFailure keeps scanning.
Failure JavaBlock(const std::vector<Parsed>& log, std::size_t at, std::string_view package) {
    const LogLine& head = log[at].line;
    std::vector<std::string_view> raw{log[at].raw};
    std::vector<std::string> msgs;
    bool ours = package.empty();
    // The span counts log lines of other processes too, so a busy log leaves less room for the
    // block itself.
    for (std::size_t j = at + 1; j < log.size() && j < at + kBlockSpan; ++j) {
        const Parsed& p = log[j];
        // Logcat mixes the output of several processes, so foreign lines are passed over and do
        // not end the block.
        if (!p.ok || p.line.pid != head.pid) continue;
        if (p.line.prio != head.prio || p.line.tag != head.tag) break;
        // A second crash of the same process has the same tag and priority, so only its own head
        // line can mark the boundary.
        if (StartsWith(p.line.msg, "FATAL EXCEPTION")) break;
        raw.push_back(p.raw);
        if (StartsWith(p.line.msg, "Process: ")) {
            // "Process: com.x, PID: 123" gives "com.x". The line goes into the excerpt but not
            // into msgs, where it would be read as the exception line.
            ours = ours || FirstWordAfter(p.line.msg, "Process: ") == package;
            continue;
        }
        msgs.push_back(p.line.msg);
    }
    Failure f;
    if (!ours) return f;
    f.kind = FailureKind::JavaCrash;
    ReadJavaTrace(msgs, f);
    f.excerpt = Join(raw);
    return f;
}

// The package stands in the head line, so a foreign ANR is turned away before anything is read.
// The cause is the masked reason, or plain "ANR" when the block has no "Reason: " line.
Failure AnrBlock(const std::vector<Parsed>& log, std::size_t at, std::string_view package) {
    const LogLine& head = log[at].line;
    Failure f;
    const std::string_view pkg = FirstWordAfter(head.msg, "ANR in ");
    if (!package.empty() && pkg != package) return f;
    std::vector<std::string_view> raw{log[at].raw};
    std::string reason;
    // The excerpt is held to 60 lines, head included, since an ANR report goes on with long CPU
    // usage lists.
    for (std::size_t j = at + 1; j < log.size() && j < at + kBlockSpan && raw.size() < 60; ++j) {
        const Parsed& p = log[j];
        if (!p.ok || p.line.pid != head.pid) continue;
        if (p.line.prio != head.prio || p.line.tag != head.tag) break;
        raw.push_back(p.raw);
        if (StartsWith(p.line.msg, "Reason: ")) reason = std::string(Trim(p.line.msg.substr(8)));
    }
    f.kind = FailureKind::Anr;
    f.message = reason;
    f.cause = reason.empty() ? "ANR" : AnrCause(reason);
    // An ANR block has no stack to read, so the package takes the frame's place and keeps the ANRs
    // of different apps apart in the signature.
    f.frames.emplace_back(pkg);
    f.excerpt = Join(raw);
    return f;
}

// "Fatal signal 11 (SIGSEGV), code 1 …" and the DEBUG block that follows.
Failure NativeBlock(const std::vector<Parsed>& log, std::size_t at, std::string_view package) {
    const LogLine& head = log[at].line;
    Failure f;
    // The process name stands in parentheses in the head line. Matching both parentheses keeps
    // "com.x" from matching "(com.x.debug)".
    if (!package.empty() && head.msg.find("(" + std::string(package) + ")") == std::string::npos) return f;
    f.kind = FailureKind::NativeCrash;
    // The first pair of parentheses holds the signal's name, so "Fatal signal 11 (SIGSEGV), code
    // 1" gives the cause "SIGSEGV". Without a pair the whole message is masked and used.
    const auto open = head.msg.find('(');
    const auto close = head.msg.find(')', open == std::string::npos ? 0 : open);
    f.cause = open != std::string::npos && close != std::string::npos
                  ? head.msg.substr(open + 1, close - open - 1)
                  : MaskNumbers(head.msg);
    f.message = head.msg;
    std::vector<std::string_view> raw{log[at].raw};
    // The crash dumper's block: its process's F lines from "*** *** ***" on.
    int dumper = -1;
    for (std::size_t j = at + 1; j < log.size() && j < at + kBlockSpan; ++j) {
        const Parsed& p = log[j];
        if (!p.ok) continue;
        if (dumper < 0) {
            if (p.line.prio == 'F' && StartsWith(p.line.msg, "*** *** ***")) {
                // The dump is written by another process than the one that crashed, so its pid is
                // learned here from the first row of stars and followed from then on.
                dumper = p.line.pid;
                raw.push_back(p.raw);
            }
            continue;
        }
        if (p.line.pid != dumper) continue;
        // A line of another priority from the dumper's process ends the dump.
        if (p.line.prio != 'F') break;
        raw.push_back(p.raw);
        const std::string_view msg = Trim(p.line.msg);
        if (IsFrameLine(msg) && !IsFrameworkFrame(msg) && f.frames.size() < kFrames)
            f.frames.push_back(NormaliseFrame(msg));
    }
    f.excerpt = Join(raw);
    return f;
}

}  // namespace

// These names go into the signature text and are read back by KindFromName, so changing one
// changes the ids of that kind and leaves stored names unreadable.
const char* KindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::JavaCrash:
            return "java-crash";
        case FailureKind::Anr:
            return "anr";
        case FailureKind::NativeCrash:
            return "native-crash";
        case FailureKind::InstallRefusal:
            return "install-refusal";
        case FailureKind::StartFailure:
            return "start-failure";
        case FailureKind::None:
            break;
    }
    return "";
}

// Tries each named kind, so a new kind must be added to this list as well as to KindName. An
// unknown or empty name gives None.
FailureKind KindFromName(std::string_view name) {
    for (FailureKind k : {FailureKind::JavaCrash, FailureKind::Anr, FailureKind::NativeCrash,
                          FailureKind::InstallRefusal, FailureKind::StartFailure})
        if (name == KindName(k)) return k;
    return FailureKind::None;
}

// Reads four logcat layouts: threadtime, time, brief and thread. out is reset first, so after a
// false return it holds nothing from an earlier line. The tag match is lazy and stops at the
// earliest place where the rest of the pattern fits, which leaves later colons to the message.
bool ParseLogLine(std::string_view text, LogLine& out) {
    static const std::regex kThreadTime(
        R"(^\d\d-\d\d\s+\d\d:\d\d:\d\d\.\d+\s+(\d+)\s+(\d+)\s+([VDIWEFA])\s+(.*?)\s*:(?: (.*))?$)");
    static const std::regex kTime(
        R"(^\d\d-\d\d\s+\d\d:\d\d:\d\d\.\d+\s+([VDIWEFA])/(.*?)\(\s*(\d+)\):(?: (.*))?$)");
    static const std::regex kBrief(R"(^([VDIWEFA])/(.*?)\(\s*(\d+)\):(?: (.*))?$)");
    static const std::regex kThread(R"(^([VDIWEFA])\(\s*(\d+):\s*(\d+)\)(?: (.*))?$)");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // The match results point into this copy, so it has to live until the last group is read.
    const std::string line(text);
    std::smatch m;
    out = LogLine{};
    if (std::regex_match(line, m, kThreadTime)) {
        // "01-02 03:04:05.678  1234  1250 E AndroidRuntime: FATAL EXCEPTION: main" gives pid 1234,
        // tid 1250, priority E, tag "AndroidRuntime" and message "FATAL EXCEPTION: main".
        out.pid = std::atoi(m[1].str().c_str());
        out.tid = std::atoi(m[2].str().c_str());
        out.prio = m[3].str()[0];
        out.tag = m[4].str();
        out.msg = m[5].str();
    } else if (std::regex_match(line, m, kTime) || std::regex_match(line, m, kBrief)) {
        out.prio = m[1].str()[0];
        out.tag = std::string(Trim(m[2].str()));
        // These two layouts print one number only, so it serves as both pid and tid.
        out.pid = out.tid = std::atoi(m[3].str().c_str());
        out.msg = m[4].str();
    } else if (std::regex_match(line, m, kThread)) {
        out.prio = m[1].str()[0];
        out.pid = std::atoi(m[2].str().c_str());
        out.tid = std::atoi(m[3].str().c_str());
        // The thread layout carries no tag, so tag stays empty and the block readers can tell
        // lines apart only by pid and priority.
        out.msg = m[4].str();
    } else {
        return false;
    }
    return true;
}

// Parses every line first, because the block readers look ahead from the head line. The earliest
// block in the log that fits the package wins; an empty package accepts any app.
Failure CutLogFailure(std::string_view log, std::string_view package) {
    std::vector<Parsed> lines;
    for (std::string_view raw : Lines(log)) {
        Parsed p;
        p.raw = raw;
        p.ok = ParseLogLine(raw, p.line);
        lines.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].ok) continue;
        const LogLine& l = lines[i].line;
        Failure f;
        if (l.prio == 'E' && StartsWith(l.msg, "FATAL EXCEPTION"))
            f = JavaBlock(lines, i, package);
        else if (l.prio == 'E' && StartsWith(l.msg, "ANR in "))
            f = AnrBlock(lines, i, package);
        else if (l.prio == 'F' && StartsWith(l.msg, "Fatal signal "))
            f = NativeBlock(lines, i, package);
        // None here means either an ordinary line or a block of another app, and both let the scan
        // go on.
        if (f.kind != FailureKind::None) return f;
    }
    return {};
}

// Reads the reports monkey prints itself: crash lines carry "//" in front, while an ANR report
// follows its head line bare. The first report for the package wins.
Failure CutMonkeyFailure(std::string_view monkeyLog, std::string_view package) {
    const auto lines = Lines(monkeyLog);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool crash = StartsWith(line, "// CRASH: ");
        const bool anr = StartsWith(line, "// NOT RESPONDING: ");
        if (!crash && !anr) continue;
        const std::string_view pkg = FirstWordAfter(line, crash ? "// CRASH: " : "// NOT RESPONDING: ");
        if (!package.empty() && pkg != package) continue;
        Failure f;
        std::vector<std::string_view> raw{line};
        if (anr) {
            // Monkey copies the ANR report after its own line, without "// ".
            for (std::size_t j = i + 1; j < lines.size() && raw.size() < 60; ++j) {
                const std::string_view next = lines[j];
                // The bare report has no end mark, so a blank line or the start of monkey's own
                // output closes it.
                if (next.empty() || StartsWith(next, "//") || StartsWith(next, "**") || StartsWith(next, ":"))
                    break;
                raw.push_back(next);
                if (StartsWith(next, "Reason: ")) f.message = std::string(Trim(next.substr(8)));
            }
            f.kind = FailureKind::Anr;
            f.cause = f.message.empty() ? "ANR" : AnrCause(f.message);
            f.frames.emplace_back(pkg);
            f.excerpt = Join(raw);
            return f;
        }
        std::string shortMsg, longMsg;
        std::vector<std::string> stack;
        for (std::size_t j = i + 1; j < lines.size() && j < i + kBlockSpan; ++j) {
            const std::string_view next = lines[j];
            // The crash report runs as long as lines start with "//"; the first other line ends
            // it.
            if (!StartsWith(next, "//")) break;
            raw.push_back(next);
            std::string_view body = next.substr(2);
            if (StartsWith(body, " ")) body.remove_prefix(1);
            if (StartsWith(body, "Short Msg: "))
                shortMsg = std::string(Trim(body.substr(11)));
            else if (StartsWith(body, "Long Msg: "))
                longMsg = std::string(Trim(body.substr(10)));
            else if (!StartsWith(body, "Build "))
                stack.emplace_back(body);
        }
        f.excerpt = Join(raw);
        if (StartsWith(shortMsg, "Native crash")) {
            f.kind = FailureKind::NativeCrash;
            f.message = longMsg;
            // "Native crash: Segmentation fault" loses its first 14 characters and gives
            // "Segmentation fault". A long message with nothing after that prefix falls back to
            // the short one.
            f.cause =
                longMsg.size() > 14 ? std::string(Trim(std::string_view(longMsg).substr(14))) : shortMsg;
            return f;
        }
        f.kind = FailureKind::JavaCrash;
        ReadJavaTrace(stack, f);
        // A report without stack lines leaves the cause empty, so class and message come from the
        // long message, or from the short one if that is missing.
        if (f.cause.empty()) SplitException(longMsg.empty() ? shortMsg : longMsg, f.cause, f.message);
        return f;
    }
    return {};
}

// Sets the kind whatever the answer says, so it is for an install already known to have failed.
Failure InstallFailure(std::string_view answer) {
    Failure f;
    f.kind = FailureKind::InstallRefusal;
    f.excerpt = std::string(answer);
    const auto at = answer.find("Failure [");
    if (at != std::string_view::npos) {
        std::string_view reason = answer.substr(at + 9);
        // "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk]" gives the cause
        // "INSTALL_FAILED_OLDER_SDK"; the details after the colon stay in the message only.
        reason = reason.substr(0, reason.find_first_of("]:\r\n "));
        f.cause = std::string(reason);
        std::string_view line = answer.substr(at);
        f.message = std::string(Trim(line.substr(0, line.find('\n'))));
        return f;
    }
    // Without the bracketed form, the first line that is neither blank nor a "Performing "
    // progress line becomes the message, and its masked text the cause.
    for (std::string_view line : Lines(answer)) {
        line = Trim(line);
        if (line.empty() || StartsWith(line, "Performing ")) continue;
        f.message = std::string(line);
        break;
    }
    f.cause = f.message.empty() ? "no answer" : MaskNumbers(f.message);
    return f;
}

// Also covers a start that reported no error: an answer without an error line gets the cause
// "process not running", an empty one "no answer".
Failure StartFailure(std::string_view answer) {
    Failure f;
    f.kind = FailureKind::StartFailure;
    f.excerpt = std::string(answer);
    for (std::string_view line : Lines(answer)) {
        line = Trim(line);
        if (StartsWith(line, "Error: ") || StartsWith(line, "Error type")) {
            f.message = std::string(line);
            // "Error: " says more than "Error type 3", so it ends the search, while an "Error
            // type" line is kept only until something later replaces it.
            if (StartsWith(line, "Error: ")) break;
        }
    }
    if (f.message.empty()) {
        f.cause = answer.empty() ? "no answer" : "process not running";
    } else {
        std::string_view cause = f.message;
        if (StartsWith(cause, "Error: ")) cause.remove_prefix(7);
        f.cause = MaskNumbers(cause);
    }
    return f;
}

// Replaces numbers that stand at the start of a word. "pid 4711 at 0x7f3a after 12ms" becomes "pid
// N at 0xN after Nms", while the digit in "libfoo2" stays because it belongs to a name.
std::string MaskNumbers(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool boundary = i == 0 || !IdentChar(text[i - 1]);
        if (!boundary || std::isdigit(static_cast<unsigned char>(c)) == 0) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && IdentChar(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        bool digits = true, hex = true;
        for (std::size_t k = 0; k < word.size(); ++k) {
            const char w = word[k];
            digits = digits && std::isdigit(static_cast<unsigned char>(w)) != 0;
            // An x is let through only as the second character, so that "0x1f" passes as hex.
            hex = hex &&
                  (std::isxdigit(static_cast<unsigned char>(w)) != 0 || (k == 1 && (w == 'x' || w == 'X')));
        }
        if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') && hex) {
            out += "0xN";
        } else if (digits || (hex && word.size() >= 6)) {
            // Six or more hex characters that begin with a digit, such as "1a2b3c", count as one
            // number and leave no unit behind.
            out += "N";
        } else {
            // A number with its unit ("12ms") keeps the unit.
            std::size_t lead = 0;
            while (std::isdigit(static_cast<unsigned char>(word[lead])) != 0) ++lead;
            // The word holds a non-digit, or the branch above would have taken it, so the loop
            // that counts leading digits stops inside the word.
            out += "N";
            out.append(word.substr(lead));
        }
        i = end;
    }
    return out;
}

bool IsFrameworkFrame(std::string_view frame) {
    frame = Trim(frame);
    if (StartsWith(frame, "#")) {
        // A native frame is the app's own when its library is not the system's.
        for (std::string_view dir : {" /system/", " /apex/", " /vendor/", " [vdso]", " /bionic/"})
            if (frame.find(dir) != std::string_view::npos) return true;
        return false;
    }
    if (StartsWith(frame, "at ")) frame.remove_prefix(3);
    // The dots at the end keep the match to whole package parts: "kotlinx." is not caught by
    // "kotlin.", nor "javassist." by "java.".
    for (std::string_view prefix :
         {"java.", "javax.", "android.", "androidx.", "kotlin.", "com.android.internal.", "dalvik."})
        if (StartsWith(frame, prefix)) return true;
    return false;
}

// Reduces a frame to what survives a rebuild or reinstall. A native frame must contain " pc ",
// which IsFrameLine has checked for the callers here.
std::string NormaliseFrame(std::string_view frame) {
    frame = Trim(frame);
    if (StartsWith(frame, "#")) {
        // "#00 pc 0001a2b4  /data/app/…/lib/arm64/libfoo.so (crash_me+20) (BuildId: …)"
        const auto pc = frame.find(" pc ");
        std::string_view rest = Trim(frame.substr(pc + 4));
        rest = Trim(rest.substr(std::min(rest.size(), rest.find(' '))));
        std::string_view path = rest.substr(0, rest.find(' '));
        const auto slash = path.rfind('/');
        // Only the library's file name is kept, because the install directory in the path differs
        // between installs. The example above ends as "libfoo.so (crash_me)".
        std::string out(slash == std::string_view::npos ? path : path.substr(slash + 1));
        const auto open = rest.find('(');
        if (open != std::string_view::npos && !StartsWith(rest.substr(open), "(BuildId")) {
            // The function may hold parentheses itself ("Render::draw(int)+20").
            std::size_t close = open + 1;
            for (int depth = 1; close < rest.size(); ++close) {
                if (rest[close] == '(') ++depth;
                if (rest[close] == ')' && --depth == 0) break;
            }
            std::string_view fn = rest.substr(open + 1, close - open - 1);
            // The last plus sign starts the offset, so "Render::draw(int)+20" becomes
            // "Render::draw(int)".
            const auto plus = fn.rfind('+');
            if (plus != std::string_view::npos) fn = fn.substr(0, plus);
            out += " (" + std::string(fn) + ")";
        }
        return MaskNumbers(out);
    }
    if (StartsWith(frame, "at ")) frame.remove_prefix(3);
    // "at com.x.Main.onCreate(Main.java:42)" becomes "com.x.Main.onCreate", so a shifted source
    // line does not make a new signature.
    return MaskNumbers(frame.substr(0, frame.find('(')));
}

// Joins kind, cause and frames with newlines and hashes the result. Message and excerpt stay out,
// since they carry details that vary between repeats.
Signature MakeSignature(const Failure& failure) {
    Signature s;
    s.text = std::string(KindName(failure.kind)) + "\n" + failure.cause;
    for (const std::string& frame : failure.frames) s.text += "\n" + frame;
    std::uint64_t hash = UINT64_C(14695981039346656037);  // FNV-1a
    // Reading bytes as unsigned char keeps the hash the same whether or not the platform's char is
    // signed. The multiplication wraps at 64 bits, as FNV-1a expects.
    for (unsigned char c : s.text) {
        hash ^= c;
        hash *= UINT64_C(1099511628211);
    }
    char id[24];
    // The id is the hash's low 48 bits as exactly 12 hex digits, padded with zeros.
    std::snprintf(id, sizeof id, "%012" PRIx64, static_cast<std::uint64_t>(hash & UINT64_C(0xFFFFFFFFFFFF)));
    s.id = id;
    return s;
}

// Picks the timings out of the answer line by line. A line that is absent leaves its field at the
// default, and a time that does not begin with a digit becomes -1.
ColdStart ParseAmStartWait(std::string_view answer) {
    ColdStart c;
    auto number = [](std::string_view value) {
        value = Trim(value);
        if (value.empty() || std::isdigit(static_cast<unsigned char>(value[0])) == 0) return -1;
        return std::atoi(std::string(value).c_str());
    };
    for (std::string_view line : Lines(answer)) {
        line = Trim(line);
        if (StartsWith(line, "Status: "))
            c.status = std::string(Trim(line.substr(8)));
        else if (StartsWith(line, "LaunchState: "))
            c.launchState = std::string(Trim(line.substr(13)));
        else if (StartsWith(line, "TotalTime: "))
            c.totalMs = number(line.substr(11));
        else if (StartsWith(line, "ThisTime: "))
            c.thisMs = number(line.substr(10));
        else if (StartsWith(line, "WaitTime: "))
            c.waitMs = number(line.substr(10));
        else if (StartsWith(line,
                            "Warning: Activity not started, its current task has been brought to the front"))
            c.broughtToFront = true;
    }
    return c;
}

// Drops the lines that waiting adds to the answer of am start, so the rest reads like that of a
// plain start.
std::string PlainStartAnswer(std::string_view answer) {
    std::string out;
    while (!answer.empty()) {
        const auto end = answer.find('\n');
        // The view keeps its LF, so retained lines are copied byte for byte. It is never empty,
        // which lets remove_prefix below bring the loop to its end.
        const std::string_view line =
            answer.substr(0, end == std::string_view::npos ? answer.size() : end + 1);
        const std::string_view body = Trim(line);
        bool added = false;
        for (std::string_view prefix :
             {"Status: ", "LaunchState: ", "Activity: ", "ThisTime: ", "TotalTime: ", "WaitTime: "})
            added = added || StartsWith(body, prefix);
        if (!added && body != "Complete") out.append(line);
        answer.remove_prefix(line.size());
    }
    return out;
}

// Tries the summary forms "TOTAL PSS:" and "TOTAL:" before the table's TOTAL row, and returns at
// the first one followed by a number.
Memory ParseMeminfo(std::string_view text) {
    Memory m;
    const auto lines = Lines(text);
    auto numberAfter = [](std::string_view line, std::size_t at) -> long {
        std::string_view rest = Trim(line.substr(at));
        if (rest.empty() || std::isdigit(static_cast<unsigned char>(rest[0])) == 0) return -1;
        return std::strtol(std::string(rest).c_str(), nullptr, 10);
    };
    // This has its own pass because the searches below return early.
    for (std::string_view line : lines)
        if (line.find("No process found for: ") != std::string_view::npos) m.noProcess = true;
    for (std::string_view key : {std::string_view("TOTAL PSS:"), std::string_view("TOTAL:")}) {
        for (std::string_view line : lines) {
            const auto at = line.find(key);
            if (at == std::string_view::npos) continue;
            m.pssKb = numberAfter(line, at + key.size());
            if (m.pssKb >= 0) return m;
        }
    }
    for (std::string_view line : lines) {
        const std::string_view body = Trim(line);
        if (StartsWith(body, "TOTAL ")) {
            // The first column of the row is taken: "TOTAL 45678 30000" gives 45678. A row with a
            // word there gives -1 and the search goes on.
            m.pssKb = numberAfter(body, 6);
            if (m.pssKb >= 0) return m;
        }
    }
    return m;
}

// Reads only the header fields and looks for the end marker; no pixel data is decoded and no
// checksum tested.
PngInfo ParsePng(std::string_view bytes) {
    PngInfo png;
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::string_view kMangled("\x89PNG\r\r\n", 7);
    // An LF turned into CR LF makes the signature's "\r\n" into "\r\r\n", which shows a capture
    // damaged on its way through a terminal.
    if (StartsWith(bytes, kMangled)) {
        png.mangled = true;
        return png;
    }
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. The size test must come before substr and be32, which read at fixed offsets.
    if (!StartsWith(bytes, kSignature) || bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") return png;
    auto be32 = [&bytes](std::size_t at) {
        std::uint32_t v = 0;
        // PNG stores numbers with the high byte first: 00 00 04 38 gives 1080.
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const std::uint32_t w = be32(16), h = be32(20);
    // The upper bound also keeps both values within int for the casts below.
    if (w == 0 || h == 0 || w > 100000 || h > 100000) return png;
    png.width = static_cast<int>(w);
    png.height = static_cast<int>(h);
    // A capture cut short keeps its width and height but is not valid, because the closing IEND
    // chunk is missing.
    png.valid = bytes.find("IEND") != std::string_view::npos;
    return png;
}

}  // namespace evidence
