#pragma once
// The compatibility matrix of an adaptation run: per phone and package, how
// many rounds passed each stage, the verdict, and for failures the rounds and
// what the tools answered. Pure data and pure functions that write it as text,
// JSON, JUnit XML and one self-contained HTML page.
#include <json/value.h>

#include <string>
#include <string_view>

#include "adaptation/outcome.h"

namespace adaptreport {

// The matrix's data and verdicts are the run's outcome model's.
using namespace ::outcome;

// The first line of a tool's output (leading blank lines skipped, CR and
// surrounding blanks trimmed), cut to maxChars code points with "...".
std::string FirstLine(const std::string& text, std::size_t maxChars = 160);

// CR LF and a lone CR as LF: phones before Android 7 answer through a pty.
std::string UnixLineEnds(std::string_view text);

// The verdict as the reports show it: "flaky 2/3" gives the rounds that passed.
std::string VerdictLabel(const MatrixRow& row);

// True when some row's verdict is infrastructure and every other row passed:
// a run worth repeating on working phones, with nothing the app did wrong.
bool OnlyPhoneProblems(const MatrixResults& results);

// The matrix as a table, the app's failures below it (each with its cause
// line), then the phones' problems apart. Texts from phones and tools are as
// they came but for their line ends: the caller makes the text terminal-safe.
std::string MatrixText(const MatrixResults& results);
// Every failed round with its kind and cause; the phones' problems in each
// row's "phoneProblems".
Json::Value MatrixJson(const MatrixResults& results);
// A test suite per package, a test case per phone and stage: a <failure>
// when the app failed, an <error> when only the phone did; each carries every
// such round's output. Control characters and bytes that are not
// UTF-8 are written as \xNN so the file stays well-formed XML.
std::string JUnitXml(const MatrixResults& results);
// One page, styles inline, nothing loaded from elsewhere.
std::string HtmlReport(const MatrixResults& results, const std::string& title);

}  // namespace adaptreport
