#pragma once
// The compatibility matrix of an adaptation run: per phone and package, how
// many rounds passed each stage, the verdict, and for failures the rounds and
// what the tools answered. Pure data and pure functions that write it as text,
// JSON, JUnit XML and one self-contained HTML page.
#include <json/value.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace adaptreport {

inline constexpr int kStages = 5;
enum Stage : int { kInstall = 0, kStart = 1, kCompanion = 2, kMonkey = 3, kUninstall = 4 };
// "install", "start", "companion", "monkey", "uninstall".
const char* StageName(int stage);

enum class RoundState : std::uint8_t { NotRun, Passed, Failed };

struct StageResult {
    std::vector<RoundState> rounds;    // one per planned round
    std::vector<std::string> outputs;  // per round: what the tool answered to a failure (UTF-8)
    int Passed() const;
    int Failed() const;
    int Reached() const { return Passed() + Failed(); }
    // 1-based numbers of the failed rounds.
    std::vector<int> FailedRounds() const;
    // The first line of the first failed round's output that has one; "" when none.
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

// One phone and one package.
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
    std::vector<FailureNote> failures;  // in the order they came
    std::vector<HealthNote> health;     // one per round that ran
};

enum class Verdict : std::uint8_t { Pass, Fail, Incomplete };
// Fail: a stage failed in some round, or the phone was lost or the run timed
// out; Incomplete: stopped before every round ran; Pass otherwise.
Verdict VerdictOf(const MatrixRow& row);
const char* VerdictText(Verdict verdict);  // "pass", "fail", "incomplete"

struct MatrixResults {
    std::vector<MatrixRow> rows;  // by slot, then package
    bool stopped = false;         // ended by Ctrl-C
};

// The first line of a tool's output (leading blank lines skipped, CR and
// surrounding blanks trimmed), cut to maxChars code points with "...".
std::string FirstLine(const std::string& text, std::size_t maxChars = 160);

// The matrix as a table and the failures below it. Texts from phones and
// tools are as they came: the caller makes the whole text terminal-safe.
std::string MatrixText(const MatrixResults& results);
Json::Value MatrixJson(const MatrixResults& results);
// A test suite per package, a test case per phone and stage; failures carry
// every failed round's output. Control characters and bytes that are not
// UTF-8 are written as \xNN so the file stays well-formed XML.
std::string JUnitXml(const MatrixResults& results);
// One page, styles inline, nothing loaded from elsewhere.
std::string HtmlReport(const MatrixResults& results, const std::string& title);

}  // namespace adaptreport
