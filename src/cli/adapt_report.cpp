#include "cli/adapt_report.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "cli/adapt_evidence.h"
#include "cli/output.h"

namespace adaptreport {

namespace {

const char* const kStageNames[kStages] = {"install", "start", "companion", "monkey", "uninstall"};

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
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

std::string Pad(const std::string& text, std::size_t width) {
    const std::size_t w = Width(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string PhoneName(const MatrixRow& row) {
    std::string name = row.brand;
    if (!row.model.empty()) name += (name.empty() ? "" : " ") + row.model;
    return name.empty() ? row.serial : name;
}

std::string PackageName(const MatrixRow& row) {
    std::string name = row.package.empty() ? row.apk : row.package;
    if (!row.version.empty()) name += " " + row.version;
    return name;
}

// "P/R"; "-" when no round reached the stage; a "*" when some did not.
std::string Cell(const MatrixRow& row, int stage) {
    const StageResult& s = row.stages[static_cast<std::size_t>(stage)];
    if (s.Reached() == 0) return "-";
    std::string cell = std::to_string(s.Passed()) + "/" + std::to_string(row.rounds);
    if (s.Reached() < row.rounds) cell += "*";
    return cell;
}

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

// Text fit for XML and HTML: no control character but tab and line feed, valid UTF-8.
std::string Clean(const std::string& text) {
    return TerminalSafe(text, true);
}

std::string HtmlEscape(const std::string& raw) {
    return HtmlText(Clean(raw));
}

}  // namespace

const char* StageName(int stage) {
    return stage >= 0 && stage < kStages ? kStageNames[stage] : "";
}

int StageResult::Passed() const {
    return static_cast<int>(std::count(rounds.begin(), rounds.end(), RoundState::Passed));
}

int StageResult::Failed() const {
    return static_cast<int>(std::count(rounds.begin(), rounds.end(), RoundState::Failed));
}

std::vector<int> StageResult::FailedRounds() const {
    std::vector<int> failed;
    for (std::size_t r = 0; r < rounds.size(); ++r)
        if (rounds[r] == RoundState::Failed) failed.push_back(static_cast<int>(r) + 1);
    return failed;
}

std::string StageResult::FirstFailureLine() const {
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        if (rounds[r] != RoundState::Failed || r >= outputs.size()) continue;
        std::string line = FirstLine(outputs[r]);
        if (!line.empty()) return line;
    }
    return "";
}

Verdict VerdictOf(const MatrixRow& row) {
    for (const StageResult& s : row.stages)
        if (s.Failed() > 0) return Verdict::Fail;
    if (row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut) return Verdict::Fail;
    // A round cut short by a failure leaves later stages unreached; only a
    // package the worker finished with every install reached is complete.
    if (!row.finished || row.stages[kInstall].Reached() < row.rounds) return Verdict::Incomplete;
    return Verdict::Pass;
}

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::Incomplete:
            return "incomplete";
    }
    return "";
}

std::string FirstLine(const std::string& text, std::size_t maxChars) {
    std::size_t at = 0;
    std::string line;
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
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars++ == maxChars) return line.substr(0, i) + "...";
    }
    return line;
}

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
            partial = partial || line.back().back() == '*';
        }
        std::string verdict = VerdictText(VerdictOf(row));
        if (row.ended != EndedBy::Normal) verdict += std::string(" (") + EndedWord(row.ended) + ")";
        if (row.delivered == 0) verdict += ", kept for re-send";
        line.push_back(verdict);
        table.push_back(std::move(line));
    }
    std::vector<std::size_t> widths(head.size(), 0);
    for (const auto& line : table)
        for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], Width(line[c]));

    std::ostringstream out;
    for (const auto& line : table) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c)
            text += c + 1 == line.size() ? line[c] : Pad(line[c], widths[c]) + "  ";
        out << text << "\n";
    }
    if (results.rows.empty()) out << "(no phone ran a package)\n";
    if (partial) out << "* some rounds did not reach this stage (an earlier stage of the round failed)\n";

    bool any = false;
    for (const MatrixRow& row : results.rows) {
        const std::string who =
            "slot " + std::to_string(row.slot) + " " + PhoneName(row) + ", " + PackageName(row);
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            if (stage.Failed() == 0) continue;
            if (!any) out << "\nFailures:\n";
            any = true;
            const std::vector<int> failed = stage.FailedRounds();
            out << "  " << who << ": " << StageName(s) << " failed in round"
                << (failed.size() > 1 ? "s " : " ") << JoinRounds(failed);
            const std::string line = stage.FirstFailureLine();
            if (!line.empty()) out << ": " << line;
            out << "\n";
        }
        if (row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut) {
            if (!any) out << "\nFailures:\n";
            any = true;
            out << "  " << who << ": " << EndedText(row.ended) << "\n";
        }
    }
    out << SignatureSectionText(results);
    if (results.stopped) out << "\nStopped by Ctrl-C: the matrix shows the rounds that ran.\n";
    return out.str();
}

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
        r["finished"] = row.finished;
        r["ended"] = row.ended == EndedBy::Normal ? "" : EndedWord(row.ended);
        r["delivered"] = row.delivered < 0 ? Json::Value() : Json::Value(row.delivered == 1);
        Json::Value stages(Json::objectValue);
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            Json::Value st(Json::objectValue);
            st["passed"] = stage.Passed();
            st["failed"] = stage.Failed();
            st["reached"] = stage.Reached();
            Json::Value failures(Json::arrayValue);
            for (int round : stage.FailedRounds()) {
                const auto i = static_cast<std::size_t>(round - 1);
                const std::string output = i < stage.outputs.size() ? stage.outputs[i] : std::string();
                Json::Value f(Json::objectValue);
                f["round"] = round;
                f["firstLine"] = FirstLine(output);
                f["output"] = output;
                failures.append(f);
            }
            st["failures"] = failures;
            stages[StageName(s)] = st;
        }
        r["stages"] = stages;
        Json::Value evidence(Json::arrayValue);
        for (const FailureNote& note : row.failures) evidence.append(FailureJson(note));
        r["evidence"] = evidence;
        Json::Value health(Json::arrayValue);
        for (std::size_t i = 0; i < row.health.size(); ++i)
            health.append(HealthJson(row.health[i], static_cast<int>(i) + 1));
        r["health"] = health;
        rows.append(r);
    }
    doc["rows"] = rows;
    doc["signatures"] = SignaturesJson(results);
    return doc;
}

std::string JUnitXml(const MatrixResults& results) {
    // Suites in the order packages first appear.
    std::vector<std::string> suites;
    for (const MatrixRow& row : results.rows)
        if (std::find(suites.begin(), suites.end(), PackageName(row)) == suites.end())
            suites.push_back(PackageName(row));

    tinyxml2::XMLPrinter printer;
    printer.PushHeader(false, true);
    printer.OpenElement("testsuites");
    printer.PushAttribute("name", "velmora-cli adapt");
    int allTests = 0, allFailures = 0, allSkipped = 0;
    struct Case {
        std::string name, failure, failureText, skipped, systemOut;
    };
    std::vector<std::vector<Case>> cases(suites.size());
    for (const MatrixRow& row : results.rows) {
        const auto suite = static_cast<std::size_t>(
            std::find(suites.begin(), suites.end(), PackageName(row)) - suites.begin());
        const std::string phone =
            "slot " + std::to_string(row.slot) + " " + PhoneName(row) + " (" + row.android + ")";
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            Case c;
            c.name = phone + ": " + StageName(s);
            if (stage.Failed() > 0) {
                const std::vector<int> failed = stage.FailedRounds();
                c.failure =
                    "failed in round" + std::string(failed.size() > 1 ? "s " : " ") + JoinRounds(failed);
                const std::string line = stage.FirstFailureLine();
                if (!line.empty()) c.failure += ": " + line;
                for (int round : failed) {
                    const auto i = static_cast<std::size_t>(round - 1);
                    c.failureText += "round " + std::to_string(round) + ":\n" +
                                     (i < stage.outputs.size() ? stage.outputs[i] : std::string()) + "\n";
                    // The failure's signature and log lines; the screenshot as an attachment.
                    for (const FailureNote& note : row.failures) {
                        if (note.stage != s || note.round != round) continue;
                        c.failureText +=
                            "signature " + note.signatureId + ": " + note.kind + " " + note.cause + "\n";
                        for (const std::string& frame : note.frames) c.failureText += "  at " + frame + "\n";
                        if (!note.excerpt.empty()) c.failureText += note.excerpt + "\n";
                        if (!note.screenshot.empty())
                            c.systemOut += "[[ATTACHMENT|" + note.screenshot + "]]\n";
                    }
                }
            } else if (stage.Passed() < row.rounds) {
                c.skipped = std::to_string(stage.Passed()) + " of " + std::to_string(row.rounds) +
                            " rounds reached " + StageName(s);
            }
            cases[suite].push_back(std::move(c));
        }
        if (row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut) {
            Case c;
            c.name = phone + ": run";
            c.failure = EndedText(row.ended);
            cases[suite].push_back(std::move(c));
        }
    }
    for (const auto& list : cases) {
        allTests += static_cast<int>(list.size());
        for (const Case& c : list) {
            allFailures += !c.failure.empty();
            allSkipped += !c.skipped.empty();
        }
    }
    printer.PushAttribute("tests", allTests);
    printer.PushAttribute("failures", allFailures);
    printer.PushAttribute("skipped", allSkipped);
    printer.PushAttribute("errors", 0);
    for (std::size_t i = 0; i < suites.size(); ++i) {
        int failures = 0, skipped = 0;
        for (const Case& c : cases[i]) {
            failures += !c.failure.empty();
            skipped += !c.skipped.empty();
        }
        printer.OpenElement("testsuite");
        printer.PushAttribute("name", Clean(suites[i]).c_str());
        printer.PushAttribute("tests", static_cast<int>(cases[i].size()));
        printer.PushAttribute("failures", failures);
        printer.PushAttribute("skipped", skipped);
        printer.PushAttribute("errors", 0);
        for (const Case& c : cases[i]) {
            printer.OpenElement("testcase");
            printer.PushAttribute("classname", Clean(suites[i]).c_str());
            printer.PushAttribute("name", Clean(c.name).c_str());
            if (!c.failure.empty()) {
                printer.OpenElement("failure");
                printer.PushAttribute("message", Clean(c.failure).c_str());
                printer.PushText(Clean(c.failureText).c_str());
                printer.CloseElement();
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
    return printer.CStr();
}

std::string HtmlReport(const MatrixResults& results, const std::string& title) {
    std::ostringstream h;
    int pass = 0, fail = 0, incomplete = 0;
    for (const MatrixRow& row : results.rows) {
        switch (VerdictOf(row)) {
            case Verdict::Pass:
                ++pass;
                break;
            case Verdict::Fail:
                ++fail;
                break;
            case Verdict::Incomplete:
                ++incomplete;
                break;
        }
    }
    h << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << HtmlEscape(title)
      << "</title>\n<style>\n"
         "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
         "table{border-collapse:collapse}\n"
         "th,td{border:1px solid #bbb;padding:.3em .6em;text-align:left}\n"
         "th{background:#c9c9c9}\n"
         "td.n{text-align:center;font-family:monospace}\n"
         "tr.pass td{background:#dff5df}\n"
         "tr.fail td{background:#f9d6d5}\n"
         "tr.incomplete td{background:#fbefc9}\n"
         "td.bad{font-weight:bold;color:#a40000}\n"
         "pre{background:#f4f4f4;padding:.5em;white-space:pre-wrap;word-break:break-all}\n"
         "img.shot{max-width:240px;border:1px solid #888}\n"
         "div.sig{border-left:4px solid #a40000;padding-left:.8em;margin-bottom:1.2em}\n"
         "</style>\n</head>\n<body>\n<h1>"
      << HtmlEscape(title) << "</h1>\n<p>" << results.rows.size() << " phone and package pairs: " << pass
      << " pass, " << fail << " fail, " << incomplete << " incomplete."
      << (results.stopped ? " Stopped by Ctrl-C: the matrix shows the rounds that ran." : "") << "</p>\n";
    h << "<table>\n<tr><th>Slot</th><th>Serial</th><th>Brand</th><th>Model</th><th>Android</th><th>Package</"
         "th>";
    for (int s = 0; s < kStages; ++s) h << "<th>" << StageName(s) << "</th>";
    h << "<th>Verdict</th></tr>\n";
    for (const MatrixRow& row : results.rows) {
        const char* verdict = VerdictText(VerdictOf(row));
        h << "<tr class=\"" << verdict << "\"><td class=\"n\">" << row.slot << "</td><td>"
          << HtmlEscape(row.serial) << "</td><td>" << HtmlEscape(row.brand) << "</td><td>"
          << HtmlEscape(row.model) << "</td><td>" << HtmlEscape(row.android) << "</td><td>"
          << HtmlEscape(PackageName(row)) << "</td>";
        for (int s = 0; s < kStages; ++s) {
            const bool bad = row.stages[static_cast<std::size_t>(s)].Failed() > 0;
            h << "<td class=\"n" << (bad ? " bad" : "") << "\">" << HtmlEscape(Cell(row, s)) << "</td>";
        }
        std::string text = verdict;
        if (row.ended != EndedBy::Normal) text += std::string(" (") + EndedWord(row.ended) + ")";
        if (row.delivered == 0) text += ", kept for re-send";
        h << "<td>" << HtmlEscape(text) << "</td></tr>\n";
    }
    h << "</table>\n";

    h << SignatureSectionHtml(results) << HealthSectionHtml(results);
    // Screenshots are embedded up to this much per page, so it stays one file
    // a browser opens quickly; the rest are linked.
    constexpr std::size_t kEmbedLimit = 8u << 20;
    std::size_t embedded = 0;
    bool any = false;
    for (const MatrixRow& row : results.rows) {
        for (int s = 0; s < kStages; ++s) {
            const StageResult& stage = row.stages[static_cast<std::size_t>(s)];
            if (stage.Failed() == 0) continue;
            if (!any) h << "<h2>Failures</h2>\n";
            any = true;
            h << "<h3>Slot " << row.slot << " " << HtmlEscape(PhoneName(row)) << ", "
              << HtmlEscape(PackageName(row)) << ": " << StageName(s) << "</h3>\n";
            for (int round : stage.FailedRounds()) {
                const auto i = static_cast<std::size_t>(round - 1);
                const std::string output = i < stage.outputs.size() ? stage.outputs[i] : std::string();
                h << "<p>Round " << round << "</p>\n<pre>"
                  << (output.empty() ? std::string("(no output kept)") : HtmlEscape(output)) << "</pre>\n";
                for (const FailureNote& note : row.failures)
                    if (note.stage == s && note.round == round)
                        h << FailureEvidenceHtml(note, embedded, kEmbedLimit);
            }
        }
        if (row.ended == EndedBy::Lost || row.ended == EndedBy::TimedOut) {
            if (!any) h << "<h2>Failures</h2>\n";
            any = true;
            h << "<h3>Slot " << row.slot << " " << HtmlEscape(PhoneName(row)) << ", "
              << HtmlEscape(PackageName(row)) << "</h3>\n<p>" << EndedText(row.ended) << "</p>\n";
        }
    }
    h << "</body>\n</html>\n";
    return h.str();
}

}  // namespace adaptreport
