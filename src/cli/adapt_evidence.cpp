/*
 * Turns the results of an app test matrix over many phones into report evidence as JSON, HTML and
 * plain text. GroupBySignature collects the app's failures from the rows, and the signature
 * sections print those groups with GroupSummary, so the three formats agree on counts and order.
 * The groups point into the MatrixResults they came from, which must outlive them unchanged.
 * Health readings go through SpreadOf, where a negative value means no reading, and end as text
 * and SVG bars.
 */
#include "cli/adapt_evidence.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "cli/output.h"
#include "platform/fs.h"

namespace adaptreport {
namespace {

// A stage number indexes this list, so the order must follow that numbering. StageWord checks the
// number against kStages and not against this list, so the two lengths must agree.
const char* const kStageWords[] = {"install", "start", "companion", "monkey", "uninstall"};

const char* StageWord(int stage) {
    return stage >= 0 && stage < kStages ? kStageWords[stage] : "";
}

std::string PhoneOf(const MatrixRow& row) {
    return row.brand + " " + row.model + " (" + row.android + ")";
}

std::string PackageOf(const MatrixRow& row) {
    return row.package.empty() ? row.apk : row.package;
}

// Percent-encodes bytes, so a space becomes %20. The loop variable is unsigned because
// std::isalnum is undefined for negative values and %02X would print a sign-extended byte with too
// many digits.
std::string FileUrl(const std::string& path) {
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '.' || c == '-' || c == '_') {
            url += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            url += buf;
        }
    }
    return url;
}

// A horizontal bar chart: one bar per label, the value written after it.
std::string BarChart(const std::vector<std::pair<std::string, long>>& bars, const char* unit,
                     const char* colour) {
    // Starting at 1 keeps the division below valid when every value is 0 or -1.
    long top = 1;
    for (const auto& b : bars) top = std::max(top, b.second);
    const int labelW = 260, barW = 300, rowH = 18;
    const int height = static_cast<int>(bars.size()) * rowH + 6;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << labelW + barW + 90 << "\" height=\""
        << height << "\" role=\"img\">";
    int y = 3;
    for (const auto& [label, value] : bars) {
        svg << "<text x=\"0\" y=\"" << y + 13 << "\" font-size=\"12\">" << HtmlFromPhone(label) << "</text>";
        if (value >= 0) {
            // Bars scale to the largest value of this chart: with a top of 2000, a value of 500
            // gets 500 * 300 / 2000 = 75 pixels. Multiplying first keeps the integer division from
            // giving 0, and the minimum of 1 leaves a visible sliver for a value of 0.
            const long w = std::max<long>(1, value * barW / top);
            svg << "<rect x=\"" << labelW << "\" y=\"" << y + 2 << "\" width=\"" << w << "\" height=\""
                << rowH - 5 << "\" fill=\"" << colour << "\"/><text x=\"" << labelW + w + 4 << "\" y=\""
                << y + 13 << "\" font-size=\"12\">" << value << " " << unit << "</text>";
        } else {
            svg << "<text x=\"" << labelW << "\" y=\"" << y + 13
                << "\" font-size=\"12\" fill=\"#777\">not reported</text>";
        }
        y += rowH;
    }
    svg << "</svg>";
    return svg.str();
}

}  // namespace

std::string HtmlText(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string HtmlFromPhone(const std::string& raw) {
    return HtmlText(TerminalSafe(UnixLineEnds(raw), true));
}

std::string Base64(const std::string& bytes) {
    // The length macro counts the terminating NUL that sodium_bin2base64 writes: 3 bytes need 4
    // characters plus 1, so 5. The original variant is the padded alphabet that data URLs expect.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The set counts a slot once, however many rounds or packages failed there: slots 3, 3 and 5 give
// 2.
std::size_t SignatureGroup::Phones() const {
    std::set<int> slots;
    for (const Where& w : where) slots.insert(w.row->slot);
    return slots.size();
}

std::vector<std::string> SignatureGroup::Androids() const {
    std::vector<std::string> versions;
    for (const Where& w : where)
        if (std::find(versions.begin(), versions.end(), w.row->android) == versions.end())
            versions.push_back(w.row->android);
    return versions;
}

// Rounds in a note count from 1 while the vector starts at 0, so round 1 reads rounds[0]. A stage
// or round that matches no recorded outcome returns false, which leaves the note among the app's
// failures.
bool IsPhoneProblem(const MatrixRow& row, const FailureNote& note) {
    if (note.stage < 0 || note.stage >= kStages || note.round < 1) return false;
    const StageResult& stage = row.stages[static_cast<std::size_t>(note.stage)];
    const auto r = static_cast<std::size_t>(note.round - 1);
    return r < stage.rounds.size() && stage.rounds[r] == RoundState::Infra;
}

// Matches notes by signature id alone; kind, cause, message and frames come from the first note
// seen, and later notes only add their place. Each place holds pointers into results, so its rows
// and failures must not be changed while the groups are in use.
std::vector<SignatureGroup> GroupBySignature(const MatrixResults& results) {
    std::vector<SignatureGroup> groups;
    for (const MatrixRow& row : results.rows) {
        for (const FailureNote& note : row.failures) {
            // A lost phone's refusals are no fault of the app to group across models.
            if (IsPhoneProblem(row, note)) continue;
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&note](const SignatureGroup& g) { return g.id == note.signatureId; });
            if (it == groups.end()) {
                SignatureGroup g;
                g.id = note.signatureId;
                g.kind = note.kind;
                g.cause = note.cause;
                g.message = note.message;
                g.frames = note.frames;
                groups.push_back(std::move(g));
                // push_back may have moved the vector's storage, so the old iterator can't be
                // used.
                it = groups.end() - 1;
            }
            it->where.push_back({&row, &note});
        }
    }
    // Ranks by distinct phones, not by occurrences: one failure on each of 2 phones comes before
    // 10 on a single phone. The stable sort keeps ties in order of first occurrence.
    std::stable_sort(groups.begin(), groups.end(), [](const SignatureGroup& a, const SignatureGroup& b) {
        return a.Phones() > b.Phones();
    });
    return groups;
}

std::string GroupSummary(const SignatureGroup& group, std::size_t phones) {
    const std::string what = group.kind == "java-crash" || group.kind == "native-crash" ? "crash"
                             : group.kind == "anr"                                      ? "ANR"
                                                                                        : "failure";
    std::string text = "same " + what + " on " + std::to_string(group.Phones()) + " of " +
                       std::to_string(phones) + " phone" + (phones == 1 ? "" : "s");
    // The device list keeps "Android" before the release.
    std::vector<std::string> androids = group.Androids();
    // Only a prefix at position 0 is cut, since the text adds the word itself: Android10 becomes
    // 10, and a plain 10 stays.
    for (std::string& a : androids)
        if (a.rfind("Android", 0) == 0) a = a.substr(7);
    if (androids.size() == 1) {
        text += ", all Android " + androids.front();
    } else {
        text += ", Android ";
        for (std::size_t i = 0; i < androids.size(); ++i) text += (i ? ", " : "") + androids[i];
    }
    return text;
}

// Takes its own copy because it filters and sorts. For 900, -1, 1200 and 700 the -1 is dropped,
// leaving count 3, median 900 and worst 1200. An even count averages the middle pair in whole
// numbers, so 700 and 901 give 800. With no reading left, median and worst stay -1.
Spread SpreadOf(std::vector<long> values) {
    Spread s;
    values.erase(std::remove_if(values.begin(), values.end(), [](long v) { return v < 0; }), values.end());
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.worst = values.back();
    return s;
}

namespace {

// Counts phones without failures too, as this is the total that GroupSummary sets a group against;
// several rows for one slot count once.
std::size_t PhoneCount(const MatrixResults& results) {
    std::set<int> slots;
    for (const MatrixRow& row : results.rows) slots.insert(row.slot);
    return slots.size();
}

}  // namespace

// Normalizes line ends but does no HTML escaping, since the JSON writer quotes strings itself. The
// screenshot is given as its path, or null when there is none.
Json::Value FailureJson(const FailureNote& note) {
    Json::Value f(Json::objectValue);
    f["round"] = note.round;
    f["stage"] = StageWord(note.stage);
    f["kind"] = note.kind;
    f["cause"] = UnixLineEnds(note.cause);
    f["message"] = UnixLineEnds(note.message);
    Json::Value frames(Json::arrayValue);
    for (const std::string& frame : note.frames) frames.append(UnixLineEnds(frame));
    f["frames"] = frames;
    f["signature"] = note.signatureId;
    f["signatureText"] = UnixLineEnds(note.signatureText);
    f["excerpt"] = UnixLineEnds(note.excerpt);
    f["screenshot"] = note.screenshot.empty() ? Json::Value() : Json::Value(note.screenshot);
    return f;
}

Json::Value HealthJson(const HealthNote& note, int round) {
    Json::Value h(Json::objectValue);
    h["round"] = round;
    // Not reported is null, never 0.
    h["coldStartMs"] = note.coldMs >= 0 ? Json::Value(note.coldMs) : Json::Value();
    h["startStatus"] = note.started ? Json::Value(note.status) : Json::Value();
    h["launchState"] = note.launchState;
    h["memoryPssKb"] = note.pssKb >= 0 ? Json::Value(static_cast<Json::Int64>(note.pssKb)) : Json::Value();
    // The first match wins, so the order matters: an unread value says nothing about the process,
    // and a missing process explains a missing figure. The last case is a reading that found a
    // process but no figure.
    h["memory"] = !note.memoryRead  ? "not read"
                  : note.noProcess  ? "no process"
                  : note.pssKb >= 0 ? "ok"
                                    : "unknown";
    return h;
}

// The "phones" member counts distinct slots while "occurrences" has an entry per failure, so 3
// failed rounds on one phone give 1 phone and 3 entries.
Json::Value SignaturesJson(const MatrixResults& results) {
    Json::Value list(Json::arrayValue);
    const std::size_t phones = PhoneCount(results);
    for (const SignatureGroup& g : GroupBySignature(results)) {
        Json::Value s(Json::objectValue);
        s["signature"] = g.id;
        s["kind"] = g.kind;
        s["cause"] = g.cause;
        s["message"] = g.message;
        Json::Value frames(Json::arrayValue);
        for (const std::string& frame : g.frames) frames.append(frame);
        s["frames"] = frames;
        s["phones"] = static_cast<Json::UInt64>(g.Phones());
        s["summary"] = GroupSummary(g, phones);
        Json::Value where(Json::arrayValue);
        for (const auto& w : g.where) {
            Json::Value o(Json::objectValue);
            o["slot"] = w.row->slot;
            o["brand"] = w.row->brand;
            o["model"] = w.row->model;
            o["android"] = w.row->android;
            o["package"] = PackageOf(*w.row);
            o["round"] = w.note->round;
            o["stage"] = StageWord(w.note->stage);
            where.append(o);
        }
        s["occurrences"] = where;
        list.append(s);
    }
    return list;
}

// embedded is the caller's running total: the limit holds for a whole page only if the same
// variable is passed for each of its failures.
std::string FailureEvidenceHtml(const FailureNote& note, std::size_t& embedded, std::size_t embedLimit) {
    std::ostringstream h;
    h << "<div class=\"ev\"><p>Round " << note.round << ", " << StageWord(note.stage) << ": <b>"
      << HtmlFromPhone(note.kind) << "</b> " << HtmlFromPhone(note.cause) << " <code>"
      << HtmlFromPhone(note.signatureId) << "</code></p>\n";
    if (!note.message.empty()) h << "<p>" << HtmlFromPhone(note.message) << "</p>\n";
    if (!note.frames.empty()) {
        h << "<ul>";
        for (const std::string& frame : note.frames)
            h << "<li><code>" << HtmlFromPhone(frame) << "</code></li>";
        h << "</ul>\n";
    }
    if (!note.excerpt.empty()) h << "<pre>" << HtmlFromPhone(note.excerpt) << "</pre>\n";
    if (!note.screenshot.empty()) {
        std::string png;
        const bool read = plat::ReadFilePrefix(note.screenshot, 64u << 20, png);
        // The limit counts file bytes, not the Base64 text, which is a third longer. With a limit
        // of 10 MB and 8 MB embedded, a 3 MB image is linked and leaves the total at 8, so a later
        // 1 MB image still fits. An unreadable file is linked too.
        if (read && embedded + png.size() <= embedLimit) {
            embedded += png.size();
            h << "<img class=\"shot\" alt=\"screenshot\" src=\"data:image/png;base64," << Base64(png)
              << "\">\n";
        } else {
            h << "<p><a href=\"" << HtmlText(FileUrl(note.screenshot)) << "\">screenshot</a></p>\n";
        }
    }
    h << "</div>\n";
    return h.str();
}

// Without app failures the result is empty, so the page gets no bare heading. Each table row is
// one occurrence, so a phone that failed in 2 rounds has 2 rows while the summary counts it once.
std::string SignatureSectionHtml(const MatrixResults& results) {
    const std::vector<SignatureGroup> groups = GroupBySignature(results);
    if (groups.empty()) return {};
    const std::size_t phones = PhoneCount(results);
    std::ostringstream h;
    h << "<h2 id=\"signatures\">Failures by signature</h2>\n";
    for (const SignatureGroup& g : groups) {
        h << "<div class=\"sig\"><h3><code>" << HtmlFromPhone(g.id) << "</code> " << HtmlFromPhone(g.kind)
          << ": " << HtmlFromPhone(g.cause) << "</h3>\n<p><b>" << HtmlFromPhone(GroupSummary(g, phones))
          << "</b></p>\n";
        if (!g.message.empty()) h << "<p>" << HtmlFromPhone(g.message) << "</p>\n";
        if (!g.frames.empty()) {
            h << "<ul>";
            for (const std::string& frame : g.frames)
                h << "<li><code>" << HtmlFromPhone(frame) << "</code></li>";
            h << "</ul>\n";
        }
        h << "<table><tr><th>Slot</th><th>Brand</th><th>Model</th><th>Android</th><th>Package</th><th>Round</"
             "th>"
             "<th>Stage</th></tr>\n";
        for (const auto& w : g.where)
            h << "<tr><td class=\"n\">" << w.row->slot << "</td><td>" << HtmlFromPhone(w.row->brand)
              << "</td><td>" << HtmlFromPhone(w.row->model) << "</td><td>" << HtmlFromPhone(w.row->android)
              << "</td><td>" << HtmlFromPhone(PackageOf(*w.row)) << "</td><td class=\"n\">" << w.note->round
              << "</td><td>" << StageWord(w.note->stage) << "</td></tr>\n";
        h << "</table></div>\n";
    }
    return h.str();
}

// Lists the packages with health notes in order of appearance, then passes over the rows once for
// each. Rows without notes are left out, whereas a row whose notes hold no usable reading stays in
// the chart as not reported.
std::string HealthSectionHtml(const MatrixResults& results) {
    std::vector<std::string> packages;
    for (const MatrixRow& row : results.rows)
        if (!row.health.empty() &&
            std::find(packages.begin(), packages.end(), PackageOf(row)) == packages.end())
            packages.push_back(PackageOf(row));
    if (packages.empty()) return {};
    std::ostringstream h;
    h << "<h2 id=\"health\">App health per phone model</h2>\n";
    for (const std::string& package : packages) {
        std::vector<std::pair<std::string, long>> cold, memory;
        std::vector<long> allCold, allMemory;
        for (const MatrixRow& row : results.rows) {
            if (PackageOf(row) != package || row.health.empty()) continue;
            std::vector<long> c, m;
            for (const HealthNote& n : row.health) {
                if (n.started) c.push_back(n.coldMs);
                if (n.memoryRead) m.push_back(n.pssKb);
            }
            // The overall figures use the raw readings and not the medians per phone: 500, 500 and
            // 500 from one phone and 2000 from another give a median of 500, where the medians 500
            // and 2000 would average 1250.
            allCold.insert(allCold.end(), c.begin(), c.end());
            allMemory.insert(allMemory.end(), m.begin(), m.end());
            cold.emplace_back(PhoneOf(row), SpreadOf(c).median);
            memory.emplace_back(PhoneOf(row), SpreadOf(m).median);
        }
        const Spread sc = SpreadOf(allCold), sm = SpreadOf(allMemory);
        h << "<h3>" << HtmlFromPhone(package)
          << "</h3>\n<p>Cold start (am start -W TotalTime, median per phone): median "
          << (sc.median >= 0 ? std::to_string(sc.median) + " ms" : "not reported") << ", worst "
          << (sc.worst >= 0 ? std::to_string(sc.worst) + " ms" : "not reported") << "</p>\n"
          << BarChart(cold, "ms", "#3b6fb6")
          << "\n<p>Memory after the monkey run (PSS, median per phone): median "
          << (sm.median >= 0 ? std::to_string(sm.median) + " KB" : "not read") << ", worst "
          << (sm.worst >= 0 ? std::to_string(sm.worst) + " KB" : "not read") << "</p>\n"
          << BarChart(memory, "KB", "#6a9f3b") << "\n";
    }
    return h.str();
}

// Leaves out the message that the JSON and HTML forms carry. The leading line break sets the
// section off from text before it; no failures give an empty string.
std::string SignatureSectionText(const MatrixResults& results) {
    const std::vector<SignatureGroup> groups = GroupBySignature(results);
    if (groups.empty()) return {};
    const std::size_t phones = PhoneCount(results);
    std::ostringstream out;
    out << "\nFailures by signature:\n";
    for (const SignatureGroup& g : groups) {
        out << "  " << g.id << "  " << g.kind << " " << g.cause << ": " << GroupSummary(g, phones) << "\n";
        for (const std::string& frame : g.frames) out << "      at " << frame << "\n";
        for (const auto& w : g.where)
            out << "    slot " << w.row->slot << " " << PhoneOf(*w.row) << ", " << PackageOf(*w.row)
                << ", round " << w.note->round << " " << StageWord(w.note->stage) << "\n";
    }
    return out.str();
}

}  // namespace adaptreport
