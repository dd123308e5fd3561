#pragma once
// The evidence parts of the compatibility matrix: failures grouped by their
// crash signature across phones, and the app's health per phone model.
#include <json/value.h>

#include <string>
#include <vector>

#include "cli/adapt_report.h"

namespace adaptreport {

// A note kept where the phone failed, not the app (its stage's outcome in
// that round is infrastructure): it belongs to the phone's problems, never
// to a crash signature.
bool IsPhoneProblem(const MatrixRow& row, const FailureNote& note);

// One signature and every phone and round where it occurred.
struct SignatureGroup {
    std::string id, kind, cause, message;
    std::vector<std::string> frames;
    struct Where {
        const MatrixRow* row;
        const FailureNote* note;
    };
    std::vector<Where> where;
    // Distinct phones (slots) and the Android versions among them.
    std::size_t Phones() const;
    std::vector<std::string> Androids() const;
};
// Groups of the app's failures in the order of their first occurrence; the
// most frequent first.
std::vector<SignatureGroup> GroupBySignature(const MatrixResults& results);
// "same crash on 7 of 36 phones, all Android 8"
std::string GroupSummary(const SignatureGroup& group, std::size_t phones);

// Median and worst of a set (-1 when empty).
struct Spread {
    long median = -1, worst = -1;
    std::size_t count = 0;
};
Spread SpreadOf(std::vector<long> values);

// The "signatures" member of the JSON matrix.
Json::Value SignaturesJson(const MatrixResults& results);
// One failure's JSON object; one round's health.
Json::Value FailureJson(const FailureNote& note);
Json::Value HealthJson(const HealthNote& note, int round);

// HTML sections: "Failures by signature" and per package the cold start and
// memory per phone as inline SVG charts. Screenshots are embedded while the
// page's images stay under embedLimit bytes, linked beyond it.
std::string SignatureSectionHtml(const MatrixResults& results);
std::string HealthSectionHtml(const MatrixResults& results);
// A failure's evidence: signature, frames, excerpt and screenshot; embedded
// counts the bytes of images embedded so far.
std::string FailureEvidenceHtml(const FailureNote& note, std::size_t& embedded, std::size_t embedLimit);
// Signatures for the text matrix.
std::string SignatureSectionText(const MatrixResults& results);

std::string HtmlText(const std::string& raw);  // escaped for HTML text and attributes
// A phone's or tool's text for the page: line ends made LF, other control
// characters and bytes that are not UTF-8 as \xNN, then escaped.
std::string HtmlFromPhone(const std::string& raw);
std::string Base64(const std::string& bytes);

}  // namespace adaptreport
