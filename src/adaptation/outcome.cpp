/*
 * Turns the output of install, start, companion, monkey and uninstall steps into outcomes, and
 * condenses those into verdicts. The Classify functions give each step a kind and a cause line,
 * looking for adb and storage trouble before blaming the package. StateOf reduces a kind to
 * passed, failed, infrastructure or not run. RoundOf then joins the stages of a round, VerdictOf
 * the rounds of a row and PhoneVerdictOf the rows of a phone, whose result ResultCellText puts
 * into words. The functions keep no state between calls, so the order in which a kind or state is
 * tested decides the result.
 */
#include "adaptation/outcome.h"

#include <algorithm>
#include <cstdlib>

namespace outcome {

namespace {

// Indexed by stage number, so the order must match the stage constants.
const char* const kStageNames[kStages] = {"install", "start", "companion", "monkey", "uninstall"};
// PhoneGoneEarlier recognises this exact text as a cause, so ClassifyStart must keep using the
// same constant.
constexpr const char* kNotRunning = "process not running after the start";

std::string_view Trim(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

// Returns trimmed, non-empty lines as views into text, so the text must outlive them. Trimming
// also removes the '\r' of "\r\n" endings.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = Trim(text.substr(at, end - at));
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

bool Has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
bool Starts(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Lines a tool prints on its way, never its reason.
bool IsProgress(std::string_view line) {
    // Matched as prefixes of trimmed lines. "Error type " is listed so that its line is not taken
    // for the reason just because it contains "Error".
    static constexpr std::string_view kProgress[] = {
        "Performing Push Install",
        "Performing Streamed Install",
        "Starting: Intent",
        "pkg:",
        "Success",
        "Status: ok",
        "Activity:",
        "ThisTime:",
        "TotalTime:",
        "WaitTime:",
        "LaunchState:",
        "Complete",
        "* daemon",
        "Error type ",
    };
    for (std::string_view p : kProgress)
        if (Starts(line, p)) return true;
    return false;
}

// A text and the kind it proves. The texts are searched anywhere in a line, so a prefix such as
// "adb: " does not hide them.
struct InfraText {
    std::string_view text;
    Kind kind;
};
// adb's own errors, as it prints them (also inside a step's answer).
constexpr InfraText kInfraTexts[] = {
    {"error: device offline", Kind::PhoneOffline},
    {"error: device unauthorized", Kind::PhoneUnauthorized},
    {"error: device still authorizing", Kind::PhoneUnauthorized},
    {"no devices/emulators found", Kind::PhoneLost},
    {"error: device not found", Kind::PhoneLost},
    {"error: closed", Kind::AdbError},
    {"error: protocol fault", Kind::AdbError},
    {"failed to get feature set", Kind::AdbError},
    {"cannot connect to daemon", Kind::AdbError},
    {"failed to start daemon", Kind::AdbError},
    {"INSTALL_FAILED_INSUFFICIENT_STORAGE", Kind::StorageFull},
    {"No space left on device", Kind::StorageFull},
};

StageOutcome Failed(Kind kind, std::string cause) {
    return {kind, std::move(cause)};
}

}  // namespace

// An index outside the stages gives an empty string instead of reading past the table.
const char* StageName(int stage) {
    return stage >= 0 && stage < kStages ? kStageNames[stage] : "";
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::None:
            return "";
        case Kind::Passed:
            return "passed";
        case Kind::InstallRefused:
            return "install-refusal";
        case Kind::JavaCrash:
            return "java-crash";
        case Kind::Anr:
            return "anr";
        case Kind::NativeCrash:
            return "native-crash";
        case Kind::MissingActivity:
            return "missing-activity";
        case Kind::StartFailed:
            return "start-failure";
        case Kind::MonkeyAborted:
            return "monkey-aborted";
        case Kind::UninstallFailed:
            return "uninstall-failure";
        case Kind::PhoneLost:
            return "phone-lost";
        case Kind::PhoneOffline:
            return "phone-offline";
        case Kind::PhoneUnauthorized:
            return "phone-unauthorized";
        case Kind::AdbError:
            return "adb-error";
        case Kind::StorageFull:
            return "storage-full";
        case Kind::CompanionFailed:
            return "companion-failure";
        case Kind::MonkeyUnfinished:
            return "monkey-unfinished";
    }
    return "";
}

// Relies on the declaration order of Kind: PhoneLost and whatever follows it count as
// infrastructure. Where a new kind is inserted therefore decides whether it is held against the
// package.
bool IsInfra(Kind kind) {
    return kind >= Kind::PhoneLost;
}

RoundState StateOf(Kind kind) {
    if (kind == Kind::None) return RoundState::NotRun;
    if (kind == Kind::Passed) return RoundState::Passed;
    return IsInfra(kind) ? RoundState::Infra : RoundState::Failed;
}

// The first matching line wins, and within a line the first table entry. For "adb: failed to
// install a.apk: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]" the kind is StorageFull and the
// cause starts at "Failure [". Without a match the outcome is a default one, which callers test
// against Kind::None.
StageOutcome InfraFromAnswer(std::string_view answer) {
    for (std::string_view line : Lines(answer)) {
        for (const InfraText& t : kInfraTexts) {
            if (!Has(line, t.text)) continue;
            const std::size_t at = line.find("Failure [");
            return {t.kind, std::string(at != std::string_view::npos ? line.substr(at) : line)};
        }
        // "error: device 'SERIAL' not found"
        if (Starts(line, "error: device '") && Has(line, "' not found"))
            return {Kind::PhoneLost, std::string(line)};
    }
    return {};
}

// Each pass covers all lines before a weaker pattern is tried, so a "Failure [" on the last line
// beats an "Error:" on the first. The order is "Failure [", error prefixes, lines mentioning an
// exception or error, then any line that is not progress. Empty when only progress lines or
// nothing at all was printed.
std::string CauseLine(std::string_view answer) {
    const std::vector<std::string_view> lines = Lines(answer);
    for (std::string_view line : lines) {
        const std::size_t at = line.find("Failure [");
        if (at != std::string_view::npos) return std::string(line.substr(at));
    }
    for (std::string_view line : lines)
        if (Starts(line, "Error:") || Starts(line, "error:") || Starts(line, "adb: error:"))
            return std::string(line);
    for (std::string_view line : lines)
        if (!IsProgress(line) && (Has(line, "Exception") || Has(line, "Error"))) return std::string(line);
    for (std::string_view line : lines)
        if (!IsProgress(line)) return std::string(line);
    return "";
}

// Matches the wordings by which an uninstall answer can show that the package was not there; the
// comparison is case-sensitive.
bool NotInstalledAnswer(std::string_view answer) {
    return Has(answer, "DELETE_FAILED_INTERNAL_ERROR") || Has(answer, "Unknown package") ||
           Has(answer, "not installed for");
}

// A return of 0 settles the matter whatever the answer says. The cause is never empty on failure,
// so a report has something to show.
StageOutcome ClassifyInstall(int ret, std::string_view answer) {
    if (ret == 0) return {Kind::Passed, ""};
    StageOutcome infra = InfraFromAnswer(answer);
    if (infra.kind != Kind::None) return infra;
    std::string cause = CauseLine(answer);
    return Failed(Kind::InstallRefused, cause.empty() ? "install refused without a reason" : cause);
}

// Reasons are tried from the most certain to the vaguest: infrastructure, missing activity, a
// crash from the evidence, an "Error:" line, and finally the plain fact that the process is not
// running. A crash kind without a cause is passed over, so the later checks still apply.
StageOutcome ClassifyStart(int ret, std::string_view answer, Kind crashKind, std::string_view crashCause) {
    if (ret == 0) return {Kind::Passed, ""};
    StageOutcome infra = InfraFromAnswer(answer);
    if (infra.kind != Kind::None) return infra;
    for (std::string_view line : Lines(answer))
        if (Starts(line, "Error: Activity class") && Has(line, "does not exist"))
            return Failed(Kind::MissingActivity, std::string(line));
    if (crashKind != Kind::None && !crashCause.empty()) return Failed(crashKind, std::string(crashCause));
    for (std::string_view line : Lines(answer))
        if (Starts(line, "Error:")) return Failed(Kind::StartFailed, std::string(line));
    return Failed(Kind::StartFailed, kNotRunning);
}

StageOutcome ClassifyCompanion(int ret, std::string_view answer) {
    if (ret == 0) return {Kind::Passed, ""};
    StageOutcome infra = InfraFromAnswer(answer);
    if (infra.kind != Kind::None) return infra;
    std::string cause = CauseLine(answer);
    // The prefix marks the cause as the companion's, so it is not read as a fault of the tested
    // package.
    return Failed(Kind::CompanionFailed,
                  cause.empty() ? "companion app not running" : "companion app: " + cause);
}

StageOutcome ClassifyUninstall(int ret, std::string_view answer) {
    if (ret == 0) return {Kind::Passed, ""};
    StageOutcome infra = InfraFromAnswer(answer);
    if (infra.kind != Kind::None) return infra;
    std::string cause = CauseLine(answer);
    return Failed(Kind::UninstallFailed, cause.empty() ? "uninstall failed without a reason" : cause);
}

// Corrects the start outcome with later knowledge: if the uninstall found the phone gone, a start
// that merely found no process probably got no answer either. Only that vague cause is replaced; a
// start with a crash or an "Error:" line keeps its own finding.
void PhoneGoneEarlier(std::array<StageOutcome, kStages>& round) {
    const StageOutcome& last = round[kUninstall];
    if (last.kind != Kind::PhoneLost && last.kind != Kind::PhoneOffline &&
        last.kind != Kind::PhoneUnauthorized)
        return;
    StageOutcome& start = round[kStart];
    if (start.kind == Kind::StartFailed && start.cause == kNotRunning)
        start = {last.kind, "no answer to the start: " + last.cause};
}

// Reads the log in one pass and keeps the first crash kind, since later ones may only follow from
// it. The branches are exclusive, so a line is used by the first pattern it fits. The causes are
// put together after the loop because their details come on lines after the crash header.
MonkeyRun ParseMonkeyLog(std::string_view log) {
    MonkeyRun run;
    bool inCrash = false;
    std::string shortMsg, longMsg, anrReason;
    for (std::string_view line : Lines(log)) {
        if (line == "// Monkey finished") {
            run.finished = true;
        } else if (Starts(line, "Events injected:")) {
            // strtol needs a terminated string, hence the copy. The 16 skips "Events injected:",
            // so "Events injected: 320" gives 320.
            run.injected = std::strtol(std::string(line.substr(16)).c_str(), nullptr, 10);
        } else if (Starts(line, "// CRASH:")) {
            if (run.crash == Kind::None) run.crash = Kind::JavaCrash;
            inCrash = true;
        } else if (Starts(line, "// NOT RESPONDING:")) {
            if (run.crash == Kind::None) {
                run.crash = Kind::Anr;
                // The 18 skips "// NOT RESPONDING:", leaving the process named after it.
                run.crashCause = "ANR in " + std::string(Trim(line.substr(18)));
            }
        } else if (Starts(line, "** New native crash detected")) {
            if (run.crash == Kind::None) run.crash = Kind::NativeCrash;
        } else if (inCrash && Starts(line, "// Short Msg:") && shortMsg.empty()) {
            shortMsg = Trim(line.substr(13));
        } else if (inCrash && Starts(line, "// Long Msg:") && longMsg.empty()) {
            longMsg = Trim(line.substr(12));
        } else if (Starts(line, "Reason:") && anrReason.empty()) {
            anrReason = line;
        } else if (Starts(line, "** ") && (Has(line, "aborted") || Has(line, "crashed")) &&
                   run.aborted.empty()) {
            // Copied into a string because the line is only a view; the first such line is kept.
            run.aborted = line;
        } else if (InfraFromAnswer(line).kind != Kind::None) {
            run.phoneGone = true;
        }
    }
    // The long message is preferred and the short one is the fallback; both may be empty, which
    // ClassifyMonkey allows for.
    if (run.crash == Kind::JavaCrash) run.crashCause = !longMsg.empty() ? longMsg : shortMsg;
    if (run.crash == Kind::Anr && !anrReason.empty()) run.crashCause += ": " + anrReason;
    if (run.crash == Kind::NativeCrash && run.crashCause.empty()) run.crashCause = "native crash";
    return run;
}

// A crash outranks everything, since monkey's abort is then its consequence. Next come a lost
// phone and an abort line; the event count decides only when none of these is present.
StageOutcome ClassifyMonkey(const MonkeyRun& run, long requested) {
    if (run.crash != Kind::None)
        return Failed(run.crash, !run.crashCause.empty() ? run.crashCause : run.aborted);
    if (run.phoneGone) return Failed(Kind::PhoneLost, "the phone went away during the monkey run");
    if (!run.aborted.empty()) return Failed(Kind::MonkeyAborted, run.aborted);
    const std::string counted = std::to_string(run.injected) + " of " + std::to_string(requested) + " events";
    if (run.finished) {
        // A negative count means the log stated none, and the finish line is then enough. With 500
        // requested, 500 injected passes while 320 gives "monkey ended after 320 of 500 events".
        if (run.injected < 0 || run.injected >= requested) return {Kind::Passed, ""};
        return Failed(Kind::MonkeyAborted, "monkey ended after " + counted);
    }
    // A count without the finish line still shows that monkey ended, so this is an abort; with
    // neither, the run is called unfinished.
    if (run.injected >= 0) return Failed(Kind::MonkeyAborted, "monkey ended after " + counted);
    return Failed(Kind::MonkeyUnfinished, "monkey did not finish within the run time");
}

// ---------------------------------------------------------------- results

int StageResult::Passed() const {
    return static_cast<int>(std::count(rounds.begin(), rounds.end(), RoundState::Passed));
}
int StageResult::Failed() const {
    return static_cast<int>(std::count(rounds.begin(), rounds.end(), RoundState::Failed));
}
int StageResult::Infra() const {
    return static_cast<int>(std::count(rounds.begin(), rounds.end(), RoundState::Infra));
}

// Round numbers are 1-based: states Passed, Failed, Infra give {2}, or {2, 3} with withInfra.
std::vector<int> StageResult::FailedRounds(bool withInfra) const {
    std::vector<int> failed;
    for (std::size_t r = 0; r < rounds.size(); ++r)
        if (rounds[r] == RoundState::Failed || (withInfra && rounds[r] == RoundState::Infra))
            failed.push_back(static_cast<int>(r) + 1);
    return failed;
}

// Takes the stored cause of the first bad round, or derives one from its raw output. When neither
// has text the search goes on to the next bad round. The size checks allow outcomes and outputs to
// be shorter than rounds.
std::string StageResult::FirstFailureLine() const {
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        if (rounds[r] != RoundState::Failed && rounds[r] != RoundState::Infra) continue;
        if (r < outcomes.size() && !outcomes[r].cause.empty()) return outcomes[r].cause;
        if (r < outputs.size()) {
            std::string line = CauseLine(outputs[r]);
            if (!line.empty()) return line;
        }
    }
    return "";
}

// One failed stage makes the whole round failed, even if another had infrastructure trouble. After
// that infrastructure wins over not run, and a pass needs every stage passed. A round outside a
// stage's list counts as not run.
RoundState RoundOf(const MatrixRow& row, int round) {
    bool infra = false, all = true;
    for (const StageResult& s : row.stages) {
        const RoundState st = round >= 0 && static_cast<std::size_t>(round) < s.rounds.size()
                                  ? s.rounds[static_cast<std::size_t>(round)]
                                  : RoundState::NotRun;
        if (st == RoundState::Failed) return RoundState::Failed;
        if (st == RoundState::Infra) infra = true;
        if (st != RoundState::Passed) all = false;
    }
    if (infra) return RoundState::Infra;
    return all ? RoundState::Passed : RoundState::NotRun;
}

namespace {

// Each round of a row lands in exactly one of these, so they add up to row.rounds.
struct RoundCounts {
    int passed = 0, failed = 0, infra = 0, notRun = 0;
};

RoundCounts Count(const MatrixRow& row) {
    RoundCounts c;
    for (int r = 0; r < row.rounds; ++r) {
        switch (RoundOf(row, r)) {
            case RoundState::Passed:
                ++c.passed;
                break;
            case RoundState::Failed:
                ++c.failed;
                break;
            case RoundState::Infra:
                ++c.infra;
                break;
            case RoundState::NotRun:
                ++c.notRun;
                break;
        }
    }
    return c;
}

bool Lost(const MatrixRow& row) {
    return row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut;
}

}  // namespace

// Failures are looked at first: passed, failed, passed is flaky, while failed, failed is a plain
// fail. Rounds not run count as infrastructure if the row was lost or timed out, otherwise as
// incomplete. A row with no rounds is incomplete, never a pass.
Verdict VerdictOf(const MatrixRow& row) {
    const RoundCounts c = Count(row);
    if (c.failed > 0) return c.passed > 0 ? Verdict::Flaky : Verdict::Fail;
    if (c.infra > 0 || (Lost(row) && c.notRun > 0)) return Verdict::Infra;
    if (c.notRun > 0 || row.rounds == 0) return Verdict::Incomplete;
    return Verdict::Pass;
}

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::Flaky:
            return "flaky";
        case Verdict::Infra:
            return "infrastructure";
        case Verdict::Incomplete:
            return "incomplete";
    }
    return "";
}

// The worst row decides: fail, then infrastructure, then incomplete, then pass. A flaky row counts
// as a fail for the phone, and a phone without rows is incomplete.
PhoneVerdict PhoneVerdictOf(const std::vector<const MatrixRow*>& rows) {
    PhoneVerdict v;
    bool fail = false, infra = false, incomplete = rows.empty();
    for (const MatrixRow* row : rows) {
        const RoundCounts c = Count(*row);
        v.failedRounds += c.failed;
        // In a lost row the rounds that never ran are charged to infrastructure: 3 rounds with 1
        // passed and 2 not run add 2.
        v.infraRounds += c.infra + (Lost(*row) ? c.notRun : 0);
        v.rounds += row->rounds;
        v.lost = v.lost || Lost(*row);
        switch (VerdictOf(*row)) {
            case Verdict::Fail:
            case Verdict::Flaky:
                fail = true;
                break;
            case Verdict::Infra:
                infra = true;
                break;
            case Verdict::Incomplete:
                incomplete = true;
                break;
            case Verdict::Pass:
                break;
        }
    }
    v.verdict = fail         ? Verdict::Fail
                : infra      ? Verdict::Infra
                : incomplete ? Verdict::Incomplete
                             : Verdict::Pass;
    return v;
}

// A lost phone is shown as abnormal even if its verdict is a fail, but its failed rounds stay
// visible. One failed round of 6 on a phone that was not lost reads "测试失败1/6".
std::string ResultCellText(const PhoneVerdict& v) {
    const std::string ofRounds = std::to_string(v.failedRounds) + "/" + std::to_string(v.rounds);
    if (v.lost) return v.failedRounds > 0 ? "测试异常" + ofRounds : "测试异常";
    switch (v.verdict) {
        case Verdict::Pass:
            return "测试成功";
        case Verdict::Fail:
        case Verdict::Flaky:
            return "测试失败" + ofRounds;
        case Verdict::Infra:
            return v.failedRounds > 0 ? "测试异常" + ofRounds : "测试异常";
        case Verdict::Incomplete:
            break;
    }
    return "未完成";
}

}  // namespace outcome
