#pragma once
// Pure parsers of what a phone shows at a failure and after a run: crash
// blocks in its log and in monkey's output, install and start refusals, the
// crash signature that groups one fault across phones, cold-start times of
// "am start -W", memory of "dumpsys meminfo" and screencap's PNG.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace evidence {

enum class FailureKind : std::uint8_t { None, JavaCrash, Anr, NativeCrash, InstallRefusal, StartFailure };
// "java-crash", "anr", "native-crash", "install-refusal", "start-failure" ("" for None).
const char* KindName(FailureKind kind);
FailureKind KindFromName(std::string_view name);

// One line of "logcat" in the threadtime, time, brief or thread format (the
// last carries no tag).
struct LogLine {
    char prio = 0;
    int pid = 0;
    int tid = 0;
    std::string tag;
    std::string msg;
};
bool ParseLogLine(std::string_view line, LogLine& out);

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string cause;                // root exception class, signal, install reason or start reason
    std::string message;              // the exception's message, an ANR's reason, the refusal's line
    std::vector<std::string> frames;  // up to three frames of the app's own code, normalised
    std::string excerpt;              // the lines of the failure as they came
};

// The first crash, ANR or native crash of package in a device log; kind None
// when the log holds none. An empty package takes any process.
Failure CutLogFailure(std::string_view log, std::string_view package);
// The same from monkey's output ("// CRASH:", "// NOT RESPONDING:").
Failure CutMonkeyFailure(std::string_view monkeyLog, std::string_view package);
// An install answer without "Success": the reason in "Failure [REASON…]", else its first line.
Failure InstallFailure(std::string_view answer);
// A refused "am start": its "Error:" line; an answer without one gives "process not running".
Failure StartFailure(std::string_view answer);

// "at com.x.Main.onCreate(Main.java:42)" -> "com.x.Main.onCreate"; a native
// "#00 pc 0001a2b4 /data/app/…/libfoo.so (crash+20)" -> "libfoo.so (crash)";
// numbers and hex addresses left in the text masked.
std::string NormaliseFrame(std::string_view frame);
// Standalone decimal numbers become "N", hex addresses "0xN".
std::string MaskNumbers(std::string_view text);
// Frames of java., javax., android., androidx., kotlin., com.android.internal., dalvik.
bool IsFrameworkFrame(std::string_view frame);

struct Signature {
    std::string text;  // kind, cause and frames, one per line
    std::string id;    // 12 hex digits of a hash of text
};
Signature MakeSignature(const Failure& failure);

// "am start -W": status ("ok", "timeout", "" when none came), TotalTime (-1 when
// not reported), ThisTime and WaitTime (-1 when absent), LaunchState ("" before Android 10).
struct ColdStart {
    std::string status;
    int totalMs = -1;
    int thisMs = -1;
    int waitMs = -1;
    std::string launchState;
    bool broughtToFront = false;  // no cold start: the task was only brought forward
};
ColdStart ParseAmStartWait(std::string_view answer);
// The answer without the lines "-W" adds, as a plain "am start" prints it.
std::string PlainStartAnswer(std::string_view answer);

// "dumpsys meminfo PACKAGE": "TOTAL PSS:", else "TOTAL:", else the table's TOTAL row.
struct Memory {
    bool noProcess = false;  // "No process found for: PACKAGE"
    long pssKb = -1;         // -1 when none of the three was found
};
Memory ParseMeminfo(std::string_view text);

// screencap -p: a PNG's size; mangled when a terminal turned its LF into CR LF.
struct PngInfo {
    bool valid = false;
    bool mangled = false;
    int width = 0;
    int height = 0;
};
PngInfo ParsePng(std::string_view bytes);

}  // namespace evidence
