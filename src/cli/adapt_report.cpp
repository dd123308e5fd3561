/*
 * Turns one MatrixResults into four forms: a text table with notes, JSON, JUnit XML and a single
 * HTML page. The four share the helpers at the top, which pick the rounds in a given state, find
 * the cause of each and list what was the phone's trouble, so that they agree on what failed and
 * why. Verdicts come from VerdictOf alone. The functions keep no state between calls and return
 * strings or a JSON value. Rounds are shown from 1 but index the lists from 0, so a number loses
 * one before each lookup.
 */
#include "cli/adapt_report.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "cli/adapt_evidence.h"
#include "cli/output.h"

namespace adaptreport {

namespace {

// The comma goes before every number but the first: 1 and 3 give "1,3", and no rounds give an
// empty string.
std::string JoinRounds(const std::vector<int>& rounds) {
    std::string text;
    for (int r : rounds) {
        if (!text.empty()) text += ",";
        text += std::to_string(r);
    }
    return text;
}

// Display width on a terminal: CJK and other wide characters take two cells.
std::size_t Width(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte of a UTF-8 character tells its length, and three bytes or more count as
        // wide: "测试" is six bytes and four cells, "é" two bytes and one cell. A character cut off
        // at the end only moves i past the size, which ends the loop.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

std::string Pad(const std::string& text, std::size_t width) {
    const std::size_t w = Width(text);
    // The test also protects the subtraction, which is unsigned and would wrap for a text wider
    // than the column. Such a text is returned whole, not cut.
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string PhoneName(const MatrixRow& row) {
    std::string name = row.brand;
    if (!row.model.empty()) name += (name.empty() ? "" : " ") + row.model;
    // The serial stands in only when both brand and model are empty.
    return name.empty() ? row.serial : name;
}

// Besides being shown, this name is the key by which JUnitXml groups rows into suites, so two rows
// with the same name and version share a suite.
std::string PackageName(const MatrixRow& row) {
    std::string name = row.package.empty() ? row.apk : row.package;
    if (!row.version.empty()) name += " " + row.version;
    return name;
}

// "P/R"; "-" when no round reached the stage; a "*" when some did not.
std::string Cell(const MatrixRow& row, int stage) {
    const StageResult& s = row.stages[static_cast<std::size_t>(stage)];
    if (s.Reached() == 0) return "-";
    // The total is the row's rounds, not those that reached the stage: 3 rounds, of which 2
    // reached it and 1 passed, give "1/3*". MatrixText looks for the star as the last character.
    std::string cell = std::to_string(s.Passed()) + "/" + std::to_string(row.rounds);
    if (s.Reached() < row.rounds) cell += "*";
    return cell;
}

// The full sentence, used as the cause of a phone problem and as the JUnit error. The minutes are
// plain text here, so they must be kept in step with the limits of the run by hand.
const char* EndedText(EndedBy ended) {
    switch (ended) {
        case EndedBy::Lost:
            return "phone lost: no round started for 8 minutes";
        case EndedBy::TimedOut:
            return "run ended: no progress on any phone for 10 minutes";
        case EndedBy::Stopped:
            return "stopped";
        case EndedBy::Normal:
            break;
    }
    return "";
}

// The short form for the verdict cell and the JSON value.
const char* EndedWord(EndedBy ended) {
    switch (ended) {
        case EndedBy::Lost:
            return "lost";
        case EndedBy::TimedOut:
            return "timed out";
        case EndedBy::Stopped:
            return "stopped";
        case EndedBy::Normal:
            break;
    }
    return "";
}

// Text fit for XML and HTML: line ends as LF, no other control character but
// tab, valid UTF-8.
std::string Clean(const std::string& text) {
    // Line ends are unified first, so that a lone CR has become a line end before control
    // characters are dealt with.
    return TerminalSafe(UnixLineEnds(text), true);
}

std::string HtmlEscape(const std::string& raw) {
    // Cleaning comes before escaping, so the markup characters are escaped in the text as it will
    // be shown.
    return HtmlText(Clean(raw));
}

// Round r (0-based) of a stage: its kind, and the line that says why, from
// the model or, when it kept none, cut from what the tool answered.
const char* KindOf(const StageResult& stage, std::size_t r) {
    // A stage may have fewer outcomes than rounds, or none; a round without one has an empty kind,
    // which callers leave out of their text.
    return r < stage.outcomes.size() ? KindName(stage.outcomes[r].kind) : "";
}

std::string CauseOf(const StageResult& stage, std::size_t r) {
    std::string cause = r < stage.outcomes.size() ? stage.outcomes[r].cause : std::string();
    // The raw output is searched only when the outcome names no cause, so a cause set by the model
    // wins.
    if (cause.empty() && r < stage.outputs.size()) cause = CauseLine(stage.outputs[r]);
    return UnixLineEnds(cause);
}

std::string OutputOf(const StageResult& stage, std::size_t r) {
    return r < stage.outputs.size() ? UnixLineEnds(stage.outputs[r]) : std::string();
}

// 1-based numbers of the rounds in that state.
std::vector<int> RoundsIn(const StageResult& stage, RoundState state) {
    // The numbers come out ascending, and each must lose one again before it indexes a list.
    std::vector<int> rounds;
    for (std::size_t r = 0; r < stage.rounds.size(); ++r)
        if (stage.rounds[r] == state) rounds.push_back(static_cast<int>(r) + 1);
    return rounds;
}

// "round 2" or "rounds 1,3".
std::string RoundsText(const std::vector<int>& rounds) {
    return std::string(rounds.size() > 1 ? "rounds " : "round ") + JoinRounds(rounds);
}

// The first of those rounds that has a cause: " (kind): cause", or "" when none has one.
std::string FirstReason(const StageResult& stage, const std::vector<int>& rounds) {
    for (int round : rounds) {
        const auto r = static_cast<std::size_t>(round - 1);
        const std::string cause = CauseOf(stage, r);
        // A round without a cause is passed over: for rounds 1 and 3, where only 3 has one, the
        // reason of 3 is given. The text does not say which round it came from.
        if (cause.empty()) continue;
        const std::string kind = KindOf(stage, r);
        return (kind.empty() ? std::string() : " (" + kind + ")") + ": " + cause;
    }
    return "";
}

// A stop by the user is left out, as it says nothing about the phone.
bool EndedByPhone(const MatrixRow& row) {
    return row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut;
}

// What went wrong on the phone rather than in the app: the rounds a stage
// ended as infrastructure, and the row's end when the phone was lost or the
// run timed out (stage -1, round 0).
struct PhoneProblem {
    int stage = -1;
    int round = 0;
    std::string kind, cause, output;
};

// Problems are ordered by round, then by stage, with the end of the run last; HtmlReport sets its
// headings by this order. A stage's list may be shorter than the row's rounds, hence the check of
// the index.
std::vector<PhoneProblem> PhoneProblems(const MatrixRow& row) {
    std::vector<PhoneProblem> problems;
    for (int r = 0; r < row.rounds; ++r)
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            const auto i = static_cast<std::size_t>(r);
            if (i < stage.rounds.size() && stage.rounds[i] == RoundState::Infra)
                problems.push_back({s, r + 1, KindOf(stage, i), CauseOf(stage, i), OutputOf(stage, i)});
        }
    if (EndedByPhone(row))
        problems.push_back({-1, 0, row.ended == EndedBy::Lost ? KindName(Kind::PhoneLost) : "run-timed-out",
                            EndedText(row.ended), ""});
    return problems;
}

// "install in round 2: phone-offline: error: device offline"
std::string ProblemText(const PhoneProblem& p) {
    // The end of the run belongs to no stage or round, so its cause is the whole text.
    if (p.stage < 0) return p.cause;
    std::string text = std::string(StageName(p.stage)) + " in round " + std::to_string(p.round);
    if (!p.kind.empty()) text += ": " + p.kind;
    if (!p.cause.empty()) text += ": " + p.cause;
    return text;
}

int RoundsPassed(const MatrixRow& row) {
    int passed = 0;
    // The comparison adds 1 or 0, and RoundOf judges the round as a whole, not one stage of it.
    for (int r = 0; r < row.rounds; ++r) passed += RoundOf(row, r) == RoundState::Passed;
    return passed;
}

// The table's verdict cell: the verdict, how the row ended, whether it waits for re-send.
std::string VerdictCell(const MatrixRow& row) {
    std::string text = VerdictLabel(row);
    if (row.ended != EndedBy::Normal) text += std::string(" (") + EndedWord(row.ended) + ")";
    // Only 0 means kept; a negative value means that nothing is known of the delivery and adds no
    // words.
    if (row.delivered == 0) text += ", kept for re-send";
    return text;
}

}  // namespace

// Turns CRLF and a lone CR into one LF each: "a\r\nb\rc" becomes "a\nb\nc", and "\r\r\n" becomes
// two line ends. The result is never longer than the input, so the reserve is enough.
std::string UnixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return out;
}

std::string VerdictLabel(const MatrixRow& row) {
    const Verdict verdict = VerdictOf(row);
    std::string text = VerdictText(verdict);
    // Only a flaky row needs the count, as in 2/3 for two passed rounds of three; the HTML row
    // class therefore takes VerdictText, not this label.
    if (verdict == Verdict::Flaky)
        text += " " + std::to_string(RoundsPassed(row)) + "/" + std::to_string(row.rounds);
    return text;
}

// True when at least one row is the phone's fault and every other row passed. One failed, flaky or
// incomplete row makes it false, and so does a result with no rows or with passes only.
bool OnlyPhoneProblems(const MatrixResults& results) {
    bool infra = false;
    for (const MatrixRow& row : results.rows) {
        const Verdict verdict = VerdictOf(row);
        if (verdict == Verdict::Infra)
            infra = true;
        else if (verdict != Verdict::Pass)
            return false;
    }
    return infra;
}

std::string FirstLine(const std::string& text, std::size_t maxChars) {
    std::size_t at = 0;
    std::string line;
    // The bound includes the size itself, where find and substr are still valid. An empty text
    // thus gets one pass, and a text of blank lines ends with an empty line.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        line = text.substr(at, end - at);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.back())) line.pop_back();
        std::size_t lead = 0;
        while (lead < line.size() && blank(line[lead])) ++lead;
        line.erase(0, lead);
        if (!line.empty()) break;
        at = end + 1;
    }
    // Cut on a character boundary.
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. With a limit of 3,
    // "测试异常" is cut where its fourth character starts and gives "测试异...", while a text of exactly
    // three characters stays whole.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars++ == maxChars) return line.substr(0, i) + "...";
    }
    return line;
}

// Collects all cells before printing, because the width of a column is known only when every row
// has been seen. The failures, the phone problems and the signatures follow the table.
std::string MatrixText(const MatrixResults& results) {
    const std::vector<std::string> head = {"SLOT",  "PHONE",     "ANDROID", "PACKAGE",   "INSTALL",
                                           "START", "COMPANION", "MONKEY",  "UNINSTALL", "VERDICT"};
    std::vector<std::vector<std::string>> table;
    table.push_back(head);
    bool partial = false;
    for (const MatrixRow& row : results.rows) {
        std::vector<std::string> line = {std::to_string(row.slot), PhoneName(row), row.android,
                                         PackageName(row)};
        for (int s = 0; s < kStages; ++s) {
            line.push_back(Cell(row, s));
            // Looking at the last character needs a cell that is not empty; Cell gives at least
            // "-".
            partial = partial || line.back().back() == '*';
        }
        line.push_back(VerdictCell(row));
        table.push_back(std::move(line));
    }
    // The list is as long as the head, so a row must not have more cells: four names, one cell per
    // stage and the verdict. A new stage needs a new heading.
    std::vector<std::size_t> widths(head.size(), 0);
    for (const auto& line : table)
        for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], Width(line[c]));

    std::ostringstream out;
    for (const auto& line : table) {
        std::string text;
        // The last column is not padded, so lines do not end in spaces.
        for (std::size_t c = 0; c < line.size(); ++c)
            text += c + 1 == line.size() ? line[c] : Pad(line[c], widths[c]) + "  ";
        out << text << "\n";
    }
    if (results.rows.empty()) out << "(no phone ran a package)\n";
    if (partial) out << "* some rounds did not reach this stage (an earlier stage of the round failed)\n";

    auto who = [](const MatrixRow& row) {
        return "slot " + std::to_string(row.slot) + " " + PhoneName(row) + ", " + PackageName(row);
    };
    bool any = false;
    for (const MatrixRow& row : results.rows) {
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            const std::vector<int> failed = RoundsIn(stage, RoundState::Failed);
            if (failed.empty()) continue;
            // The heading waits for the first failure, so a run without one has no empty section.
            // The flag is reset below for the phone problems.
            if (!any) out << "\nFailures:\n";
            any = true;
            out << "  " << who(row) << ": " << StageName(s) << " failed in " << RoundsText(failed)
                << FirstReason(stage, failed) << "\n";
        }
    }
    any = false;
    for (const MatrixRow& row : results.rows) {
        for (const PhoneProblem& p : PhoneProblems(row)) {
            if (!any) out << "\nPhone problems (the phone or adb failed, not the app):\n";
            any = true;
            out << "  " << who(row) << ": " << ProblemText(p) << "\n";
        }
    }
    out << SignatureSectionText(results);
    if (results.stopped) out << "\nStopped by Ctrl-C: the matrix shows the rounds that ran.\n";
    // Causes and names come from tools and phones, so the line ends are unified once more over the
    // whole text.
    return UnixLineEnds(out.str());
}

// Holds the same facts as the other forms but with bare values: the verdict has no count in it,
// since roundsPassed and rounds stand beside it.
Json::Value MatrixJson(const MatrixResults& results) {
    Json::Value doc(Json::objectValue);
    doc["stopped"] = results.stopped;
    Json::Value rows(Json::arrayValue);
    for (const MatrixRow& row : results.rows) {
        Json::Value r(Json::objectValue);
        r["slot"] = row.slot;
        r["serial"] = row.serial;
        r["brand"] = row.brand;
        r["model"] = row.model;
        r["android"] = row.android;
        r["apk"] = row.apk;
        r["package"] = row.package;
        r["version"] = row.version;
        r["rounds"] = row.rounds;
        r["verdict"] = VerdictText(VerdictOf(row));
        r["roundsPassed"] = RoundsPassed(row);
        r["finished"] = row.finished;
        r["ended"] = row.ended == EndedBy::Normal ? "" : EndedWord(row.ended);
        // Three values: null while nothing is known, true when delivered, false when the results
        // were kept.
        r["delivered"] = row.delivered < 0 ? Json::Value() : Json::Value(row.delivered == 1);
        Json::Value stages(Json::objectValue);
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            Json::Value st(Json::objectValue);
            st["passed"] = stage.Passed();
            st["failed"] = stage.Failed();
            st["infra"] = stage.Infra();
            st["reached"] = stage.Reached();
            Json::Value failures(Json::arrayValue);
            // Only the app's failures are listed under a stage; rounds that the phone spoiled are
            // counted in infra and listed under phoneProblems.
            for (int round : RoundsIn(stage, RoundState::Failed)) {
                const auto i = static_cast<std::size_t>(round - 1);
                const std::string output = OutputOf(stage, i);
                Json::Value f(Json::objectValue);
                f["round"] = round;
                f["kind"] = KindOf(stage, i);
                f["cause"] = CauseOf(stage, i);
                f["firstLine"] = FirstLine(output);
                f["output"] = output;
                failures.append(f);
            }
            st["failures"] = failures;
            stages[StageName(s)] = st;
        }
        r["stages"] = stages;
        Json::Value problems(Json::arrayValue);
        for (const PhoneProblem& p : PhoneProblems(row)) {
            Json::Value o(Json::objectValue);
            // The end of the run has stage -1 and round 0, written as "run" and null so that no
            // reader takes them for a real stage or round.
            o["stage"] = p.stage < 0 ? "run" : StageName(p.stage);
            o["round"] = p.round > 0 ? Json::Value(p.round) : Json::Value();
            o["kind"] = p.kind;
            o["cause"] = p.cause;
            o["output"] = p.output;
            problems.append(o);
        }
        r["phoneProblems"] = problems;
        Json::Value evidence(Json::arrayValue);
        for (const FailureNote& note : row.failures) {
            Json::Value e = FailureJson(note);
            e["phoneProblem"] = IsPhoneProblem(row, note);
            evidence.append(e);
        }
        r["evidence"] = evidence;
        Json::Value health(Json::arrayValue);
        // The place in the list is the round, so entry 0 is written as round 1.
        for (std::size_t i = 0; i < row.health.size(); ++i)
            health.append(HealthJson(row.health[i], static_cast<int>(i) + 1));
        r["health"] = health;
        rows.append(r);
    }
    doc["rows"] = rows;
    doc["signatures"] = SignaturesJson(results);
    return doc;
}

// Works in two passes: first it sorts every stage of every row into cases, then it writes them.
// The printer writes straight through, and the totals are attributes of elements opened before
// their cases, so everything must be counted before the first suite is opened.
std::string JUnitXml(const MatrixResults& results) {
    // Suites in the order packages first appear.
    std::vector<std::string> suites;
    for (const MatrixRow& row : results.rows)
        if (std::find(suites.begin(), suites.end(), PackageName(row)) == suites.end())
            suites.push_back(PackageName(row));

    tinyxml2::XMLPrinter printer;
    // No byte order mark, but with the XML declaration.
    printer.PushHeader(false, true);
    printer.OpenElement("testsuites");
    printer.PushAttribute("name", "velmora-cli adapt");
    // A case has a failure (the app's), an error (the phone's) or is skipped.
    struct Case {
        std::string name, failure, error, text, skipped, systemOut;
    };
    // Runs parallel to suites: the same index means the same package.
    std::vector<std::vector<Case>> cases(suites.size());
    for (const MatrixRow& row : results.rows) {
        // The search always finds its suite, since the names were gathered from these same rows.
        const auto suite = static_cast<std::size_t>(
            std::find(suites.begin(), suites.end(), PackageName(row)) - suites.begin());
        const std::string phone =
            "slot " + std::to_string(row.slot) + " " + PhoneName(row) + " (" + row.android + ")";
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            Case c;
            c.name = phone + ": " + StageName(s);
            const std::vector<int> failed = RoundsIn(stage, RoundState::Failed);
            const std::vector<int> infra = RoundsIn(stage, RoundState::Infra);
            // One case covers all rounds of a stage and gets at most one of the three results. A
            // failure of the app outranks a phone problem, and skipped is left for rounds missing
            // without either: 2 passed of 3 gives "2 of 3 rounds reached" and the stage.
            if (!failed.empty())
                c.failure = "failed in " + RoundsText(failed) + FirstReason(stage, failed);
            else if (!infra.empty())
                c.error = "phone problem in " + RoundsText(infra) + FirstReason(stage, infra);
            else if (stage.Passed() < row.rounds)
                c.skipped = std::to_string(stage.Passed()) + " of " + std::to_string(row.rounds) +
                            " rounds reached " + StageName(s);
            // Every round that went wrong, the phone's marked as such beside the app's.
            for (std::size_t r = 0; r < stage.rounds.size() && (!failed.empty() || !infra.empty()); ++r) {
                const RoundState state = stage.rounds[r];
                if (state != RoundState::Failed && state != RoundState::Infra) continue;
                const int round = static_cast<int>(r) + 1;
                c.text +=
                    "round " + std::to_string(round) + (state == RoundState::Infra ? " (phone problem)" : "");
                const std::string kind = KindOf(stage, r);
                if (!kind.empty()) c.text += ", " + kind;
                c.text += ": " + CauseOf(stage, r) + "\n" + OutputOf(stage, r) + "\n";
                // The failure's signature and log lines; the screenshot as an attachment.
                for (const FailureNote& note : row.failures) {
                    // A note belongs here only if both its stage and its 1-based round match.
                    if (note.stage != s || note.round != round) continue;
                    c.text += "signature " + note.signatureId + ": " + note.kind + " " + note.cause + "\n";
                    for (const std::string& frame : note.frames) c.text += "  at " + frame + "\n";
                    if (!note.excerpt.empty()) c.text += note.excerpt + "\n";
                    // The path goes to system-out in the bracketed form that some build servers
                    // read as an attachment.
                    if (!note.screenshot.empty()) c.systemOut += "[[ATTACHMENT|" + note.screenshot + "]]\n";
                }
            }
            cases[suite].push_back(std::move(c));
        }
        // A lost phone or a timeout has no stage of its own, so it gets an additional case;
        // otherwise the row could show nothing but skipped stages.
        if (EndedByPhone(row)) {
            Case c;
            c.name = phone + ": run";
            c.error = EndedText(row.ended);
            cases[suite].push_back(std::move(c));
        }
    }
    struct Counts {
        int tests = 0, failures = 0, errors = 0, skipped = 0;
    };
    // Adds to the counts it is given instead of resetting them, so one counter can run over all
    // suites for the total.
    auto count = [](const std::vector<Case>& list, Counts& n) {
        n.tests += static_cast<int>(list.size());
        for (const Case& c : list) {
            n.failures += !c.failure.empty();
            n.errors += !c.error.empty();
            n.skipped += !c.skipped.empty();
        }
    };
    // Must be called right after an element is opened, while its start tag still takes attributes.
    auto push = [&printer](const Counts& n) {
        printer.PushAttribute("tests", n.tests);
        printer.PushAttribute("failures", n.failures);
        printer.PushAttribute("errors", n.errors);
        printer.PushAttribute("skipped", n.skipped);
    };
    Counts all;
    // The totals go on the outer element, so they are pushed before any suite is opened.
    for (const auto& list : cases) count(list, all);
    push(all);
    for (std::size_t i = 0; i < suites.size(); ++i) {
        Counts n;
        count(cases[i], n);
        printer.OpenElement("testsuite");
        printer.PushAttribute("name", Clean(suites[i]).c_str());
        push(n);
        for (const Case& c : cases[i]) {
            printer.OpenElement("testcase");
            printer.PushAttribute("classname", Clean(suites[i]).c_str());
            printer.PushAttribute("name", Clean(c.name).c_str());
            if (!c.failure.empty() || !c.error.empty()) {
                // The same order of rank as above, repeated for the element and its message.
                printer.OpenElement(c.failure.empty() ? "error" : "failure");
                printer.PushAttribute("message", Clean(c.failure.empty() ? c.error : c.failure).c_str());
                // The printer escapes markup but leaves control characters in, and XML does not
                // allow most of them; Clean has to take them out first.
                if (!c.text.empty()) printer.PushText(Clean(c.text).c_str());
                printer.CloseElement();
                // It is a sibling of the failure or error, so that element is closed before this
                // one is opened.
                if (!c.systemOut.empty()) {
                    printer.OpenElement("system-out");
                    printer.PushText(Clean(c.systemOut).c_str());
                    printer.CloseElement();
                }
            } else if (!c.skipped.empty()) {
                printer.OpenElement("skipped");
                printer.PushAttribute("message", Clean(c.skipped).c_str());
                printer.CloseElement();
            }
            printer.CloseElement();
        }
        printer.CloseElement();
    }
    printer.CloseElement();
    // The buffer belongs to the printer; the return value copies it before the printer is gone.
    return printer.CStr();
}

// Writes the page from top to bottom in one stream: styles, a summary line, the table, signatures
// and health, then the failures and the phone problems in detail. The row classes in the style
// block must be the words VerdictText gives, or rows lose their colour.
std::string HtmlReport(const MatrixResults& results, const std::string& title) {
    std::ostringstream h;
    // One counter per verdict, with the enumerator as index; a sixth verdict would need a larger
    // array and a place in the list below.
    int counts[5] = {};
    for (const MatrixRow& row : results.rows) ++counts[static_cast<int>(VerdictOf(row))];
    h << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << HtmlEscape(title)
      << "</title>\n<style>\n"
         "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
         "table{border-collapse:collapse}\n"
         "th,td{border:1px solid #bbb;padding:.3em .6em;text-align:left}\n"
         "th{background:#c9c9c9}\n"
         "td.n{text-align:center;font-family:monospace}\n"
         "tr.pass td{background:#dff5df}\n"
         "tr.fail td{background:#f9d6d5}\n"
         "tr.flaky td{background:#fbdcc0}\n"
         "tr.infrastructure td{background:#dcdff5}\n"
         "tr.incomplete td{background:#fbefc9}\n"
         "td.bad{font-weight:bold;color:#a40000}\n"
         "td.infra{font-weight:bold;color:#2c3f8f}\n"
         "pre{background:#f4f4f4;padding:.5em;white-space:pre-wrap;word-break:break-all}\n"
         "img.shot{max-width:240px;border:1px solid #888}\n"
         "div.sig{border-left:4px solid #a40000;padding-left:.8em;margin-bottom:1.2em}\n"
         "</style>\n</head>\n<body>\n<h1>"
      << HtmlEscape(title) << "</h1>\n<p>" << results.rows.size() << " phone and package pairs";
    // The first separator is a colon and the later ones commas, as in "4 phone and package pairs:
    // 3 ..., 1 ...".
    const char* sep = ": ";
    for (Verdict v : {Verdict::Pass, Verdict::Fail, Verdict::Flaky, Verdict::Infra, Verdict::Incomplete}) {
        h << sep << counts[static_cast<int>(v)] << " " << VerdictText(v);
        sep = ", ";
    }
    h << "." << (results.stopped ? " Stopped by Ctrl-C: the matrix shows the rounds that ran." : "")
      << "</p>\n";
    h << "<table>\n<tr><th>Slot</th><th>Serial</th><th>Brand</th><th>Model</th><th>Android</th><th>Package</"
         "th>";
    for (int s = 0; s < kStages; ++s) h << "<th>" << StageName(s) << "</th>";
    h << "<th>Verdict</th></tr>\n";
    for (const MatrixRow& row : results.rows) {
        h << "<tr class=\"" << VerdictText(VerdictOf(row)) << "\"><td class=\"n\">" << row.slot << "</td><td>"
          << HtmlEscape(row.serial) << "</td><td>" << HtmlEscape(row.brand) << "</td><td>"
          << HtmlEscape(row.model) << "</td><td>" << HtmlEscape(row.android) << "</td><td>"
          << HtmlEscape(PackageName(row)) << "</td>";
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            // A failure of the app decides the mark even when the phone spoiled other rounds of
            // the same stage.
            const char* mark = stage.Failed() > 0 ? " bad" : stage.Infra() > 0 ? " infra" : "";
            h << "<td class=\"n" << mark << "\">" << HtmlEscape(Cell(row, s)) << "</td>";
        }
        h << "<td>" << HtmlEscape(VerdictCell(row)) << "</td></tr>\n";
    }
    h << "</table>\n";

    h << SignatureSectionHtml(results) << HealthSectionHtml(results);
    // Screenshots are embedded up to this much per page, so it stays one file
    // a browser opens quickly; the rest are linked.
    constexpr std::size_t kEmbedLimit = 8u << 20;
    // Declared outside the lambda, so one total runs through both the failures and the phone
    // problems.
    std::size_t embedded = 0;
    // Writes one round for either section and takes its 1-based number. The end of the run has
    // round 0 and must not be passed in.
    auto round = [&](const MatrixRow& row, int s, int number) {
        const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
        const auto i = static_cast<std::size_t>(number - 1);
        const std::string output = OutputOf(stage, i);
        const std::string kind = KindOf(stage, i);
        h << "<p>Round " << number << ":" << (kind.empty() ? "" : " <b>" + kind + "</b>") << " "
          << HtmlEscape(CauseOf(stage, i)) << "</p>\n<pre>"
          << (output.empty() ? std::string("(no output kept)") : HtmlEscape(output)) << "</pre>\n";
        for (const FailureNote& note : row.failures)
            if (note.stage == s && note.round == number)
                h << FailureEvidenceHtml(note, embedded, kEmbedLimit);
    };
    // An empty stage is the end of the run and leaves out the colon as well.
    auto heading = [&](const MatrixRow& row, const char* stage) {
        h << "<h3>Slot " << row.slot << " " << HtmlEscape(PhoneName(row)) << ", "
          << HtmlEscape(PackageName(row)) << (stage[0] != '\0' ? ": " : "") << stage << "</h3>\n";
    };
    bool any = false;
    for (const MatrixRow& row : results.rows) {
        for (int s = 0; s < kStages; ++s) {
            const std::vector<int> failed =
                RoundsIn(row.stages[static_cast<std::size_t>(s)], RoundState::Failed);
            if (failed.empty()) continue;
            if (!any) h << "<h2 id=\"failures\">Failures</h2>\n";
            any = true;
            heading(row, StageName(s));
            for (int number : failed) round(row, s, number);
        }
    }
    any = false;
    for (const MatrixRow& row : results.rows) {
        const std::vector<PhoneProblem> problems = PhoneProblems(row);
        if (problems.empty()) continue;
        if (!any)
            h << "<h2 id=\"phone-problems\">Phone problems</h2>\n<p>The phone or adb failed, not the "
                 "app.</p>\n";
        any = true;
        // The value -1 already means the end of the run, so -2 equals no stage and the first
        // problem always gets its heading.
        int shown = -2;
        for (const PhoneProblem& p : problems) {
            // A heading is written whenever the stage changes from one problem to the next.
            // Install in rounds 1 and 2 shares one, but with a start problem in round 1 between
            // them install gets a second.
            if (p.stage != shown) heading(row, p.stage < 0 ? "" : StageName(p.stage));
            shown = p.stage;
            if (p.stage < 0)
                h << "<p>" << HtmlEscape(p.cause) << "</p>\n";
            else
                round(row, p.stage, p.round);
        }
    }
    h << "</body>\n</html>\n";
    return h.str();
}

}  // namespace adaptreport
