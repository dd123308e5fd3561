/*
 * Checks the adaptation matrix at three levels: the report forms made from hand-built rows, the
 * model that turns worker codes into such rows together with the terminal loop, and the built
 * command run against simulated phones and a reference service. The report tests share one path: a
 * helper builds a fully passed row, other helpers spoil chosen rounds of it, and the result goes
 * through the text, JSON, JUnit and HTML writers. The command tests share a fixture that writes
 * settings and APKs into a temporary folder; each starts its phones and, where needed, its service
 * before running the command, then compares output, exit code, stored records and leftovers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/outcome_model.h"
#include "adaptation/ravlin_report.h"
#include "apkgen/apkgen.h"
#include "cli/adapt_evidence.h"
#include "cli/adapt_host.h"
#include "cli/adapt_report.h"
#include "cli/commands.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "support/background.h"
#include "support/cli_program.h"
#include "support/files.h"
#include "support/json_doc.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"

namespace fs = std::filesystem;
using adaptreport::EndedBy;
using adaptreport::MatrixResults;
using adaptreport::MatrixRow;
using adaptreport::RoundState;
using testsupport::ParseJson;
using testsupport::PhoneSpec;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::WriteFile;

namespace {

// Plain substring search, so anchors have to be part of the text looked for: a trailing newline
// pins a reason to the end of its line, and trailing blanks tell "2/2  " from "2/2*". An empty
// part is found in any text.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

MatrixRow Row(int slot, const std::string& model, const std::string& package, int rounds) {
    MatrixRow row;
    row.slot = slot;
    row.serial = "127.0.0.1:" + std::to_string(40000 + slot);
    row.brand = "Xiaomi";
    row.model = model;
    row.android = "Android10";
    row.apk = package + ".apk";
    row.package = package;
    row.version = "1.0";
    row.rounds = rounds;
    // Rounds and outputs get the same length, so one index serves both. The outcomes are left as
    // they are here; SetRound sizes them when a round gets a kind and a cause.
    for (auto& s : row.stages) {
        s.rounds.assign(static_cast<std::size_t>(rounds), RoundState::Passed);
        s.outputs.assign(static_cast<std::size_t>(rounds), "");
    }
    row.finished = true;
    // Delivery has three states in these tests: 1 is delivered, 0 is kept for re-send, and -1 is
    // not known, which the JSON shows as null rather than false.
    row.delivered = 1;
    return row;
}

// A clean phone, a phone whose install fails in round 2 of 2 (later stages not
// reached there), a phone stopped in round 1, and a phone lost.
MatrixResults Fixture() {
    // The rows go in by slot, so the index of a row in the tests below is also its slot number.
    MatrixResults results;
    results.rows.push_back(Row(0, "MI 8", "com.example.alpha", 2));

    MatrixRow failing = Row(1, "P30 <b>&", "com.example.alpha", 2);
    // Vectors count rounds from 0 while reports count from 1, so index 1 here must come out as
    // "round 2" in every form.
    failing.stages[adaptreport::kInstall].rounds[1] = RoundState::Failed;
    // The answer begins with an empty CR LF line and an indent, so the reason shows up only if
    // blank lines are skipped and the line is trimmed. The second line must stay out of the text
    // report but appear in JUnit, where its escape character has to be written as the visible
    // characters \x1b, since XML 1.0 cannot hold the raw one.
    failing.stages[adaptreport::kInstall].outputs[1] =
        "\r\n  Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\r\nmore text\x1b[31m";
    // Runs up to the last stage, uninstall included. Each of these stages then has one pass among
    // one reached round of two, which the text shows as "1/2*", while install, reached twice,
    // shows "1/2 " without the star.
    for (int s = adaptreport::kStart; s < adaptreport::kStages; ++s)
        failing.stages[static_cast<std::size_t>(s)].rounds[1] = RoundState::NotRun;
    failing.delivered = 0;
    results.rows.push_back(failing);

    // Round 1 passed in the stages before the uninstall, and nothing failed. The missing rounds
    // alone must keep this row from being called a pass.
    MatrixRow stopped = Row(2, "X9", "com.example.alpha", 2);
    for (auto& s : stopped.stages) s.rounds[1] = RoundState::NotRun;
    stopped.stages[adaptreport::kUninstall].rounds[0] = RoundState::NotRun;
    stopped.finished = false;
    stopped.ended = EndedBy::Stopped;
    stopped.delivered = -1;
    results.rows.push_back(stopped);

    // Its single round reached no stage, so there is no failed stage to carry the loss. The
    // reports have to take it from how the row ended.
    MatrixRow lost = Row(3, "Mate", "com.example.beta", 1);
    for (auto& s : lost.stages) s.rounds[0] = RoundState::NotRun;
    lost.finished = false;
    lost.ended = EndedBy::Lost;
    lost.delivered = -1;
    results.rows.push_back(lost);
    return results;
}

}  // namespace

// ---- the report forms ----

TEST(AdaptReport, VerdictsCellsAndFailureLinesOfTheText) {
    // The four verdicts depend on both the rounds and the way the row ended: row 2 and row 3 have
    // no failed round, yet one is incomplete because it was stopped and the other is
    // infrastructure because its phone was lost.
    const MatrixResults results = Fixture();
    EXPECT_EQ(adaptreport::VerdictOf(results.rows[0]), adaptreport::Verdict::Pass);
    EXPECT_EQ(adaptreport::VerdictOf(results.rows[1]), adaptreport::Verdict::Flaky);  // round 1 passed
    EXPECT_EQ(adaptreport::VerdictOf(results.rows[2]), adaptreport::Verdict::Incomplete);
    EXPECT_EQ(adaptreport::VerdictOf(results.rows[3]), adaptreport::Verdict::Infra);  // the phone's

    const std::string text = adaptreport::MatrixText(results);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Stops the test before the indexing below: one header and four rows make five lines at least,
    // and lines[4] would not exist with fewer.
    ASSERT_GE(lines.size(), 5u) << text;
    // A search with rfind from position 0 can match only at the start, so this is a prefix test.
    // The same form is used further down for paths, frames and cause lines.
    EXPECT_EQ(lines[0].rfind("SLOT", 0), 0u);
    // Columns line up under the header.
    const std::size_t verdictAt = lines[0].find("VERDICT");
    // Takes four characters of each row from the column where the header has VERDICT. A row whose
    // cells ran short or long would leave blanks there. A header without that word gives npos, and
    // substr then throws, which fails the test as well.
    for (int i = 1; i <= 4; ++i)
        EXPECT_NE(lines[static_cast<std::size_t>(i)].substr(verdictAt, 4), "    ") << text;
    EXPECT_TRUE(Has(lines[1], "2/2  ")) << lines[1];
    EXPECT_TRUE(Has(lines[1], "pass"));
    // Install 1 of 2; the stages the failed round never reached carry a star.
    EXPECT_TRUE(Has(lines[2], "1/2 ")) << lines[2];
    // The star has to come from a stage other than install, whose cell is "1/2 " because both of
    // its rounds were reached.
    EXPECT_TRUE(Has(lines[2], "1/2*")) << lines[2];
    // The count is of whole rounds that passed, one of two. The second part of the cell comes from
    // the delivery state 0.
    EXPECT_TRUE(Has(lines[2], "flaky 1/2, kept for re-send")) << lines[2];
    EXPECT_TRUE(Has(lines[3], "incomplete (stopped)")) << lines[3];
    EXPECT_TRUE(Has(lines[4], "-")) << lines[4];
    EXPECT_TRUE(Has(lines[4], "infrastructure (lost)")) << lines[4];
    EXPECT_TRUE(Has(text, "install failed in round 2: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"))
        << text;
    EXPECT_FALSE(Has(text, "more text"));
    EXPECT_TRUE(Has(text, "phone lost"));
    // One row was stopped, but the flag of the whole result is still false. The closing line
    // follows that flag, as the copy below shows once it is set.
    EXPECT_FALSE(Has(text, "Stopped by Ctrl-C"));

    MatrixResults stopped = results;
    stopped.stopped = true;
    EXPECT_TRUE(Has(adaptreport::MatrixText(stopped), "Stopped by Ctrl-C"));
    EXPECT_TRUE(Has(adaptreport::MatrixText(MatrixResults{}), "no phone ran a package"));
}

// The line wanted is the first that is not blank, trimmed at both ends, and cut to 160 characters
// with "..." added. Characters count, not bytes: in the last case two Chinese characters and 158
// letters make 160 characters but 164 bytes of UTF-8. An output of nothing but white space gives
// an empty line.
TEST(AdaptReport, FirstLineOfAToolsOutput) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"one", "one"},
        {"\n\r\n  Failure [X]  \r\nnext", "Failure [X]"},
        {"\t\n   \n", ""},
        {std::string(200, 'a'), std::string(160, 'a') + "..."},
        {"测试" + std::string(200, 'b'), "测试" + std::string(158, 'b') + "..."},  // cut on a character
    };
    for (const Case& c : cases) EXPECT_EQ(adaptreport::FirstLine(c.text), c.line) << c.text;
}

// Sends the same four rows through the three structured forms. The model name with <b>& in it
// shows that each form escapes its text: JUnit must give the raw name back once parsed, and HTML
// must hold it only as entities.
TEST(AdaptReport, JsonJUnitAndHtmlCarryEveryRowAndFailure) {
    const MatrixResults results = Fixture();

    Json::Value doc = adaptreport::MatrixJson(results);
    ASSERT_EQ(doc["rows"].size(), 4u);
    const Json::Value& failing = doc["rows"][1];
    EXPECT_EQ(failing["verdict"].asString(), "flaky");
    // Round 2 failed at the install, so one round is left that passed as a whole. The stage counts
    // below agree: install passed once, and start was reached once.
    EXPECT_EQ(failing["roundsPassed"].asInt(), 1);
    EXPECT_FALSE(failing["delivered"].asBool());
    // A delivery state of -1 must not be reported as false, because false means the record is
    // waiting for a re-send.
    EXPECT_TRUE(doc["rows"][2]["delivered"].isNull());
    EXPECT_EQ(failing["stages"]["install"]["passed"].asInt(), 1);
    EXPECT_EQ(failing["stages"]["start"]["reached"].asInt(), 1);
    ASSERT_EQ(failing["stages"]["install"]["failures"].size(), 1u);
    EXPECT_EQ(failing["stages"]["install"]["failures"][0]["round"].asInt(), 2);
    EXPECT_EQ(failing["stages"]["install"]["failures"][0]["firstLine"].asString(),
              "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]");
    EXPECT_EQ(doc["rows"][3]["ended"].asString(), "lost");

    // JUnit: a suite per package, a case per phone and stage (and one for a lost phone's run).
    const std::string xml = adaptreport::JUnitXml(results);
    tinyxml2::XMLDocument junit;
    ASSERT_EQ(junit.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* root = junit.FirstChildElement("testsuites");
    ASSERT_NE(root, nullptr);
    // Three phones with the first package give 3 x 5 = 15 cases, the lost phone with the second
    // package gives 5, and the loss itself adds one case for the run: 21 in all.
    EXPECT_EQ(root->IntAttribute("tests"), 3 * 5 + 5 + 1);
    EXPECT_EQ(root->IntAttribute("failures"), 1);
    EXPECT_EQ(root->IntAttribute("errors"), 1);  // the lost phone's run
    // The elements belong to the parsed document, so the map holds borrowed pointers that are good
    // only while junit lives.
    std::map<std::string, const tinyxml2::XMLElement*> suites;
    for (auto* s = root->FirstChildElement("testsuite"); s; s = s->NextSiblingElement("testsuite"))
        suites[s->Attribute("name")] = s;
    ASSERT_EQ(suites.size(), 2u);
    ASSERT_TRUE(suites.count("com.example.alpha 1.0"));
    const tinyxml2::XMLElement* failure = nullptr;
    for (auto* c = suites["com.example.alpha 1.0"]->FirstChildElement("testcase"); c;
         c = c->NextSiblingElement("testcase"))
        if (auto* f = c->FirstChildElement("failure")) {
            // The name is checked for each failure met, so a failure on another phone or stage
            // would show here as a wrong name, not just as a wrong count.
            failure = f;
            EXPECT_STREQ(c->Attribute("name"), "slot 1 Xiaomi P30 <b>& (Android10): install");
        }
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(Has(failure->Attribute("message"), "round 2: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"));
    // The whole kept output, its escape character written out.
    EXPECT_TRUE(Has(failure->GetText(), "more text\\x1b[31m")) << failure->GetText();
    // The lost phone counts as an error and not as a failure, so that a reader of the suite does
    // not blame the package for it.
    EXPECT_EQ(suites["com.example.beta 1.0"]->IntAttribute("failures"), 0);
    EXPECT_EQ(suites["com.example.beta 1.0"]->IntAttribute("errors"), 1);

    const std::string html = adaptreport::HtmlReport(results, "Matrix");
    EXPECT_TRUE(Has(html, "<!DOCTYPE html>"));
    EXPECT_FALSE(Has(html, "<script")) << "nothing to run";
    // The search is for the bare letters, so a link, a style sheet address or even a namespace
    // address in the page would fail it. The page must be readable from a single file.
    EXPECT_FALSE(Has(html, "http"));  // nothing loaded from elsewhere
    for (const char* model : {"MI 8", "P30 &lt;b&gt;&amp;", "X9", "Mate"})
        EXPECT_TRUE(Has(html, model)) << model;
    EXPECT_FALSE(Has(html, "<b>&"));
    EXPECT_TRUE(Has(html, "class=\"flaky\""));
    EXPECT_TRUE(Has(html, "class=\"infrastructure\""));
    EXPECT_TRUE(Has(html, "class=\"pass\""));
    EXPECT_TRUE(Has(html, "class=\"incomplete\""));
    EXPECT_TRUE(Has(html, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"));
    // The raw escape character came in with the tool's output of row 1 and must not reach the page
    // as it is.
    EXPECT_FALSE(Has(html, "\x1b"));
}

// ---- reasons, phone problems and line ends ----

namespace {

using adaptreport::Kind;

// Round (1-based) of a stage ended with kind: its cause line and what the tool answered.
void SetRound(MatrixRow& row, int stage, int round, Kind kind, const std::string& cause,
              const std::string& output) {
    // Changes the three parallel vectors of a stage at one index. The round is 1-based as in the
    // reports and must lie within the row's rounds, so round 2 writes to index 1.
    auto& s = row.stages[static_cast<std::size_t>(stage)];
    const auto r = static_cast<std::size_t>(round - 1);
    // Must come before the write to outcomes, which a fresh row does not have yet. Growing to the
    // size of rounds keeps what an earlier call stored, so several rounds of a stage can be set
    // one after another.
    s.outcomes.resize(s.rounds.size());
    // The state comes from the kind by the report's own rule, so a kind such as PhoneOffline
    // becomes a phone problem here and not a failure of the app.
    s.rounds[r] = adaptreport::StateOf(kind);
    s.outcomes[r] = {kind, cause};
    s.outputs[r] = output;
}

// The stages after one that failed in that round were never reached.
void NotReachedAfter(MatrixRow& row, int stage, int round) {
    // Stops short of the uninstall, which therefore keeps its pass: after a crash the app is still
    // installed and gets removed. Fixtures where nothing was installed, or where the phone had
    // gone, set the uninstall to not run themselves.
    for (int s = stage + 1; s < adaptreport::kUninstall; ++s)
        row.stages[static_cast<std::size_t>(s)].rounds[static_cast<std::size_t>(round - 1)] =
            RoundState::NotRun;
}

// Builds the evidence entry that belongs to one failed round. The signature id is what failures
// are grouped by, so notes with different ids must never share a group. The excerpt stays empty
// unless a test fills it.
adaptreport::FailureNote Note(int round, int stage, const std::string& kind, const std::string& cause,
                              const std::string& signature) {
    adaptreport::FailureNote note;
    note.round = round;
    note.stage = stage;
    note.kind = kind;
    note.cause = cause;
    note.signatureId = signature;
    return note;
}

// The first line only reports progress, and the reason stands last. Taking the first line as the
// reason would therefore show "Performing Push Install" to the reader.
const std::string kPushRefusal =
    "Performing Push Install\r\n\tpkg: /data/local/tmp/alpha.apk\r\nFailure "
    "[INSTALL_FAILED_NO_MATCHING_ABIS]\r\n";

// Android 5: every install refused; the model kept only the codes, so the
// reason is cut from the answer.
MatrixRow PushRefusal() {
    MatrixRow row = Row(0, "A33", "com.example.alpha", 2);
    row.brand = "OPPO";
    row.android = "Android5.1";
    for (int round : {1, 2}) {
        SetRound(row, adaptreport::kInstall, round, Kind::InstallRefused, "", kPushRefusal);
        NotReachedAfter(row, adaptreport::kInstall, round);
        // No package got onto the phone, so there was nothing to uninstall. NotReachedAfter leaves
        // this stage alone, so it is set here.
        row.stages[adaptreport::kUninstall].rounds[static_cast<std::size_t>(round - 1)] = RoundState::NotRun;
    }
    // Drops the kinds and causes that SetRound stored but keeps the failed states and the outputs.
    // What remains is a failure without a kind, and the reports have to find its reason in the
    // output.
    row.stages[adaptreport::kInstall].outcomes.clear();
    return row;
}

// The app crashed at its start: am start said only "Starting: Intent", the log said why.
MatrixRow StartCrash() {
    MatrixRow row = Row(1, "X9", "com.example.alpha", 2);
    row.brand = "vivo";
    row.android = "Android7.1.2";
    for (int round : {1, 2}) {
        SetRound(
            row, adaptreport::kStart, round, Kind::JavaCrash,
            "java.lang.NullPointerException: Attempt to invoke virtual method on a null object reference",
            "Starting: Intent { act=android.intent.action.MAIN cmp=com.example.alpha/.MainActivity }\n");
        NotReachedAfter(row, adaptreport::kStart, round);
    }
    // A note for round 1 only, although both rounds crashed. Its short cause differs on purpose of
    // the data from the full cause of the stage, so a report that mixed the two up would show in
    // the comparison.
    row.failures.push_back(
        Note(1, adaptreport::kStart, "java-crash", "java.lang.NullPointerException", "5a5a5a5a5a5a"));
    return row;
}

MatrixRow MissingActivity() {
    // With one round there is no pass to set against the failure, so the verdict is a plain fail.
    // The cause is the last line of the output, after the progress line and an error number that
    // explains nothing to a reader.
    MatrixRow row = Row(2, "R9", "com.example.alpha", 1);
    row.brand = "OPPO";
    row.android = "Android6.0";
    SetRound(row, adaptreport::kStart, 1, Kind::MissingActivity,
             "Error: Activity class {com.example.alpha/.Gone} does not exist.",
             "Starting: Intent { cmp=com.example.alpha/.Gone }\r\nError type 3\r\n"
             "Error: Activity class {com.example.alpha/.Gone} does not exist.\r\n");
    NotReachedAfter(row, adaptreport::kStart, 1);
    return row;
}

// Round 2 of 3 ran into an ANR during the monkey run; rounds 1 and 3 passed.
MatrixRow FlakyMonkey() {
    // The uninstall of round 2 keeps its pass, so two of three rounds are whole and the verdict
    // must read "flaky 2/3".
    MatrixRow row = Row(3, "MI 8", "com.example.alpha", 3);
    SetRound(row, adaptreport::kMonkey, 2, Kind::Anr,
             "ANR in com.example.alpha: Reason: Input dispatching timed out",
             "// NOT RESPONDING: com.example.alpha (pid 4242)\n");
    return row;
}

// Round 1 passed; in round 2 the phone went away during the start, in round 3
// it was offline at the install; then its watchdog called it lost. The
// evidence notes of those rounds look like the app's refusals.
MatrixRow LostAfterRoundOne() {
    // Mixes one good round with two kinds of phone trouble, so the verdict cannot come from
    // counting passes: by the count alone this row would look flaky.
    MatrixRow row = Row(4, "P30", "com.example.alpha", 3);
    row.brand = "HUAWEI";
    row.android = "Android9";
    SetRound(row, adaptreport::kStart, 2, Kind::PhoneLost, "error: device '127.0.0.1:40004' not found",
             "error: device '127.0.0.1:40004' not found\n");
    NotReachedAfter(row, adaptreport::kStart, 2);
    SetRound(row, adaptreport::kInstall, 3, Kind::PhoneOffline, "error: device offline",
             "error: device offline\n");
    NotReachedAfter(row, adaptreport::kInstall, 3);
    // These are indexes, so they mean rounds 2 and 3. An uninstall left as passed would contradict
    // a phone that was gone.
    for (std::size_t r : {1u, 2u}) row.stages[adaptreport::kUninstall].rounds[r] = RoundState::NotRun;
    // Both notes carry kinds that sound like the app's own failures. Whether a note is the phone's
    // problem has to be decided from the outcome of its stage and round in the row, since the note
    // alone would mislead.
    row.failures.push_back(
        Note(2, adaptreport::kStart, "start-failure", "process not running", "c0c0c0c0c0c0"));
    row.failures.push_back(
        Note(3, adaptreport::kInstall, "install-refusal", "error: device offline", "b0b0b0b0b0b0"));
    row.finished = false;
    row.ended = EndedBy::Lost;
    row.delivered = -1;
    return row;
}

// Looks through the suites in document order and returns the first case with exactly this name, or
// null when there is none. The document must have been parsed and have a testsuites root, and the
// result is good only while the document lives.
const tinyxml2::XMLElement* JUnitCase(const tinyxml2::XMLDocument& doc, const std::string& name) {
    for (auto* s = doc.FirstChildElement("testsuites")->FirstChildElement("testsuite"); s;
         s = s->NextSiblingElement("testsuite"))
        for (auto* c = s->FirstChildElement("testcase"); c; c = c->NextSiblingElement("testcase"))
            if (c->Attribute("name") == name) return c;
    return nullptr;
}

}  // namespace

// Each case is one failing row with a known reason and a known progress line. All four forms must
// show the reason in the place meant for it, and none may show the progress line there, although
// the full output may still contain it.
TEST(AdaptReport, TheReasonShownIsTheCauseLineNotTheToolsFirstLine) {
    struct Case {
        const char* name;
        MatrixRow row;
        int stage;
        std::string kind;  // "" when the model kept only the codes
        std::string cause;
        std::string progress;  // what the phone printed first, never the reason
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"push install refused on Android 5", PushRefusal(), adaptreport::kInstall, "",
         "Failure [INSTALL_FAILED_NO_MATCHING_ABIS]", "Performing Push Install", "fail"},
        {"crash at the start", StartCrash(), adaptreport::kStart, "java-crash",
         "java.lang.NullPointerException: Attempt to invoke virtual method on a null object reference",
         "Starting: Intent", "fail"},
        {"missing activity on Android 6", MissingActivity(), adaptreport::kStart, "missing-activity",
         "Error: Activity class {com.example.alpha/.Gone} does not exist.", "Starting: Intent", "fail"},
        {"ANR in one round of three", FlakyMonkey(), adaptreport::kMonkey, "anr",
         "ANR in com.example.alpha: Reason: Input dispatching timed out", "// NOT RESPONDING", "flaky 2/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatrixResults results;
        results.rows.push_back(c.row);
        const std::string stage = adaptreport::StageName(c.stage);

        const std::string text = adaptreport::MatrixText(results);
        // The expected text is put together from optional parts: with a kind it reads "
        // (java-crash): java.lang...", without one just ": Failure [...]". The newline after the
        // cause rules out anything trailing behind it.
        const std::string kindPart = c.kind.empty() ? "" : " (" + c.kind + ")";
        EXPECT_TRUE(Has(text, stage + " failed in round")) << text;
        EXPECT_TRUE(Has(text, kindPart + ": " + c.cause + "\n")) << text;
        // The progress line counts as wrong only right after a colon, which is where the reason
        // stands.
        EXPECT_FALSE(Has(text, ": " + c.progress)) << text;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);  // the header
        std::getline(lines, line);
        // Compares the end of the row with two blanks and the verdict; for "flaky 2/3" that is the
        // last 11 characters. It works because these rows are delivered, so no "kept for re-send"
        // follows the verdict.
        EXPECT_EQ(line.substr(line.size() - c.verdict.size() - 2), "  " + c.verdict) << line;

        const Json::Value doc = adaptreport::MatrixJson(results);
        const Json::Value& failure = doc["rows"][0]["stages"][stage]["failures"][0];
        EXPECT_EQ(failure["cause"].asString(), c.cause);
        EXPECT_EQ(failure["kind"].asString(), c.kind);
        // JSON holds the verdict word without the count: "flaky 2/3" is cut at its blank to
        // "flaky". For "fail" the search finds no blank, and substr then takes the whole word.
        EXPECT_EQ(doc["rows"][0]["verdict"].asString(), c.verdict.substr(0, c.verdict.find(' ')));
        EXPECT_EQ(doc["rows"][0]["phoneProblems"].size(), 0u);

        tinyxml2::XMLDocument junit;
        ASSERT_EQ(junit.Parse(adaptreport::JUnitXml(results).c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* tc =
            JUnitCase(junit, "slot " + std::to_string(c.row.slot) + " " + c.row.brand + " " + c.row.model +
                                 " (" + c.row.android + "): " + stage);
        ASSERT_NE(tc, nullptr);
        ASSERT_NE(tc->FirstChildElement("failure"), nullptr);
        const std::string message = tc->FirstChildElement("failure")->Attribute("message");
        // The message may open with the rounds and the kind, but it must end with the cause, so
        // the comparison is made from the end.
        EXPECT_EQ(message.substr(message.size() - c.cause.size()), c.cause) << message;
        EXPECT_FALSE(Has(message, c.progress)) << message;

        const std::string html = adaptreport::HtmlReport(results, "Matrix");
        // The cause is escaped with the page's own function before the search, because causes may
        // contain characters that HTML writes differently. The closing tag pins it to the end of
        // its paragraph.
        EXPECT_TRUE(Has(html, adaptreport::HtmlText(c.cause) + "</p>")) << c.cause;
        if (!c.kind.empty()) {
            EXPECT_TRUE(Has(html, "<b>" + c.kind + "</b>"));
        }
        EXPECT_TRUE(Has(html, "<td>" + c.verdict + "</td>"));
    }
}

// Puts a crashed app and a lost phone side by side and follows the border between them through
// every form: each form has a place for the phone's trouble, and the phone's rounds must appear
// there and not among the app's failures.
TEST(AdaptReport, PhoneProblemsStandApartAndAreNeverGroupedAsTheAppsSignatures) {
    MatrixResults results;
    results.rows = {StartCrash(), LostAfterRoundOne()};
    const MatrixRow& lost = results.rows[1];
    EXPECT_EQ(adaptreport::VerdictOf(lost), adaptreport::Verdict::Infra);
    EXPECT_FALSE(adaptreport::IsPhoneProblem(results.rows[0], results.rows[0].failures[0]));
    // These are the two notes with app-like kinds. Given the row, both must be recognised as the
    // phone's.
    for (const auto& note : lost.failures) EXPECT_TRUE(adaptreport::IsPhoneProblem(lost, note)) << note.kind;

    const auto groups = adaptreport::GroupBySignature(results);
    // Three notes go in and one group comes out, since the two notes of the lost phone are left
    // out before the grouping.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, "5a5a5a5a5a5a");
    EXPECT_EQ(groups[0].Phones(), 1u);

    const std::string text = adaptreport::MatrixText(results);
    const std::size_t problemsAt = text.find("\nPhone problems");
    const std::size_t signaturesAt = text.find("\nFailures by signature:");
    ASSERT_NE(problemsAt, std::string::npos) << text;
    ASSERT_NE(signaturesAt, std::string::npos) << text;
    // The text is cut at the two headings, which relies on their order: failures first, then phone
    // problems, then signatures. The newline in front of each heading keeps a mention inside a
    // line from being taken for it.
    const std::string failures = text.substr(0, problemsAt);
    const std::string problems = text.substr(problemsAt, signaturesAt - problemsAt);
    const std::string signatures = text.substr(signaturesAt);
    EXPECT_TRUE(Has(failures, "vivo X9")) << text;
    // The part before the first heading still includes the matrix table, where the lost phone
    // rightly has its row. The search therefore begins at "Failures:".
    EXPECT_FALSE(Has(failures.substr(failures.find("Failures:")), "P30")) << text;
    EXPECT_TRUE(Has(problems, "start in round 2: phone-lost: error: device '127.0.0.1:40004' not found\n"))
        << text;
    EXPECT_TRUE(Has(problems, "install in round 3: phone-offline: error: device offline\n")) << text;
    EXPECT_TRUE(Has(problems, "phone lost: no round started for 8 minutes")) << text;
    for (const char* own : {"install-refusal", "process not running", "b0b0b0b0b0b0", "c0c0c0c0c0c0"})
        EXPECT_FALSE(Has(signatures, own)) << own;

    const Json::Value doc = adaptreport::MatrixJson(results);
    ASSERT_EQ(doc["signatures"].size(), 1u);
    EXPECT_EQ(doc["signatures"][0]["signature"].asString(), "5a5a5a5a5a5a");
    const Json::Value& row = doc["rows"][1];
    EXPECT_EQ(row["verdict"].asString(), "infrastructure");
    // The offline round does not vanish from the stage: it leaves the list of failures and is
    // counted under "infra" instead.
    EXPECT_EQ(row["stages"]["install"]["failures"].size(), 0u);
    EXPECT_EQ(row["stages"]["install"]["infra"].asInt(), 1);
    const Json::Value& list = row["phoneProblems"];
    // Three entries in order: the start of round 2, the install of round 3, and the loss of the
    // phone. The last belongs to the run as a whole, so its stage is "run" and its round is null.
    ASSERT_EQ(list.size(), 3u) << list;
    EXPECT_EQ(list[0]["stage"].asString(), "start");
    EXPECT_EQ(list[0]["round"].asInt(), 2);
    EXPECT_EQ(list[0]["cause"].asString(), "error: device '127.0.0.1:40004' not found");
    EXPECT_EQ(list[1]["stage"].asString(), "install");
    EXPECT_EQ(list[1]["kind"].asString(), "phone-offline");
    EXPECT_EQ(list[2]["stage"].asString(), "run");
    EXPECT_TRUE(list[2]["round"].isNull());
    for (const Json::Value& e : row["evidence"]) EXPECT_TRUE(e["phoneProblem"].asBool()) << e;
    EXPECT_FALSE(doc["rows"][0]["evidence"][0]["phoneProblem"].asBool());

    // JUnit: the phone's stages and its run are errors, the app's crash the one failure.
    tinyxml2::XMLDocument junit;
    ASSERT_EQ(junit.Parse(adaptreport::JUnitXml(results).c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = junit.FirstChildElement("testsuites");
    // Counts are per case and not per round: the app crashed in two rounds of one stage, which
    // makes one failure. The lost phone has errors in its install, its start and its run, which
    // makes three.
    EXPECT_EQ(root->IntAttribute("failures"), 1);
    EXPECT_EQ(root->IntAttribute("errors"), 3);
    for (const char* stage : {"install", "start", "run"}) {
        const tinyxml2::XMLElement* tc =
            JUnitCase(junit, std::string("slot 4 HUAWEI P30 (Android9): ") + stage);
        ASSERT_NE(tc, nullptr) << stage;
        EXPECT_EQ(tc->FirstChildElement("failure"), nullptr) << stage;
        ASSERT_NE(tc->FirstChildElement("error"), nullptr) << stage;
    }
    EXPECT_TRUE(Has(JUnitCase(junit, "slot 4 HUAWEI P30 (Android9): install")
                        ->FirstChildElement("error")
                        ->Attribute("message"),
                    "round 3 (phone-offline): error: device offline"));

    const std::string html = adaptreport::HtmlReport(results, "Matrix");
    const std::size_t sigAt = html.find("id=\"signatures\"");
    const std::size_t phoneAt = html.find("id=\"phone-problems\"");
    ASSERT_NE(sigAt, std::string::npos);
    ASSERT_NE(phoneAt, std::string::npos);
    // The section ends where the next heading begins. The search starts one past the section's own
    // id, and if no heading follows, the cut simply runs to the end of the page.
    const std::string sigSection = html.substr(sigAt, html.find("<h2", sigAt + 1) - sigAt);
    EXPECT_TRUE(Has(sigSection, "5a5a5a5a5a5a"));
    EXPECT_FALSE(Has(sigSection, "P30")) << sigSection;
    // Taken to the end of the page, so the check below also requires that nothing after this
    // section mentions the crashed phone.
    const std::string phoneSection = html.substr(phoneAt);
    for (const char* part : {"HUAWEI P30", "error: device offline", "c0c0c0c0c0c0", "no round started"})
        EXPECT_TRUE(Has(phoneSection, part)) << part;
    EXPECT_FALSE(Has(phoneSection, "vivo X9"));
    EXPECT_TRUE(Has(html, "class=\"infrastructure\""));
}

// The answer is yes only if there is a phone problem and no other row gives reason for doubt. A
// failed or flaky app decides the run whatever happened to the phones, a row cut short proves
// nothing, and a run without rows or with only passes has nothing to repeat.
TEST(AdaptReport, OnlyPhoneProblemsAreARunToRepeat) {
    MatrixRow stopped = Row(5, "Mate", "com.example.alpha", 2);
    for (auto& s : stopped.stages) s.rounds[1] = RoundState::NotRun;
    stopped.finished = false;
    stopped.ended = EndedBy::Stopped;
    const MatrixRow pass = Row(6, "MI 9", "com.example.alpha", 2);
    struct Case {
        const char* name;
        std::vector<MatrixRow> rows;
        bool onlyPhones;
    };
    const std::vector<Case> cases = {
        {"nothing ran", {}, false},
        {"every row passed", {pass}, false},
        {"a lost phone beside passes", {pass, LostAfterRoundOne()}, true},
        {"a lost phone alone", {LostAfterRoundOne()}, true},
        {"a lost phone and a crash", {LostAfterRoundOne(), StartCrash()}, false},
        {"a lost phone and a flaky app", {FlakyMonkey(), LostAfterRoundOne()}, false},
        {"a lost phone and a row cut short", {LostAfterRoundOne(), stopped}, false},
    };
    for (const Case& c : cases) {
        MatrixResults results;
        results.rows = c.rows;
        EXPECT_EQ(adaptreport::OnlyPhoneProblems(results), c.onlyPhones) << c.name;
    }
}

TEST(AdaptReport, CarriageReturnsOfOldPhonesAreLineEnds) {
    // CR LF becomes one line end, and a CR standing alone becomes one too. So "a\r\r\nb" gives
    // two: the first CR counts by itself, and the second joins its LF. In "a\n\rb" the order is
    // reversed, the two do not pair, and again two line ends come out.
    const std::vector<std::pair<std::string, std::string>> ends = {
        {"a\r\nb\r\n", "a\nb\n"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"\r", "\n"},
        {"a\n\rb", "a\n\nb"},
    };
    for (const auto& [in, out] : ends) EXPECT_EQ(adaptreport::UnixLineEnds(in), out) << in;

    MatrixResults results;
    results.rows = {PushRefusal(), MissingActivity()};
    results.rows[0].failures.push_back(
        Note(1, adaptreport::kInstall, "install-refusal", "INSTALL_FAILED_NO_MATCHING_ABIS", "0f0f0f0f0f0f"));
    // Ends in a bare CR, the case a plain replacement of CR LF would miss. The page must show it
    // as a normal line end.
    results.rows[0].failures.back().excerpt = "Performing Push Install\r\nFailure [x]\r";
    const std::string html = adaptreport::HtmlReport(results, "Matrix");
    // Looks for the written-out form of a CR. It would appear if control characters were made
    // visible before the line ends were converted, so the order of these two steps matters.
    EXPECT_FALSE(Has(html, "\\x0d"));
    EXPECT_FALSE(Has(html, "\r"));
    EXPECT_TRUE(Has(html,
                    "<pre>Performing Push Install\n\tpkg: /data/local/tmp/alpha.apk\nFailure "
                    "[INSTALL_FAILED_NO_MATCHING_ABIS]\n</pre>"))
        << html;
    EXPECT_TRUE(Has(html, "<pre>Performing Push Install\nFailure [x]\n</pre>")) << html;

    const std::string xml = adaptreport::JUnitXml(results);
    EXPECT_FALSE(Has(xml, "\\x0d"));
    EXPECT_FALSE(Has(xml, "\r"));
    EXPECT_TRUE(Has(xml, "Error type 3\nError: Activity class"));
    const std::string json = adaptreport::MatrixJson(results).toStyledString();
    // JSON never holds a raw CR inside a string but writes it as a backslash and an r, so that
    // pair is what must be absent.
    EXPECT_FALSE(Has(json, "\\r")) << json;
    EXPECT_FALSE(Has(adaptreport::MatrixText(results), "\r"));
}

// ---- the matrix from the workers' codes ----

namespace {

// Rounds and packages are 0-based in the messages, unlike in the reports. The fields are a single
// byte each, so the numbers used here must stay below 256.
ThreadMsg Msg(int slot, int taskRow, int round, int taskKind = 0) {
    ThreadMsg m{};
    m.slot = static_cast<std::uint8_t>(slot);
    m.taskKind = static_cast<std::uint8_t>(taskKind);
    m.taskRow = static_cast<std::uint8_t>(taskRow);
    m.round = static_cast<std::uint8_t>(round);
    return m;
}

// The braces zero the whole structure first, so fields that are not set here hold no stray data.
DEVICE_STRUCT Device(const std::string& serial, const std::string& model) {
    DEVICE_STRUCT d{};
    SetField(d.deviceId, serial);
    SetField(d.brandName, "Xiaomi");
    SetField(d.deviceName, model);
    SetField(d.sysVersion, "Android10");
    return d;
}

}  // namespace

// Feeds the model the way the workers do, one code after another for a slot, package and round,
// and then asks for the finished matrix. The slots get different mishaps, so a code credited to
// the wrong slot or round would show up in the counts.
TEST(OutcomeModel, CodesOfTheRoundsMakeTheMatrix) {
    COutcomeModel rec;
    // Two packages and two rounds are fixed before any code arrives. The matrix is sized from this
    // plan, so a package that no phone started still gets a row with two rounds.
    rec.SetPlan({{"a.apk", "com.a", "1.0"}, {"b.apk", "com.b", "2.0"}}, 2);
    // Wraps the message around a list of codes, with the task kind defaulting to 0. The order
    // within a list is the order in which the model sees the codes.
    auto post = [&rec](int slot, int row, int round, std::vector<int> codes, int kind = 0) {
        for (int code : codes) rec.OnCode(code, Msg(slot, row, round, kind));
    };
    // Slot 0, package 0: round 1 clean, round 2 the start fails.
    post(0, 0, 0, {10, 13, 14, 15, 16, 18, 35, 36, 39, 40, 18, 20, 22, 23});
    post(0, 0, 1, {13, 14, 15, 16, 18, 21, 22, 23, 25, 26, 28, 42, 43, 44, 46, 11});
    // Slot 1, package 0: the install fails in round 1; the companion fails in round 2.
    post(1, 0, 0, {10, 13, 14, 15, 17});
    post(1, 0, 1, {13, 14, 15, 16, 18, 35, 37, 39, 41, 18, 20, 22, 24, 25, 26, 27, 11});
    // Slot 1, package 1 runs into its first round, then the phone is lost.
    post(1, 1, 0, {10, 13, 14, 15, 16});
    rec.OnPhoneEnded(1, EndedBy::Lost);
    // Network tasks are not rows of this matrix.
    post(0, 0, 0, {17}, 1);

    // The codes say that round 2 failed at the start, and this adds what the tool answered. Index
    // 1 is round 2. The text is converted to the ANSI form first, and the cause line read from the
    // matrix below must come back unharmed.
    PackageRounds kept;
    kept.Reset(2);
    kept.runRet[1] = -1;
    kept.runOut[1] = Utf8ToAnsi("Error: Activity class {com.a/.Main} does not exist.\n");
    rec.OnPackageRounds(0, 0, 0, kept);

    // The lost phone still reports where it was, package 1 and round 0, after its end was
    // announced. Slot 2 never sent a code, so it has no position and the call returns false.
    int row = -1, round = -1;
    ASSERT_TRUE(rec.Current(1, row, round));
    EXPECT_EQ(row, 1);
    EXPECT_EQ(round, 0);
    EXPECT_FALSE(rec.Current(2, row, round));

    const MatrixResults results = rec.Results({Device("s0", "MI 8"), Device("s1", "MI 9")}, false);
    // Rows run by phone and then by package, so the index is slot x 2 + package: index 1 is slot 0
    // with the second package, and index 2 is slot 1 with the first.
    ASSERT_EQ(results.rows.size(), 4u);  // every phone with every package, ran or not
    const MatrixRow& a0 = results.rows[0];
    EXPECT_EQ(a0.serial, "s0");
    EXPECT_EQ(a0.package, "com.a");
    EXPECT_EQ(a0.stages[adaptreport::kInstall].Passed(), 2);
    // The failed rounds are listed 1-based, so the message with round 1 turns into a 2 here.
    EXPECT_EQ(a0.stages[adaptreport::kStart].FailedRounds(), std::vector<int>{2});
    EXPECT_EQ(a0.stages[adaptreport::kStart].FirstFailureLine(),
              "Error: Activity class {com.a/.Main} does not exist.");
    EXPECT_EQ(a0.stages[adaptreport::kCompanion].Reached(), 1);
    // The uninstall passed in both rounds although round 2 failed at its start: a failed start
    // skips the stages between, not the cleaning up.
    EXPECT_EQ(a0.stages[adaptreport::kUninstall].Passed(), 2);
    EXPECT_EQ(a0.delivered, 0);
    EXPECT_TRUE(a0.finished);
    // Round 1 passed, round 2 failed: flaky, never a plain pass.
    EXPECT_EQ(adaptreport::VerdictOf(a0), adaptreport::Verdict::Flaky);

    const MatrixRow& b0 = results.rows[1];  // slot 0 never started package 1
    EXPECT_EQ(b0.package, "com.b");
    EXPECT_EQ(b0.rounds, 2);
    // Zero reached rounds is not the same as failed rounds. The row exists because of the plan,
    // and the phone simply never came to it.
    EXPECT_EQ(b0.stages[adaptreport::kInstall].Reached(), 0);

    const MatrixRow& a1 = results.rows[2];
    EXPECT_EQ(a1.stages[adaptreport::kInstall].FailedRounds(), std::vector<int>{1});
    EXPECT_EQ(a1.stages[adaptreport::kStart].Reached(), 1);
    // The companion app is the phone's side, not the app's.
    EXPECT_EQ(a1.stages[adaptreport::kCompanion].FailedRounds(), std::vector<int>{});
    // The argument true brings in failures on the phone's side as well, which the plain call
    // leaves out. The same round 2 is thus hidden in one list and shown in the other.
    EXPECT_EQ(a1.stages[adaptreport::kCompanion].FailedRounds(true), std::vector<int>{2});
    EXPECT_EQ(a1.stages[adaptreport::kMonkey].FailedRounds(), std::vector<int>{2});
    EXPECT_EQ(a1.stages[adaptreport::kUninstall].FailedRounds(), std::vector<int>{2});
    EXPECT_EQ(a1.delivered, 1);
    EXPECT_EQ(a1.ended, EndedBy::Normal);  // it finished before the phone was lost

    const MatrixRow& b1 = results.rows[3];
    EXPECT_EQ(b1.ended, EndedBy::Lost);
    EXPECT_EQ(adaptreport::VerdictOf(b1), adaptreport::Verdict::Infra);

    // Stopped: the rows still going say so; a lost phone stays lost.
    const MatrixResults stopped = rec.Results({Device("s0", "MI 8"), Device("s1", "MI 9")}, true);
    // The same model is asked a second time with the stop flag set, so reading the results must
    // not use them up. Only rows not yet finished take the new reason, including the one that had
    // not started.
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.rows[1].ended, EndedBy::Stopped);
    EXPECT_EQ(stopped.rows[3].ended, EndedBy::Lost);
    EXPECT_EQ(stopped.rows[0].ended, EndedBy::Normal);
}

// ---- the terminal loop ----

TEST(TerminalLoop, TimersFireInDueOrderEventsWakeItAndInterruptEndsIt) {
    // One hundredth of the real waits, so 2000 ms becomes 20 and 5000 becomes 50. The comments
    // beside the timers give the scaled times.
    plat::SetTimeScale(0.01);
    CTerminalLoop loop;
    std::vector<int> fired;
    std::atomic<int> events{0};
    CTerminalLoop::Handlers h;
    h.runEvents = [&] { ++events; };
    h.timer = [&](int id) {
        // Timer 4 is due at 20, 40, 60, 80 and 100 ms and timer 7 at 50, which gives the order 4,
        // 4, 7, 4, 4, 4. The sixth entry ends the periodic timer, so five entries are from timer 4
        // and one is from timer 7. Both timers are killed from inside their own handler, which the
        // loop must allow.
        fired.push_back(id);
        if (id == 7) loop.KillTimer(7);            // a one-shot
        if (fired.size() == 6) loop.KillTimer(4);  // the periodic one, after a few
    };
    loop.SetTimer(4, 2000);   // every 20 ms
    loop.SetTimer(7, 5000);   // once, after 50 ms
    loop.SetTimer(9, 60000);  // killed before it is due
    loop.KillTimer(9);
    // Asks for both the six entries and the disarmed timer, so a kill that had no effect would
    // keep the loop going until its limit and give another result than Done.
    h.done = [&] { return fired.size() >= 6 && !loop.TimerArmed(4); };
    EXPECT_EQ(loop.Run(h, 5000), CTerminalLoop::End::Done);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), 4), 5);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), 7), 1);
    EXPECT_NE(fired.front(), 7) << "the periodic timer is due first";
    EXPECT_NE(fired.back(), 7);

    // A post from another thread wakes the loop well before its 100 ms poll.
    h.timer = nullptr;
    // The count so far is kept because the first part of the test already ran events. Only what
    // comes after it can show that the wake worked.
    const int before = events.load();
    std::atomic<bool> posted{false};
    std::int64_t postedAt = 0, seenAt = 0;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The time is stored before the flag is set, and it is read only after the thread has been
        // joined, so the plain variable is never read while it is being written.
        postedAt = plat::NowRealMs();
        posted = true;
        loop.WakeOwner();
    });
    h.done = [&] {
        // Remembers the first moment at which events had run after the post. The test on zero
        // keeps later rounds of the loop from overwriting it.
        if (posted && events.load() > before + 1 && seenAt == 0) seenAt = plat::NowRealMs();
        return seenAt != 0;
    };
    EXPECT_EQ(loop.Run(h, 5000), CTerminalLoop::End::Done);
    poster.join();
    // The limit lies below the poll interval of 100 ms, so a loop that merely found the event at
    // its next poll would usually be too late.
    EXPECT_LT(seenAt - postedAt, 60);

    // SIGINT: the loop ends with Interrupted; the handler is back to the default after one.
    loop.CatchInterrupt();
    // Never done, so only the signal or the time limit can end this run, and the result tells the
    // two apart. The handler is installed before the thread starts: with the default action still
    // in place, SIGINT would end the test program itself.
    h.done = [] { return false; };
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(getpid(), SIGINT);
    });
    EXPECT_EQ(loop.Run(h, 5000), CTerminalLoop::End::Interrupted);
    interrupter.join();
    EXPECT_TRUE(loop.Interrupted());
    // A null new action makes sigaction a pure query. With the default back in place, a second
    // Ctrl-C ends a program whose orderly stop takes too long.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    // The scale belongs to the process and not to this test, so it has to be put back for the
    // tests that follow.
    plat::SetTimeScale(1.0);
}

// ---- the built command against simulated phones and the reference service ----

namespace {

// The command run from a program folder of its own, as the program runs from its folder.
class AdaptCli : public testsupport::CliProgramTest {
  protected:
    AdaptCli() : CliProgramTest("velmora-adapt", "0.05", 240000) {}
    void SetUp() override {
        CliProgramTest::SetUp();
        // A failed ASSERT in the base only returns from the base's own function. Without this
        // check the set-up would go on with a program folder that may not be there.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(testsupport::WriteRavlinApk(m_prog.string()));
    }
    // The settings of a tester whose login is remembered, with short waits.
    void WriteSettings(const std::string& serviceHost, int testTimes = 1) {
        // The rounds and the folder written here serve later as marks: the command gets other
        // values on its command line, and the tests then check that these two are still in the
        // file.
        WriteFile(m_tmp / "data1" / "start.conf",
                  "[default]\nuserName=tester\nremember=1\npassWord=secret\ntestTimes=" +
                      std::to_string(testTimes) +
                      "\nspaceTime=0\nwaitInstall=6\nrunTime=2\nworkPath=/somewhere/apks\nserviceHost=" +
                      serviceHost + "\n");
    }
    std::string Setting(const std::string& key) const {
        // Finds the key right after a line end, so a key that is merely the tail of another does
        // not match; the first line holds the section name and needs no match. The value starts
        // past the line end, the key and the equals sign: for testTimes that is 1 + 9 + 1 = 11
        // characters on.
        const std::string text = ReadFile(m_tmp / "data1" / "start.conf");
        const std::size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return "<none>";
        const std::size_t from = at + key.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    }
    fs::path Apk(const std::string& dir, const std::string& package) {
        // The file is named after the last part of the package, so com.example.alpha becomes
        // alpha.apk. Without a dot, npos + 1 wraps to 0 and the whole name is used. Two packages
        // with the same last part in one folder would overwrite each other.
        fs::path path = m_tmp / dir / (package.substr(package.rfind('.') + 1) + ".apk");
        fs::create_directories(path.parent_path());
        apkgen::ApkSpec desc;
        desc.packageName = package;
        desc.launchableActivity = package + ".MainActivity";
        desc.versionName = "1.0";
        EXPECT_TRUE(apkgen::WriteApk(path.string(), desc));
        return path;
    }
    // Slot copies of adb the program folder still holds, and processes still
    // running anything of it (copies, scripts).
    std::vector<std::string> LeftTools() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(m_prog / "adbfile")) {
            const std::string name = e.path().filename().string();
            // These names and the scripts belong to the program folder for good. Anything else
            // counts as left behind, so a copy named adb1 would be listed as "adbfile/adb1". A new
            // permanent tool has to be added here, or each test that wants an empty list will
            // fail.
            if (name != "adb" && name != "adb0" && name != "adb00" && name != "aapt" && name != "aapt_1" &&
                e.path().extension() != ".sh")
                left.push_back("adbfile/" + name);
        }
        for (const std::string& process : ProgramProcesses()) left.push_back("process " + process);
        return left;
    }
};

PhoneSpec Phone(const std::string& brand, const std::string& model) {
    return PhoneSpec().Brand(brand).Model(model).InstallMs(300);
}

}  // namespace

TEST_F(AdaptCli, MatrixOfThreePhonesAndTwoApksAgreesWithTheServiceInEveryForm) {
    // The P30 on Android 5 installs by push over a pty: "Performing Push Install" and CR LF first.
    testsupport::PhoneFarm farm(
        {Phone("Xiaomi", "MI 8"),
         Phone("HUAWEI", "P30").Release("5.1").InstallFailure("INSTALL_FAILED_NO_MATCHING_ABIS"),
         Phone("vivo", "X9").CrashAfterSec(2)});
    // The server comes first and then the wait for the phones to be listed. Starting the command
    // earlier could give it a shorter list and so fewer rows.
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(3));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    Apk("folder", "com.example.alpha");
    const fs::path beta = Apk("single", "com.example.beta");
    const fs::path junit = m_tmp / "out" / "matrix.xml";
    const fs::path html = m_tmp / "out" / "matrix.html";
    fs::create_directories(junit.parent_path());

    // One argument is a folder and the other a file, and both must end up in the same run. The two
    // rounds asked for here differ from the one in the settings.
    ToolResult r = Cli({"adapt", (m_tmp / "folder").string(), beta.string(), "--rounds", "2", "--json",
                        "--junit", junit.string(), "--html", html.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;  // stages failed
    Json::Value doc = ParseJson(r.out);
    ASSERT_EQ(doc["rows"].size(), 6u) << r.out;
    EXPECT_FALSE(doc["stopped"].asBool());
    std::map<std::string, Json::Value> byPair;  // "model package"
    for (const Json::Value& row : doc["rows"]) {
        // Model and package together name a row uniquely here, for example "MI 8
        // com.example.alpha". The records of the service are matched with the same key further
        // down.
        byPair[row["model"].asString() + " " + row["package"].asString()] = row;
        EXPECT_EQ(row["rounds"].asInt(), 2);
        // A failed install or a crash does not hold back the record: failing rows are delivered
        // like the clean ones.
        EXPECT_TRUE(row["delivered"].asBool()) << row;
        EXPECT_TRUE(row["finished"].asBool()) << row;
    }
    for (const char* package : {"com.example.alpha", "com.example.beta"}) {
        // A pair missing from the map comes back as a null value, which reads as an empty verdict
        // and zero counts. The comparison then fails with a message instead of crashing.
        const Json::Value& clean = byPair[std::string("MI 8 ") + package];
        EXPECT_EQ(clean["verdict"].asString(), "pass") << clean;
        EXPECT_EQ(clean["brand"].asString(), "Xiaomi");
        for (const char* stage : {"install", "start", "companion", "monkey", "uninstall"})
            EXPECT_EQ(clean["stages"][stage]["passed"].asInt(), 2) << stage;

        const Json::Value& noRoom = byPair[std::string("P30 ") + package];
        EXPECT_EQ(noRoom["verdict"].asString(), "fail");
        EXPECT_EQ(noRoom["stages"]["install"]["failed"].asInt(), 2);
        EXPECT_EQ(noRoom["stages"]["start"]["reached"].asInt(), 0);
        ASSERT_EQ(noRoom["stages"]["install"]["failures"].size(), 2u);
        EXPECT_EQ(noRoom["stages"]["install"]["failures"][1]["round"].asInt(), 2);
        // The reason is the line that says why; the whole answer is kept with plain line ends.
        const Json::Value& refused = noRoom["stages"]["install"]["failures"][0];
        EXPECT_EQ(refused["kind"].asString(), "install-refusal") << noRoom;
        EXPECT_EQ(refused["cause"].asString(), "Failure [INSTALL_FAILED_NO_MATCHING_ABIS]") << noRoom;
        // The first line and the cause are separate fields. The first line stays what the phone
        // printed first, even though that is only progress, and the cause holds the reason.
        EXPECT_EQ(refused["firstLine"].asString(), "Performing Push Install") << noRoom;
        EXPECT_FALSE(Has(refused["output"].asString(), "\r")) << noRoom;

        const Json::Value& crash = byPair[std::string("X9 ") + package];
        EXPECT_EQ(crash["verdict"].asString(), "fail");
        EXPECT_EQ(crash["stages"]["install"]["passed"].asInt(), 2);
        EXPECT_EQ(crash["stages"]["start"]["failed"].asInt(), 2);
        EXPECT_FALSE(crash["stages"]["start"]["failures"][0]["output"].asString().empty()) << crash;
        // The launch line opens the answer of a crashed start too, so a cause beginning with it
        // would mean that the reason was not found.
        EXPECT_EQ(crash["stages"]["start"]["failures"][0]["cause"].asString().rfind("Starting:", 0),
                  std::string::npos)
            << crash;
        // The crashed app was installed, so the uninstall still ran and passed in both rounds.
        EXPECT_EQ(crash["stages"]["uninstall"]["passed"].asInt(), 2);
    }
    // Progress went to standard error, one line per phone.
    EXPECT_TRUE(Has(r.err, "HUAWEI P30 Android5.1")) << r.err;
    EXPECT_TRUE(Has(r.err, "安装:安装失败"));

    // The service stored one record per phone and package, with the matrix's counts.
    const auto records = svc.Results("app_params");
    ASSERT_EQ(records.size(), 6u);
    for (const auto& record : records) {
        const Json::Value& p = record.doc["params"];
        std::string model = p["phoneModel"].asString();
        // The service stores brand and model as one text, so "Xiaomi MI 8" is cut after its first
        // blank to "MI 8". This needs brands without a blank in them.
        model = model.substr(model.find(' ') + 1);
        const Json::Value& row = byPair[model + " " + p["packageName"].asString()];
        // Looking up an unknown pair adds a null row to the map instead of failing, so this check
        // is what notices a record that belongs to no row.
        ASSERT_FALSE(row.isNull()) << p;
        // The service holds the counts as text, which is why the numbers of the matrix are turned
        // into strings before they are compared.
        EXPECT_EQ(p["install"].asString(), std::to_string(row["stages"]["install"]["passed"].asInt())) << p;
        EXPECT_EQ(p["run"].asString(), std::to_string(row["stages"]["start"]["passed"].asInt())) << p;
        EXPECT_EQ(p["unload"].asString(), std::to_string(row["stages"]["uninstall"]["passed"].asInt())) << p;
        EXPECT_EQ(p["test_num"].asString(), "2");
    }

    // JUnit: a suite per package with five cases per phone, the failures with what the phone said.
    tinyxml2::XMLDocument xml;
    ASSERT_EQ(xml.LoadFile(junit.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* suites = xml.FirstChildElement("testsuites");
    ASSERT_NE(suites, nullptr);
    // Two packages on three phones with five stages each make 30 cases. In each package the
    // refused install and the crashed start fail, one case each although both rounds were hit, so
    // there are 2 x 2 = 4 failures.
    EXPECT_EQ(suites->IntAttribute("tests"), 30);
    EXPECT_EQ(suites->IntAttribute("failures"), 4);
    int suiteCount = 0;
    for (auto* s = suites->FirstChildElement("testsuite"); s; s = s->NextSiblingElement("testsuite")) {
        ++suiteCount;
        EXPECT_EQ(s->IntAttribute("tests"), 15);
        EXPECT_EQ(s->IntAttribute("failures"), 2);
    }
    EXPECT_EQ(suiteCount, 2);

    // Both rounds failed for the same reason, so they share one message that lists them together.
    EXPECT_TRUE(
        Has(ReadFile(junit),
            "message=\"failed in rounds 1,2 (install-refusal): Failure [INSTALL_FAILED_NO_MATCHING_ABIS]\""));
    const std::string page = ReadFile(html);
    for (const char* model : {"MI 8", "P30", "X9"}) EXPECT_TRUE(Has(page, model)) << model;
    for (const std::string& serial : farm.Serials()) EXPECT_TRUE(Has(page, serial)) << serial;
    EXPECT_TRUE(Has(r.err, "HTML report: " + html.string()));
    EXPECT_TRUE(Has(page, "Failure [INSTALL_FAILED_NO_MATCHING_ABIS]"));
    EXPECT_FALSE(Has(page, "\\x0d"));

    // The window's rounds and folder are as they were; the links the page scanned are gone.
    EXPECT_EQ(Setting("testTimes"), "1");
    EXPECT_EQ(Setting("workPath"), "/somewhere/apks");
    for (const auto& e : fs::directory_iterator(farm.Dir()))
        EXPECT_NE(e.path().filename().string().rfind("velmora-adapt-", 0), 0u) << e.path();
    EXPECT_EQ(LeftTools(), std::vector<std::string>{});
}

// A phone that goes away mid-run is the phone's problem: listed apart, no
// signature of the app's, and the exit code that asks for a run again.
TEST_F(AdaptCli, PhoneLostMidRunIsInfrastructureWithItsOwnExitCode) {
    testsupport::PhoneFarm farm({Phone("Xiaomi", "MI 8"), Phone("HUAWEI", "P30").DisappearAfterSec(120)});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    // A single package on two phones gives two rows, so the model alone is enough as a key below.
    const fs::path apk = Apk("apks", "com.example.alpha");

    ToolResult r = Cli({"adapt", apk.string(), "--rounds", "2", "--json"});
    EXPECT_EQ(r.exitCode, kExitPhoneProblems) << r.err;
    const Json::Value doc = ParseJson(r.out);
    ASSERT_EQ(doc["rows"].size(), 2u) << r.out;
    std::map<std::string, Json::Value> byModel;
    for (const Json::Value& row : doc["rows"]) byModel[row["model"].asString()] = row;
    // The phone that stayed must come through untouched: the loss of its neighbour may not spoil
    // its verdict.
    EXPECT_EQ(byModel["MI 8"]["verdict"].asString(), "pass") << byModel["MI 8"];
    const Json::Value& lost = byModel["P30"];
    EXPECT_EQ(lost["verdict"].asString(), "infrastructure") << lost;
    EXPECT_FALSE(lost["phoneProblems"].empty()) << lost;
    for (const char* stage : {"install", "start", "companion", "monkey", "uninstall"})
        EXPECT_EQ(lost["stages"][stage]["failures"].size(), 0u) << stage << ": " << lost;
    // No signature may arise from the loss, whatever evidence was gathered while the phone was
    // going away.
    EXPECT_EQ(doc["signatures"].size(), 0u) << doc["signatures"];
}

TEST_F(AdaptCli, RefusesWhatItCannotRunAndNamesWhy) {
    // Real time: the page gives its folder scan 10 s before it calls an inspection hung.
    SetEnv("VELMORA_TIME_SCALE", "1");
    testsupport::PhoneFarm farm({});
    // A service address where nothing answers, so the cases below also show that an unreachable
    // service does not stop the checks of the arguments.
    WriteSettings("127.0.0.1:1");
    const fs::path apk = Apk("apks", "com.example.alpha");
    Apk("other", "com.example.alpha");  // the same file name elsewhere
    fs::create_directories(m_tmp / "empty");
    WriteFile(m_tmp / "notes.txt", "x");
    // The page's own rules for its folder: names in plain ASCII, at most 20 packages.
    fs::create_directories(m_tmp / "accented");
    fs::copy_file(apk, m_tmp / "accented" / "caf\xc3\xa9.apk");
    fs::create_directories(m_tmp / "many");
    // Names run from p10.apk to p30.apk, which makes 21 files, one more than the page takes.
    for (int i = 0; i < 21; ++i) fs::copy_file(apk, m_tmp / "many" / ("p" + std::to_string(10 + i) + ".apk"));
    // An exit code of -1 is only a marker in this table. It stands for wrong usage, where any code
    // above 3 will do, so that it cannot be confused with the codes 1 to 3 the command itself
    // returns.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"adapt"}, 1, "wants APK files or folders"},
        {{"adapt", (m_tmp / "missing.apk").string()}, 1, "not found"},
        {{"adapt", (m_tmp / "notes.txt").string()}, 1, "not an .apk file"},
        {{"adapt", (m_tmp / "empty").string()}, 1, "no .apk file in"},
        {{"adapt", apk.string(), (m_tmp / "other").string()}, 1, "two APKs named alpha.apk"},
        {{"adapt", apk.string(), "--rounds", "11"}, -1, "--rounds"},
        {{"adapt", "--network"}, 1, "needs the service"},
        {{"adapt", "--watch"}, -1, "--network"},
        {{"adapt", (m_tmp / "accented").string()}, 1, "的名称包含中文字符，请修改！"},
        {{"adapt", (m_tmp / "many").string()}, 1, "本地测试包最多为20，请减少目录中的apk包数量"},
        // The service is down: the run would go on, but no phone is attached.
        {{"adapt", apk.string()}, 2, "no phone attached"},
    };
    for (const Case& c : cases) {
        ToolResult r = Cli(c.args, 60000);
        if (c.exitCode == -1)  // wrong usage: the parser's own codes
            EXPECT_GT(r.exitCode, 3) << c.said << "\n" << r.err;
        else
            EXPECT_EQ(r.exitCode, c.exitCode) << c.said << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    }
    // The last case is run once more because its error output has to contain further lines, about
    // the service and about the results being kept, that the table has no room for.
    ToolResult down = Cli({"adapt", apk.string()}, 60000);
    EXPECT_TRUE(Has(down.err, "service 127.0.0.1:1")) << down.err;
    EXPECT_TRUE(Has(down.err, "results are kept")) << down.err;
}

TEST_F(AdaptCli, CtrlCStopsTheRunPrintsWhatRanAndLeavesNoToolBehind) {
    testsupport::PhoneFarm farm({Phone("Xiaomi", "MI 8"), Phone("Xiaomi", "MI 9")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    // Five rounds make the run long enough to be still under way when the signal arrives.
    WriteSettings(svc.HostPort(), 5);
    const fs::path apk = Apk("apks", "com.example.alpha");

    testsupport::Background run =
        testsupport::StartBackground({m_exe.string(), "adapt", apk.string()}, m_tmp.path());
    ASSERT_GT(run.pid, 0);
    // Into the first round's run on both phones.
    auto bothInMonkey = [](const std::string& err) {
        // Both slot marks must have appeared as well as the start of the monkey run, so that each
        // phone has work in hand when the run is interrupted.
        return Has(err, "[0] ") && Has(err, "[1] ") && Has(err, "运行:monkey启动中");
    };
    ASSERT_TRUE(run.WaitForError(bothInMonkey, 120000)) << ReadFile(run.err);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    // 130 is 128 + 2, the usual shell code for a program ended by SIGINT. The command still prints
    // its matrix before it leaves with this code.
    EXPECT_EQ(run.Wait(60000), 130) << ReadFile(run.err);

    const std::string out = ReadFile(run.out);
    EXPECT_TRUE(Has(out, "Stopped by Ctrl-C")) << out;
    EXPECT_TRUE(Has(out, "incomplete (stopped)")) << out;
    EXPECT_TRUE(Has(out, "MI 8")) << out;
    EXPECT_TRUE(Has(out, "MI 9")) << out;
    EXPECT_EQ(LeftTools(), std::vector<std::string>{});
    // Looks by process name too, in addition to the search by program folder that LeftTools makes.
    for (const char* name : {"adb1", "adb1_1", "adb0", "adb00", "aapt"})
        EXPECT_EQ(plat::CountProcessesByName(name), 0) << name;
    EXPECT_EQ(Setting("testTimes"), "5");
}

// Killed in the middle of a round while the service refuses results: the next
// start ends what the run left running, removes its leftovers and delivers
// every record it had kept; the settings never held the run's own values.
TEST_F(AdaptCli, KilledRunIsCleanedUpAndDeliveredByTheNextStart) {
    testsupport::PhoneFarm farm({Phone("Xiaomi", "MI 8"), Phone("Xiaomi", "MI 9")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    // With five rounds for each of two packages there is time to reach the second package and to
    // be killed in the middle of it.
    WriteSettings(svc.HostPort(), 5);
    // The service is up but answers these three kinds of result with 500, so the run has to keep
    // them on disk instead of losing them.
    for (const char* type : {"app_params", "tordex_ravlin_fail", "ravlin_monkey_data"})
        ASSERT_TRUE(svc.AddFault({"/Auto/Service", type, "", "answer", 500, "", 0, 0, 0}));
    Apk("apks", "com.example.alpha");
    Apk("apks", "com.example.beta");

    testsupport::Background run =
        testsupport::StartBackground({m_exe.string(), "adapt", (m_tmp / "apks").string()}, m_tmp.path());
    ASSERT_GT(run.pid, 0);
    // Past the first package's reports (kept on disk), into the second package's monkey run.
    ASSERT_TRUE(run.WaitForError(
        [](const std::string& err) { return Has(err, "测试包:2第1次测试") && Has(err, "monkey启动中"); },
        120000))
        << ReadFile(run.err);
    // SIGKILL cannot be caught, so the run gets no chance to tidy up. Whatever it started or wrote
    // stays for the next start to deal with.
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    run.Wait(10000);
    // Checked before the next start, because a repair made by that start would otherwise hide that
    // the run had written its own values.
    EXPECT_EQ(Setting("testTimes"), "5");
    EXPECT_EQ(Setting("workPath"), "/somewhere/apks");

    // The faults have to go first, or the re-send would be refused as well and keep everything
    // again.
    ASSERT_TRUE(svc.ClearFaults());
    ToolResult resend = Cli({"resend", "--json"});
    EXPECT_EQ(resend.exitCode, 0) << resend.err;
    EXPECT_TRUE(Has(resend.err, "cleaned what a killed run left")) << resend.err;
    EXPECT_EQ(LeftTools(), std::vector<std::string>{});
    // Empty folders show two things at once: what was kept has been delivered and removed, and the
    // half-done work of the killed run is gone too.
    for (const char* folder : {"logfile", "monkeylog", "ravlinlog", "run"})
        EXPECT_TRUE(fs::is_empty(m_prog / folder)) << folder;
    EXPECT_EQ(svc.Results("app_params").size(), 2u);  // the first package on both phones
    // Counts the stored results by type and guid. A record sent again after it had already arrived
    // would give a count of 2, so this guards against double delivery. Heartbeats are left out
    // because they may repeat.
    std::map<std::string, int> stored;
    for (const auto& r : svc.Results()) {
        if (r.type != "heartBeat") ++stored[r.type + " " + r.guid];
    }
    for (const auto& [key, count] : stored) EXPECT_EQ(count, 1) << key;
}

TEST_F(AdaptCli, ResendDeliversWhatARunWithoutTheServiceKept) {
    testsupport::PhoneFarm farm({Phone("Xiaomi", "MI 8"), Phone("OPPO", "R17")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    WriteSettings("127.0.0.1:1");
    const fs::path apk = Apk("apks", "com.example.alpha");

    // A serial that no attached phone has must end the command with code 2 before any test starts,
    // although two other phones are there.
    ToolResult absent = Cli({"adapt", apk.string(), "--serial", "127.0.0.1:1"});
    EXPECT_EQ(absent.exitCode, 2) << absent.err;
    EXPECT_TRUE(Has(absent.err, "phone 127.0.0.1:1 is not attached")) << absent.err;

    // On the first phone only.
    ToolResult run = Cli({"adapt", apk.string(), "--serial", farm.Serial(0)});
    EXPECT_EQ(run.exitCode, 3) << run.err;  // every stage passed; the results could not be delivered
    EXPECT_TRUE(Has(run.out, "pass, kept for re-send")) << run.out;
    EXPECT_TRUE(Has(run.out, "MI 8"));
    EXPECT_FALSE(Has(run.out, "R17")) << run.out;
    EXPECT_TRUE(Has(run.err, "velmora-cli resend"));

    // Still down: everything stays kept.
    ToolResult down = Cli({"resend"});
    // A failed re-send must leave the kept files where they are and return the same code 3 as the
    // run that kept them.
    EXPECT_EQ(down.exitCode, 3) << down.err;
    EXPECT_TRUE(Has(down.out, "kept       record  logfile/")) << down.out;
    EXPECT_FALSE(Has(down.out, "delivered"));

    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    // The settings still name the address where nothing answers, so the delivery works only if the
    // option takes precedence over them.
    ToolResult resend = Cli({"resend", "--service", svc.HostPort(), "--json"});
    EXPECT_EQ(resend.exitCode, 0) << resend.err;
    Json::Value doc = ParseJson(resend.out);
    // The package's record, and the reports of it the worker keeps as well.
    ASSERT_GE(doc["delivered"]["records"].size(), 1u) << resend.out;
    EXPECT_EQ(doc["delivered"]["records"][0].asString().rfind("logfile/", 0), 0u);
    EXPECT_GE(doc["delivered"]["zips"].size(), 1u) << resend.out;
    EXPECT_EQ(doc["kept"]["records"].size(), 0u);
    EXPECT_EQ(doc["kept"]["zips"].size(), 0u);
    const auto records = svc.Results("app_params");
    // Exactly one record, although the run and the first re-send had both tried before: failed
    // attempts must not leave a stored copy.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].doc["params"]["phoneModel"].asString(), "Xiaomi MI 8");
    EXPECT_EQ(records[0].doc["params"]["install"].asString(), "1");

    // Going again shows that delivery removed the kept files. Having nothing to send is a success,
    // with code 0.
    ToolResult again = Cli({"resend", "--service", svc.HostPort()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "nothing kept")) << again.out;
}

TEST_F(AdaptCli, NetworkModeRunsTheFetchedTasksOnThePhonesTheyAreMeantFor) {
    testsupport::PhoneFarm farm(
        {Phone("Xiaomi", "MI 8").Imei("861234567890111"), Phone("HUAWEI", "P30").Imei("861234567890222")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    std::map<std::string, std::int64_t> taskOf;  // package -> task id
    // Each task names one phone by its IMEI, and the two IMEIs match the two phones of the farm,
    // so each phone has exactly one task that is meant for it.
    for (const auto& [package, imei] :
         {std::pair<std::string, std::string>{"com.example.alpha", "861234567890111"},
          {"com.example.beta", "861234567890222"}}) {
        testsupport::TaskOffer offer;
        // Above the downloader's 10,000-byte floor.
        offer.apk = (m_tmp / "offers" / (package + ".apk")).string();
        apkgen::ApkSpec desc;
        desc.packageName = package;
        desc.launchableActivity = package + ".MainActivity";
        desc.paddingBytes = 20000;
        fs::create_directories(m_tmp / "offers");
        ASSERT_TRUE(apkgen::WriteApk(offer.apk, desc));
        offer.rounds = 2;
        // One day ahead, in seconds, so the task cannot run out while the test is going.
        offer.endTime = testsupport::ServiceFixture::TimeFromNow(86400);
        offer.imei = imei;
        taskOf[package] = svc.AddTask(offer);
        ASSERT_GT(taskOf[package], 0);
    }
    // Two more the program must drop, each for its own reason, and say so.
    std::vector<std::int64_t> dropped;
    for (const auto& [small, title] : {std::pair<bool, std::string>{true, "tiny"}, {false, "forged"}}) {
        testsupport::TaskOffer offer;
        offer.apk = (m_tmp / "offers" / (title + ".apk")).string();
        apkgen::ApkSpec desc;
        desc.packageName = "com.example." + title;
        desc.launchableActivity = desc.packageName + ".MainActivity";
        // The first offer has no padding and is to be refused for its size. The second is large
        // enough to be downloaded and must then be dropped because its SHA-1 does not match. Both
        // name the first phone, so the IMEI is not what gets them dropped.
        desc.paddingBytes = small ? 0 : 20000;
        ASSERT_TRUE(apkgen::WriteApk(offer.apk, desc));
        if (!small) offer.sha1 = std::string(40, '0');
        offer.title = title;
        offer.endTime = testsupport::ServiceFixture::TimeFromNow(86400);
        offer.imei = "861234567890111";
        dropped.push_back(svc.AddTask(offer));
        ASSERT_GT(dropped.back(), 0);
    }
    // Local APKs and the network mode do not mix.
    EXPECT_EQ(Cli({"adapt", "--network", (m_tmp / "offers").string()}).exitCode, 1);

    ToolResult r = Cli({"adapt", "--network", "--json"});
    // The two dropped tasks are reported but do not spoil the exit code, since the tasks that did
    // run passed.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json::Value doc = ParseJson(r.out);
    // Four tasks were assigned, two good and two bad, and only the good ones were queued.
    EXPECT_EQ(doc["network"]["assigned"].asInt(), 4) << r.out;
    EXPECT_EQ(doc["network"]["queued"].asInt(), 2);
    std::map<std::string, std::string> whyDropped;
    for (const Json::Value& d : doc["network"]["dropped"])
        whyDropped[d["title"].asString()] = d["reason"].asString();
    EXPECT_EQ(whyDropped,
              (std::map<std::string, std::string>{{"tiny", "download refused"}, {"forged", "wrong SHA-1"}}));
    EXPECT_NE(r.err.find("task " + std::to_string(dropped[0]) + " (tiny) dropped: download refused"),
              std::string::npos)
        << r.err;
    // Two rows and not four: in this mode a package runs only on the phone its task names, while
    // local APKs run on every phone.
    ASSERT_EQ(doc["rows"].size(), 2u) << r.out << r.err;
    std::map<std::string, std::string> modelOf;
    for (const Json::Value& row : doc["rows"]) {
        modelOf[row["package"].asString()] = row["model"].asString();
        EXPECT_EQ(row["rounds"].asInt(), 2) << row;
        EXPECT_EQ(row["verdict"].asString(), "pass") << row;
        EXPECT_TRUE(row["finished"].asBool()) << row;
    }
    EXPECT_EQ(modelOf["com.example.alpha"], "MI 8");
    EXPECT_EQ(modelOf["com.example.beta"], "P30");
    std::map<std::int64_t, testsupport::DrawRecord> draws;
    for (const testsupport::DrawRecord& d : svc.Draws()) draws[d.taskId] = d;
    EXPECT_EQ(draws[taskOf["com.example.alpha"]].imei, "861234567890111");
    EXPECT_EQ(draws[taskOf["com.example.beta"]].imei, "861234567890222");
    // Each task that was drawn must also have been handed in, or the service would go on waiting
    // for it.
    for (const auto& [id, d] : draws) EXPECT_FALSE(d.submittedAt.empty()) << id;
    // The downloads' inspection result stays in adbfile, as every inspection's does.
    std::vector<std::string> left = LeftTools();
    // Only this kind of file is taken off the list. Slot copies of the tools and running processes
    // still count as left behind.
    std::erase_if(left, [](const std::string& f) { return f.starts_with("adbfile/apkinfo_"); });
    EXPECT_EQ(left, std::vector<std::string>{});
}

namespace {

// Width and height of a file that starts as a PNG does (signature, then IHDR); 0 x 0 otherwise.
std::pair<int, int> PngSize(const std::string& bytes) {
    // 24 bytes are needed: 8 for the signature, 4 for the chunk length, 4 for its type, and 4 each
    // for width and height. The length is tested first, so that the reads further down stay inside
    // the string.
    if (bytes.size() < 24 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // PNG stores its numbers with the highest byte first: 00 00 02 D0 gives 2 x 256 + 208 = 720.
    // The cast to unsigned keeps bytes above 127 from being taken as negative.
    auto be32 = [&bytes](std::size_t at) {
        int v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v * 256 + static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

}  // namespace

// One crash on two phone models of different Android versions, an install
// refusal on a third: two signatures, each failure with its log lines and the
// phone's screen at that moment, in the JSON, the HTML page and JUnit alike.
TEST_F(AdaptCli, CrashOnTwoModelsAndARefusalAreGroupedBySignatureWithEvidence) {
    testsupport::PhoneFarm farm(
        {Phone("Xiaomi", "Redmi Note 5").Release("8.1.0").CrashAfterSec(2),
         Phone("OPPO", "Reno3").Release("10").CrashAfterSec(2),
         Phone("samsung", "SM-G950F").Release("9").InstallFailure("INSTALL_FAILED_OLDER_SDK")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(3));
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    const fs::path apk = Apk("apks", "com.example.shop");
    const fs::path junit = m_tmp / "out" / "matrix.xml";
    const fs::path html = m_tmp / "out" / "matrix.html";
    fs::create_directories(junit.parent_path());

    ToolResult r = Cli({"adapt", apk.string(), "--rounds", "1", "--json", "--junit", junit.string(), "--html",
                        html.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const Json::Value doc = ParseJson(r.out);
    ASSERT_EQ(doc["rows"].size(), 3u) << r.out;

    // Two signatures: the crash on both models, the refusal on its own.
    const Json::Value& signatures = doc["signatures"];
    // Three failing phones, but two signatures: the crash must get the same id on both models
    // despite their different Android versions, and the refusal must get another.
    ASSERT_EQ(signatures.size(), 2u) << signatures;
    std::map<std::string, Json::Value> byKind;
    for (const Json::Value& s : signatures) byKind[s["kind"].asString()] = s;
    const Json::Value& crash = byKind["java-crash"];
    const Json::Value& refusal = byKind["install-refusal"];
    ASSERT_FALSE(crash.isNull()) << signatures;
    ASSERT_FALSE(refusal.isNull()) << signatures;
    EXPECT_NE(crash["signature"].asString(), refusal["signature"].asString());
    EXPECT_EQ(crash["signature"].asString().size(), 12u);
    // Counts phones and not occurrences. With one round the two are equal, and the set of models
    // below shows that the two entries come from different phones.
    EXPECT_EQ(crash["phones"].asInt(), 2);
    std::set<std::string> crashModels;
    for (const Json::Value& o : crash["occurrences"]) {
        crashModels.insert(o["model"].asString());
        EXPECT_EQ(o["stage"].asString(), "start") << o;
        EXPECT_EQ(o["round"].asInt(), 1);
    }
    EXPECT_EQ(crashModels, (std::set<std::string>{"Redmi Note 5", "Reno3"}));
    // Versions in the order the phones were listed.
    const std::string summary = crash["summary"].asString();
    // Both orders of the versions are accepted, because the order in which the phones get listed
    // is not fixed.
    EXPECT_TRUE(summary == "same crash on 2 of 3 phones, Android 8.1.0, 10" ||
                summary == "same crash on 2 of 3 phones, Android 10, 8.1.0")
        << summary;
    // The app's own frames only.
    ASSERT_FALSE(crash["frames"].empty()) << crash;
    for (const Json::Value& frame : crash["frames"])
        EXPECT_EQ(frame.asString().rfind("com.example.shop.", 0), 0u) << frame;
    // The signature holds the bare code, without the "Failure [...]" around it that the matrix
    // shows as the cause.
    EXPECT_EQ(refusal["cause"].asString(), "INSTALL_FAILED_OLDER_SDK");
    EXPECT_EQ(refusal["phones"].asInt(), 1);
    EXPECT_EQ(refusal["occurrences"][0]["model"].asString(), "SM-G950F");

    // Each failure: its excerpt and a real PNG of the phone's screen, kept under the program folder.
    const std::map<std::string, std::pair<int, int>> screenOf = {
        {"Redmi Note 5", {720, 1280}}, {"Reno3", {1080, 2340}}, {"SM-G950F", {1080, 2340}}};
    std::map<std::string, std::string> shots;  // model -> PNG path
    for (const Json::Value& row : doc["rows"]) {
        const std::string model = row["model"].asString();
        // One round with one failed stage gives one piece of evidence for each phone. The check
        // also guards the access to the first entry.
        ASSERT_EQ(row["evidence"].size(), 1u) << row;
        const Json::Value& ev = row["evidence"][0];
        const bool refused = model == "SM-G950F";
        // Leads back from the phone's evidence to its group, so the id in the row and the id in
        // the list of signatures must be the same text.
        EXPECT_EQ(ev["signature"].asString(), (refused ? refusal : crash)["signature"].asString()) << ev;
        EXPECT_TRUE(Has(ev["excerpt"].asString(), refused ? "INSTALL_FAILED_OLDER_SDK" : "FATAL EXCEPTION"))
            << ev;
        if (!refused) {
            EXPECT_TRUE(Has(ev["excerpt"].asString(), "java.lang.IllegalStateException")) << ev;
        }
        ASSERT_TRUE(ev["screenshot"].isString()) << model << ": no screenshot\n" << ev;
        const fs::path png = ev["screenshot"].asString();
        // The slash at the end makes this a test for the folder itself, so a neighbour whose name
        // merely begins with "evidence" would not pass.
        EXPECT_EQ(png.string().rfind((m_prog / "evidence").string() + "/", 0), 0u) << png;
        // Reads the size from the file and compares it with the screen expected for this model. A
        // picture taken from the wrong phone would show here for the model with the smaller
        // screen.
        EXPECT_EQ(PngSize(ReadFile(png)), screenOf.at(model)) << model;
        shots[model] = png.string();
    }

    // The page: the grouped section, every excerpt, every screenshot embedded as itself.
    const std::string page = ReadFile(html);
    const std::size_t section = page.find("Failures by signature");
    ASSERT_NE(section, std::string::npos);
    // Both ids are searched for from the section's heading onward, so a mention earlier in the
    // page does not count.
    EXPECT_NE(page.find(crash["signature"].asString(), section), std::string::npos);
    EXPECT_NE(page.find(refusal["signature"].asString(), section), std::string::npos);
    EXPECT_TRUE(Has(page, "same crash on 2 of 3 phones"));
    EXPECT_TRUE(Has(page, "FATAL EXCEPTION"));
    for (const auto& [model, png] : shots)
        EXPECT_TRUE(Has(page, "data:image/png;base64," + adaptreport::Base64(ReadFile(png)))) << model;

    // JUnit: the excerpt in each failure's text, the screenshot as its case's attachment.
    tinyxml2::XMLDocument xml;
    ASSERT_EQ(xml.LoadFile(junit.c_str()), tinyxml2::XML_SUCCESS);
    std::map<std::string, std::string> failureText, attachments;  // model -> text
    for (auto* s = xml.FirstChildElement("testsuites")->FirstChildElement("testsuite"); s;
         s = s->NextSiblingElement("testsuite"))
        for (auto* c = s->FirstChildElement("testcase"); c; c = c->NextSiblingElement("testcase")) {
            const auto* f = c->FirstChildElement("failure");
            // Only failed cases are of interest. The stages that passed and those never reached
            // have no failure element.
            if (f == nullptr) continue;
            const std::string name = c->Attribute("name");
            for (const auto& [model, png] : shots)
                if (Has(name, " " + model + " (")) {
                    // GetText returns null for an element without text, and adding null to a
                    // string is undefined, hence the empty text in its place.
                    failureText[model] += f->GetText() ? f->GetText() : "";
                    if (const auto* out = c->FirstChildElement("system-out"); out && out->GetText())
                        attachments[model] += out->GetText();
                }
        }
    // Goes through the phones and not through the cases, so a phone whose failure is missing from
    // the file gives an empty text and fails here.
    for (const auto& [model, png] : shots) {
        EXPECT_TRUE(
            Has(failureText[model], model == "SM-G950F" ? "INSTALL_FAILED_OLDER_SDK" : "FATAL EXCEPTION"))
            << model << ": " << failureText[model];
        EXPECT_TRUE(Has(attachments[model], "[[ATTACHMENT|" + png + "]]"))
            << model << ": " << attachments[model];
    }
}
