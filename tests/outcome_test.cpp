/*
 * Checks how raw adb answers and monkey logs become a kind with a cause line, and how those kinds
 * add up to a round's state, a row's verdict, the result cell's text and the reports for the
 * service. The first half feeds tables of literal answers to the free classifying functions. The
 * second half fills PackageRounds and hands them to COutcomeModel and the report builders, which
 * must tell a stage that passed from one that did not run.
 */
#include "adaptation/outcome.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "adaptation/outcome_model.h"
#include "adaptation/ravlin_report.h"

using namespace outcome;

namespace {

// One answer with the step that received it and what must come out. The cause is compared as a
// whole string, so it also pins down line ends that are cut and text joined from several literals.
struct AnswerCase {
    const char* name;
    int stage;
    const char* answer;
    Kind kind;
    const char* cause;
};

// What phones of Android 5 to 14 answer, by the program's step.
const AnswerCase kAnswers[] = {
    {"push install refused (Android 5, pty)", kInstall,
     "Performing Push Install\r\n\tpkg: /data/local/tmp/a.apk\r\nFailure [INSTALL_FAILED_OLDER_SDK]\r\n",
     Kind::InstallRefused, "Failure [INSTALL_FAILED_OLDER_SDK]"},
    {"streamed install refused (Android 9)", kInstall,
     "Performing Streamed Install\nadb: failed to install /p/a.apk: Failure [INSTALL_FAILED_TEST_ONLY: "
     "installPackageLI]\n",
     Kind::InstallRefused, "Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]"},
    {"streamed install refused (Android 14, old target SDK)", kInstall,
     "Performing Streamed Install\nadb: failed to install a.apk: Failure "
     "[INSTALL_FAILED_DEPRECATED_SDK_VERSION: App "
     "package must target at least SDK version 23, but found 22]\n",
     Kind::InstallRefused,
     "Failure [INSTALL_FAILED_DEPRECATED_SDK_VERSION: App package must target at least SDK version 23, but "
     "found 22]"},
    {"streamed install, reason lost", kInstall, "Performing Streamed Install\n", Kind::InstallRefused,
     "install refused without a reason"},
    {"storage full is the phone's", kInstall,
     "Performing Streamed Install\nadb: failed to install a.apk: Failure "
     "[INSTALL_FAILED_INSUFFICIENT_STORAGE]\n",
     Kind::StorageFull, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
    {"offline", kInstall, "error: device offline\n", Kind::PhoneOffline, "error: device offline"},
    {"pulled", kInstall, "error: device '127.0.0.1:40001' not found\n", Kind::PhoneLost,
     "error: device '127.0.0.1:40001' not found"},
    {"unauthorized", kUninstall,
     "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n", Kind::PhoneUnauthorized,
     "error: device unauthorized."},
    {"missing activity (Android 7)", kStart,
     "Starting: Intent { cmp=com.x/.Main }\nError type 3\nError: Activity class {com.x/com.x.Main} does not "
     "exist.\n",
     Kind::MissingActivity, "Error: Activity class {com.x/com.x.Main} does not exist."},
    {"start without a word: the app died", kStart, "Starting: Intent { cmp=com.x/.Main }\n",
     Kind::StartFailed, "process not running after the start"},
    {"companion not running", kCompanion, "Starting: Intent { cmp=com.quorvel.qa.ravlin/.FristActivity }\n",
     Kind::CompanionFailed, "companion app not running"},
    {"uninstall refused", kUninstall, "Failure [DELETE_FAILED_DEVICE_POLICY_MANAGER]\n",
     Kind::UninstallFailed, "Failure [DELETE_FAILED_DEVICE_POLICY_MANAGER]"},
};

// Sends the answer to the classifier of its stage with a failing result code, 1 for install and
// uninstall and -1 for start and companion, so the answer's text decides the kind. A stage other
// than the three named cases is taken as an uninstall.
StageOutcome Classify(int stage, std::string_view answer) {
    switch (stage) {
        case kInstall:
            return ClassifyInstall(1, answer);
        case kStart:
            return ClassifyStart(-1, answer);
        case kCompanion:
            return ClassifyCompanion(-1, answer);
        default:
            return ClassifyUninstall(1, answer);
    }
}

}  // namespace

TEST(Outcome, AnswersGiveKindAndCauseLine) {
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.name);
        const StageOutcome o = Classify(c.stage, c.answer);
        // The name is added to the failure text because gtest prints an enum class value without
        // it.
        EXPECT_EQ(o.kind, c.kind) << KindName(o.kind);
        EXPECT_EQ(o.cause, c.cause);
    }
    // A result of 0 is a pass whatever the progress lines say.
    EXPECT_EQ(ClassifyInstall(0, "Performing Push Install\r\nSuccess\r\n").kind, Kind::Passed);
    // A crash the evidence cut from the start's log is the start's cause.
    const StageOutcome crash = ClassifyStart(-1, "Starting: Intent { cmp=com.x/.Main }\n", Kind::JavaCrash,
                                             "java.lang.NullPointerException: Attempt to invoke");
    EXPECT_EQ(crash.kind, Kind::JavaCrash);
    EXPECT_EQ(crash.cause, "java.lang.NullPointerException: Attempt to invoke");
    // ... but an adb error is the phone's, whatever was cut.
    EXPECT_EQ(ClassifyStart(-1, "error: device offline", Kind::JavaCrash, "x").kind, Kind::PhoneOffline);
}

// The round array is indexed by stage: install, start, companion, monkey, uninstall.
// PhoneGoneEarlier looks at what came after a silent start. Here the uninstall found the phone
// offline, so the start changes from StartFailed to PhoneOffline and quotes the uninstall's cause.
TEST(Outcome, AStartWithoutAWordOnAPhoneThatWentAwayIsThePhones) {
    std::array<StageOutcome, kStages> round = {ClassifyInstall(0, ""), ClassifyStart(-1, ""), StageOutcome{},
                                               StageOutcome{},
                                               ClassifyUninstall(1, "error: device offline\n")};
    PhoneGoneEarlier(round);
    EXPECT_EQ(round[kStart].kind, Kind::PhoneOffline);
    EXPECT_EQ(round[kStart].cause, "no answer to the start: error: device offline");
    // A start refused with a reason stays the app's.
    round[kStart] = ClassifyStart(-1, "Error: Activity class {a/a.B} does not exist.");
    // The uninstall entry still says offline from the first part, so this shows that a start with
    // its own reason is left alone even when the phone went away later.
    PhoneGoneEarlier(round);
    EXPECT_EQ(round[kStart].kind, Kind::MissingActivity);
}

// Three wordings count as "was not there": an internal error, "not installed for" a user and
// "Unknown package". A refusal by the device policy means the package is present and stays, so it
// has to remain a failure.
TEST(Outcome, CompanionNotInstalledYetIsNoFailure) {
    EXPECT_TRUE(NotInstalledAnswer("Failure [DELETE_FAILED_INTERNAL_ERROR]\r\n"));
    EXPECT_TRUE(NotInstalledAnswer("Failure [not installed for 0]\n"));
    EXPECT_TRUE(NotInstalledAnswer("Unknown package: com.quorvel.qa.ravlin\n"));
    EXPECT_FALSE(NotInstalledAnswer("Failure [DELETE_FAILED_DEVICE_POLICY_MANAGER]\n"));
}

namespace {

// The start of a monkey log. Its count of 5000 matches the number of events passed to
// ClassifyMonkey below.
const char kMonkeyHead[] = ":Monkey: seed=10 count=5000\n:AllowPackage: com.x\n";

struct MonkeyCase {
    const char* name;
    std::string log;
    Kind kind;
    const char* cause;
};

}  // namespace

TEST(Outcome, MonkeyRunsAreJudgedByTheirLog) {
    // An ending in which the full 5000 events were injected. It still lacks the "Monkey finished"
    // line, which the first case adds.
    const std::string tail =
        "Events injected: 5000\n:Dropped: keys=0\n## Network stats: elapsed time=900ms\n";
    // The head is wrapped in std::string wherever a literal follows it, since two character arrays
    // cannot be joined with +. The first case needs no wrap because tail is a std::string already.
    const MonkeyCase cases[] = {
        {"finished", kMonkeyHead + tail + "// Monkey finished\n", Kind::Passed, ""},
        {"finished, CR LF", std::string(kMonkeyHead) + "Events injected: 5000\r\n// Monkey finished\r\n",
         Kind::Passed, ""},
        {"java crash",
         std::string(kMonkeyHead) +
             "// CRASH: com.x (pid 803)\n// Short Msg: java.lang.IllegalStateException\n// Long Msg: "
             "java.lang.IllegalStateException: boom\n// Build Label: x\n//     at com.x.Main.a(Main.java:4)\n"
             "Events injected: 211\n** System appears to have crashed at event 211 of 5000 using seed 10\n",
         Kind::JavaCrash, "java.lang.IllegalStateException: boom"},
        {"ANR",
         std::string(kMonkeyHead) + "// NOT RESPONDING: com.x (pid 901)\nANR in com.x (com.x/.Main)\nReason: "
                                    "Input dispatching timed "
                                    "out\nEvents injected: 40\n** Monkey aborted due to error.\n",
         Kind::Anr, "ANR in com.x (pid 901): Reason: Input dispatching timed out"},
        {"native crash",
         std::string(kMonkeyHead) +
             "** New native crash detected.\nEvents injected: 9\n** Monkey aborted due to error.\n",
         Kind::NativeCrash, "native crash"},
        {"no activity", std::string(kMonkeyHead) + "** No activities found to run, monkey aborted.\n",
         Kind::MonkeyAborted, "** No activities found to run, monkey aborted."},
        {"fewer events", std::string(kMonkeyHead) + "Events injected: 1200\n// Monkey finished\n",
         Kind::MonkeyAborted, "monkey ended after 1200 of 5000 events"},
        {"cut at the time limit", std::string(kMonkeyHead) + ":Sending Touch (ACTION_DOWN)\n",
         Kind::MonkeyUnfinished, "monkey did not finish within the run time"},
        {"nothing written", "", Kind::MonkeyUnfinished, "monkey did not finish within the run time"},
        {"phone gone", std::string(kMonkeyHead) + "error: device offline\n", Kind::PhoneLost,
         "the phone went away during the monkey run"},
    };
    for (const MonkeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The planned 5000 is given separately, so a log can end properly and still fall short:
        // 1200 injected events with a "finished" line give MonkeyAborted. For a Java crash the
        // cause is the Long Msg and not the Short Msg, and for an ANR the pid and the Reason line
        // are joined into one line.
        const StageOutcome o = ClassifyMonkey(ParseMonkeyLog(c.log), 5000);
        EXPECT_EQ(o.kind, c.kind) << KindName(o.kind);
        EXPECT_EQ(o.cause, c.cause);
    }
}

namespace {

// A row of `rounds` rounds where each round is given as five stage kinds.
MatrixRow RowOf(const std::vector<std::array<Kind, kStages>>& rounds, EndedBy ended = EndedBy::Normal,
                int planned = -1) {
    MatrixRow row;
    // A negative plan means as many rounds as were given. RowOf({kPass}, EndedBy::Lost, 3) makes a
    // row of 3 rounds with data for the first alone. A plan smaller than the given rounds must not
    // be passed, as the loop below writes by round index.
    row.rounds = planned < 0 ? static_cast<int>(rounds.size()) : planned;
    row.ended = ended;
    row.finished = ended == EndedBy::Normal;
    // The vectors get their full length before the fill, and rounds that are not filled later stay
    // NotRun, which is how a run cut short is expressed.
    for (auto& s : row.stages) {
        s.rounds.assign(static_cast<std::size_t>(row.rounds), RoundState::NotRun);
        s.outcomes.assign(static_cast<std::size_t>(row.rounds), {});
    }
    for (std::size_t r = 0; r < rounds.size(); ++r)
        for (int s = 0; s < kStages; ++s) {
            // The input is ordered by round and then stage, while a row is ordered by stage and
            // then round, so the indexes change places here.
            row.stages[static_cast<std::size_t>(s)].rounds[r] =
                StateOf(rounds[r][static_cast<std::size_t>(s)]);
            // The kind alone is set. Causes stay empty because the verdict and the cell text do
            // not depend on them in these cases.
            row.stages[static_cast<std::size_t>(s)].outcomes[r].kind = rounds[r][static_cast<std::size_t>(s)];
        }
    return row;
}

constexpr Kind P = Kind::Passed;
constexpr Kind N = Kind::None;
const std::array<Kind, kStages> kPass = {P, P, P, P, P};
// After a refused install the later stages have no kind, so they count as not run and not as
// passed or failed.
const std::array<Kind, kStages> kRefused = {Kind::InstallRefused, N, N, N, N};
// The fourth place is the monkey stage. The uninstall after it still passes, so one bad stage has
// to be enough to fail the round.
const std::array<Kind, kStages> kCrash = {P, P, P, Kind::JavaCrash, P};
const std::array<Kind, kStages> kLost = {Kind::PhoneLost, N, N, N, N};
const std::array<Kind, kStages> kCut = {P, P, P, Kind::MonkeyUnfinished, P};

}  // namespace

TEST(Outcome, VerdictsAndTheResultCell) {
    // One row with the verdict and the cell text it must give. The fraction in the text is failed
    // rounds over planned rounds: one crash in three rounds gives 1/3, and "failed, then lost"
    // gives 1/2 although its second round did not run.
    struct Case {
        const char* name;
        MatrixRow row;
        Verdict verdict;
        const char* cell;
    } cases[] = {
        {"every round passed", RowOf({kPass, kPass}), Verdict::Pass, "测试成功"},
        {"install refused every round", RowOf({kRefused, kRefused}), Verdict::Fail, "测试失败2/2"},
        {"crash in one round of three", RowOf({kPass, kCrash, kPass}), Verdict::Flaky, "测试失败1/3"},
        {"lost after round 1", RowOf({kPass, kLost, kLost}), Verdict::Infra, "测试异常"},
        {"watchdog after round 1", RowOf({kPass}, EndedBy::Lost, 3), Verdict::Infra, "测试异常"},
        {"monkey cut short", RowOf({kPass, kCut}), Verdict::Infra, "测试异常"},
        {"stopped after round 1", RowOf({kPass}, EndedBy::Stopped, 2), Verdict::Incomplete, "未完成"},
        {"failed, then lost", RowOf({kCrash}, EndedBy::Lost, 2), Verdict::Fail, "测试异常1/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerdictOf(c.row), c.verdict) << VerdictText(VerdictOf(c.row));
        // PhoneVerdictOf takes pointers to rows, one per package, so the rows must live until the
        // call returns. With a single package the phone's verdict is the row's.
        EXPECT_EQ(ResultCellText(PhoneVerdictOf({&c.row})), c.cell);
    }
    // A phone over packages: a failure in an earlier package is not hidden by a later pass.
    const MatrixRow failed = RowOf({kRefused}), passed = RowOf({kPass});
    EXPECT_EQ(PhoneVerdictOf({&failed, &passed}).verdict, Verdict::Fail);
    // A phone without a package has proved nothing, so the result is Incomplete and not Pass.
    EXPECT_EQ(PhoneVerdictOf({}).verdict, Verdict::Incomplete);
}

namespace {

// A package's rounds as a worker keeps them: round 1 passed, round 2 crashed in monkey.
PackageRounds CrashInRoundTwo() {
    PackageRounds rounds;
    // Reset comes first, as the two rounds are filled by index afterwards. Indexes start at 0, so
    // outcomes[0] is round 1.
    rounds.Reset(2);
    for (auto& stage : rounds.outcomes[0]) stage = {Kind::Passed, ""};
    // Stage order decides the meaning here too: the crash sits at the fourth place, the monkey
    // stage, between a passed companion start and a passed uninstall.
    rounds.outcomes[1] = {StageOutcome{Kind::Passed, ""}, StageOutcome{Kind::Passed, ""},
                          StageOutcome{Kind::Passed, ""},
                          StageOutcome{Kind::JavaCrash, "java.lang.IllegalStateException: boom"},
                          StageOutcome{Kind::Passed, ""}};
    return rounds;
}

// Builds the message a worker's code arrives with. The message is zeroed first, and slot, row and
// round are narrowed to one byte, so values above 255 would wrap.
ThreadMsg Msg(int slot, int row, int round) {
    ThreadMsg m{};
    m.slot = static_cast<std::uint8_t>(slot);
    m.taskRow = static_cast<std::uint8_t>(row);
    m.round = static_cast<std::uint8_t>(round);
    return m;
}

}  // namespace

TEST(OutcomeModel, PhoneVerdictTooltipAndRemap) {
    COutcomeModel model;
    // Two packages with two rounds make four rounds per phone. That is the 4 in "3/4" below: one
    // crash in package a plus two refused installs of package b.
    model.SetPlan({{"a.apk", "com.a", "1.0"}, {"b.apk", "com.b", "2.0"}}, 2);
    // Phone 0: package a crashed in round 2, package b never installed.
    model.OnPackageRounds(0, 0, 0, CrashInRoundTwo());
    PackageRounds refused;
    refused.Reset(2);
    for (auto& r : refused.outcomes)
        r[kInstall] = {Kind::InstallRefused, "Failure [INSTALL_FAILED_TEST_ONLY]"};
    model.OnPackageRounds(0, 0, 1, refused);
    // Phone 1: only codes so far (install passed in round 1).
    model.OnCode(14, Msg(1, 0, 0));
    model.OnCode(16, Msg(1, 0, 0));

    EXPECT_EQ(model.Phone(0).verdict, Verdict::Fail);
    EXPECT_EQ(ResultCellText(model.Phone(0)), "测试失败3/4");
    const std::string tip = model.PhoneTooltip(0);
    // rfind with position 0 can match at the very start alone, so this tests that the tooltip
    // begins with the summary line.
    EXPECT_EQ(tip.rfind("fail: 3 of 4 rounds failed by the app\n", 0), 0u) << tip;
    // A slot that has reported nothing has an empty tooltip.
    EXPECT_EQ(model.PhoneTooltip(5), "");
    EXPECT_NE(tip.find("com.a:"), std::string::npos) << tip;
    EXPECT_NE(tip.find("round 1: passed"), std::string::npos) << tip;
    EXPECT_NE(tip.find("round 2: monkey java-crash: java.lang.IllegalStateException: boom"),
              std::string::npos)
        << tip;
    EXPECT_NE(tip.find("install install-refusal: Failure [INSTALL_FAILED_TEST_ONLY]"), std::string::npos)
        << tip;
    EXPECT_NE(model.PhoneTooltip(1).find("under way (install)"), std::string::npos) << model.PhoneTooltip(1);

    // One entry per package. Package a passed once and crashed once, hence Flaky, while the phone
    // as a whole is Fail because package b failed in both rounds.
    const auto evidence = model.PhoneEvidence(0);
    ASSERT_EQ(evidence.size(), 2u);
    EXPECT_EQ(evidence[0].verdict, Verdict::Flaky);
    ASSERT_EQ(evidence[1].problems.size(), 2u);
    EXPECT_EQ(evidence[1].problems[0].stage, kInstall);

    // Phone 1 lost: its rows say so, and the slot's cell says 测试异常.
    model.OnPhoneEnded(1, EndedBy::Lost);
    EXPECT_EQ(ResultCellText(model.Phone(1)), "测试异常");

    // The list rebuilt with phone B first: rows follow their phone, a phone gone takes its rows.
    model.RemapSlots({"A", "B"}, {"B", "A"});
    // The failing phone A was in slot 0 and is now in slot 1, and the lost phone B took slot 0.
    // The second remap drops B and brings A back to slot 0.
    EXPECT_EQ(model.Phone(1).verdict, Verdict::Fail);
    EXPECT_TRUE(model.Phone(0).lost);
    model.RemapSlots({"B", "A"}, {"A"});
    EXPECT_EQ(model.Phone(0).verdict, Verdict::Fail);
    EXPECT_FALSE(model.HasPhone(1));
}

TEST(OutcomeModel, ServiceCountsOnlyRoundsThatRanAndPassed) {
    // An APK that never installed: the companion and monkey never ran in any round.
    PackageRounds never;
    never.Reset(3);
    // Only the install stage gets a kind, so companion and monkey have none in the three rounds.
    for (auto& r : never.outcomes) r[kInstall] = {Kind::InstallRefused, "Failure [INSTALL_FAILED_OLDER_SDK]"};
    RavlinMonkeyData data;
    data.testTimes = 3;
    data.ravlinRunRet = never.ravlinRunRet;  // all 0: not run is not passed
    data.monkeyRet = never.monkeyRet;
    // The return codes alone are 0 for a stage that did not run, the same as for a pass. The
    // states derived from the outcomes carry the difference, and the counts must follow them.
    data.ravlinRuns = StageStates(never, kCompanion);
    data.monkeyRuns = StageStates(never, kMonkey);
    Json::Value params = BuildRavlinMonkeyBody(data)["params"];
    EXPECT_EQ(params["ravlin_run_OK"].asString(), "0");
    EXPECT_EQ(params["monkey_run_OK"].asString(), "0");
    EXPECT_EQ(params["monkey_run_fail"].asString(), "");

    PackageRounds crash = CrashInRoundTwo();
    data.monkeyRuns = StageStates(crash, kMonkey);
    data.ravlinRuns = StageStates(crash, kCompanion);
    params = BuildRavlinMonkeyBody(data)["params"];
    // The OK value is a count, the fail value lists round numbers: one round passed, and the
    // failed one is round 2. The return codes in data are still the zeros from above, so the new
    // states alone change the result.
    EXPECT_EQ(params["monkey_run_OK"].asString(), "1");
    EXPECT_EQ(params["monkey_run_fail"].asString(), "2");
    EXPECT_EQ(params["ravlin_run_OK"].asString(), "2");
}

TEST(OutcomeModel, FailMessageCarriesTheCauseLine) {
    PackageRounds rounds;
    rounds.Reset(1);
    // The install passed and the start failed, so the message must come from the start. Its output
    // holds no exception text, which means the first line of the message can come only from the
    // stored outcome.
    rounds.installRet[0] = 0;
    rounds.runRet[0] = -1;
    rounds.runOut[0] = "Starting: Intent { cmp=com.x/.Main }\n";
    rounds.outcomes[0][kStart] = {Kind::JavaCrash, "java.lang.NullPointerException: Attempt to invoke"};
    const Json::Value body = BuildFailReportBody("G", rounds, RavlinInstallRecord{});
    // The entry is keyed by the round's number, so the round at index 0 is found under "1".
    const std::string message = body["params"]["data"]["tordex"]["run"]["1"]["fail_message"].asString();
    EXPECT_EQ(message,
              "java.lang.NullPointerException: Attempt to invoke\nStarting: Intent { cmp=com.x/.Main }\n");
}
