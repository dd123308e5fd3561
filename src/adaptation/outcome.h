#pragma once
// What happened on a phone, stage by stage: one outcome per phone × package ×
// round × stage, and the verdicts built from them. The window, the command's
// reports and the counts sent to the service all read these, so a text the
// tester reads says the same as the service is told. Pure data and pure
// functions; the classifiers take what the tools answered.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace outcome {

inline constexpr int kStages = 5;
enum Stage : int { kInstall = 0, kStart = 1, kCompanion = 2, kMonkey = 3, kUninstall = 4 };
// "install", "start", "companion", "monkey", "uninstall".
const char* StageName(int stage);

// Failed is the app's fault; Infra the phone's or the tools' (lost, offline,
// unauthorized, an adb error, storage full, the companion app, a monkey run
// cut short by the time limit).
enum class RoundState : std::uint8_t { NotRun, Passed, Failed, Infra };

enum class Kind : std::uint8_t {
    None,  // not reached
    Passed,
    // The app's.
    InstallRefused,
    JavaCrash,
    Anr,
    NativeCrash,
    MissingActivity,
    StartFailed,
    MonkeyAborted,
    UninstallFailed,
    // The phone's.
    PhoneLost,
    PhoneOffline,
    PhoneUnauthorized,
    AdbError,
    StorageFull,
    CompanionFailed,
    MonkeyUnfinished,
};
// "passed", "install-refusal", "java-crash", "anr", "native-crash",
// "missing-activity", "start-failure", "monkey-aborted", "uninstall-failure",
// "phone-lost", "phone-offline", "phone-unauthorized", "adb-error",
// "storage-full", "companion-failure", "monkey-unfinished" ("" for None).
const char* KindName(Kind kind);
RoundState StateOf(Kind kind);
bool IsInfra(Kind kind);

struct StageOutcome {
    Kind kind = Kind::None;
    std::string cause;  // the line that says why (UTF-8 or the code page, as given), "" when passed
    bool operator==(const StageOutcome&) const = default;
};

// ---- Classifiers: a stage's result code and what the tool answered ----

// An adb or phone problem in a tool's answer ("error: device offline",
// "error: device '…' not found", unauthorized, no devices, the server gone);
// kind None when the answer shows none.
StageOutcome InfraFromAnswer(std::string_view answer);
// The line of an answer that says why it failed: "Failure [...]", an
// "Error: ..." line, an exception; otherwise its first line that is not
// progress ("Performing Push Install", "Starting: Intent …", "pkg: …").
// CR removed, "" when the answer has nothing.
std::string CauseLine(std::string_view answer);

// An uninstall's answer that only says the package was not there:
// "Failure [DELETE_FAILED_INTERNAL_ERROR]" (Android up to 8), "Unknown
// package: …", "Failure [not installed for N]".
bool NotInstalledAnswer(std::string_view answer);

StageOutcome ClassifyInstall(int ret, std::string_view answer);
// crashCause: the crash or ANR cut from the phone's log during the start, as
// "java.lang.X: message" ("" when none); its kind in crashKind.
StageOutcome ClassifyStart(int ret, std::string_view answer, Kind crashKind = Kind::None,
                           std::string_view crashCause = {});
StageOutcome ClassifyCompanion(int ret, std::string_view answer);
StageOutcome ClassifyUninstall(int ret, std::string_view answer);

// A round whose phone was gone by its last stage: a start that failed
// without a word (no answer, no crash seen) was the phone going, not the app.
void PhoneGoneEarlier(std::array<StageOutcome, kStages>& round);

// What monkey's own output says of its run.
struct MonkeyRun {
    bool finished = false;    // "// Monkey finished"
    long injected = -1;       // "Events injected: N", -1 when absent
    Kind crash = Kind::None;  // JavaCrash, Anr or NativeCrash monkey met
    std::string crashCause;   // "java.lang.X: message", the ANR's reason
    std::string aborted;      // monkey's own abort line ("** ... monkey aborted", "** Monkey aborted ...")
    bool phoneGone = false;   // adb's error in the log: the phone went away
};
MonkeyRun ParseMonkeyLog(std::string_view log);
// requested: the events asked for. A run that did not finish with every event
// is no pass: a crash or abort is the app's; one cut short without a word
// (killed at the time limit) is infrastructure.
StageOutcome ClassifyMonkey(const MonkeyRun& run, long requested);

// ---- One phone and one package ----

struct StageResult {
    std::vector<RoundState> rounds;      // one per planned round
    std::vector<std::string> outputs;    // per round: what the tool answered to a failure (UTF-8)
    std::vector<StageOutcome> outcomes;  // per round: kind and cause line (UTF-8)
    int Passed() const;
    int Failed() const;  // the app's
    int Infra() const;
    int Reached() const { return Passed() + Failed() + Infra(); }
    // 1-based numbers of the rounds that failed (the app's) or, with infra, also the phone's.
    std::vector<int> FailedRounds(bool withInfra = false) const;
    // The cause line of the first failed round that has one; "" when none.
    std::string FirstFailureLine() const;
};

// What was kept at one failed stage of a round (UTF-8 texts).
struct FailureNote {
    int round = 0;  // 1-based
    int stage = 0;
    std::string kind, cause, message;
    std::vector<std::string> frames;
    std::string signatureId, signatureText;
    std::string excerpt;
    std::string screenshot;  // PNG path, "" when none
};

// The app's health in one round: cold start (ms, -1 not reported) and memory (KB, -1 not read).
struct HealthNote {
    bool started = false;
    int coldMs = -1;
    std::string status, launchState;
    bool memoryRead = false;
    bool noProcess = false;
    long pssKb = -1;
};

// Why a row ended early, besides its own rounds.
enum class EndedBy : std::uint8_t { Normal, Lost, TimedOut, Stopped };

struct MatrixRow {
    int slot = 0;
    std::string serial, brand, model, android;
    int taskRow = 0;
    std::string apk, package, version;
    int rounds = 0;  // planned
    std::array<StageResult, kStages> stages;
    bool finished = false;  // the worker finished the package
    int delivered = -1;     // 1 accepted by the service, 0 kept for re-send, -1 not reached
    EndedBy ended = EndedBy::Normal;
    std::string evidenceFolder;         // "" when none was kept
    std::vector<FailureNote> failures;  // in the order they came
    std::vector<HealthNote> health;     // one per round that ran
};

// A round: Failed when a stage failed by the app; else Infra when one failed
// by the phone; Passed when every stage passed; NotRun otherwise (not reached
// or cut short by a stop).
RoundState RoundOf(const MatrixRow& row, int round);

enum class Verdict : std::uint8_t { Pass, Fail, Flaky, Infra, Incomplete };
// Flaky: some rounds passed and some failed by the app; Fail: rounds failed by
// the app and none passed; Infra: the phone failed (lost, timed out, a phone
// error) and the app did not; Incomplete: stopped before every round ran; Pass
// only when every planned round passed every stage.
Verdict VerdictOf(const MatrixRow& row);
const char* VerdictText(Verdict verdict);  // "pass", "fail", "flaky", "infrastructure", "incomplete"

// A phone over all its packages: Fail when any package failed or was flaky,
// else Infra, else Incomplete, else Pass (no package: Incomplete).
struct PhoneVerdict {
    Verdict verdict = Verdict::Incomplete;
    bool lost = false;     // the phone was lost or stopped answering
    int failedRounds = 0;  // rounds failed by the app, over every package
    int infraRounds = 0;
    int rounds = 0;  // planned, over every package
};
PhoneVerdict PhoneVerdictOf(const std::vector<const MatrixRow*>& rows);
// The device list's 统计结果 at a run's end, short enough for its column:
// "测试成功"; "测试失败N/M" (rounds the app failed of the rounds planned) when
// the app failed; "测试异常" when the phone was lost or failed (with the app's
// failed rounds when there were some); "未完成" when rounds did not run.
std::string ResultCellText(const PhoneVerdict& verdict);

struct MatrixResults {
    std::vector<MatrixRow> rows;  // by slot, then package
    bool stopped = false;         // ended by Ctrl-C
};

}  // namespace outcome
