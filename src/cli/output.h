#pragma once
// Pieces the velmora-cli commands share for their output.
#include <iosfwd>
#include <string>
#include <string_view>

#include "json/value.h"

class AdbCommand;
namespace startup {
struct CleanupReport;
}

// The document indented by two spaces, UTF-8 as it is, and a final newline. Control
// characters jsoncpp lets through (DEL, U+0080 to U+009F) are escaped as well, and bytes
// that are not UTF-8 become U+FFFD.
void WriteJson(std::ostream& out, const Json::Value& doc);

// A UTF-8 text from outside (the service, a phone, a script) made safe for a terminal:
// control characters, DEL, the C1 controls and bytes that are not UTF-8 are written as
// \xNN (\u00NN for C1), so that no text can move the cursor, recolour or retitle the
// terminal. Tabs stay; line feeds stay only when keepLineEnds is set.
std::string TerminalSafe(std::string_view text, bool keepLineEnds = false);

// True when the program folder's adbfile holds the tool; otherwise names
// the missing file on err.
bool AdbFileHasTool(const AdbCommand& adb, const std::string& tool, std::ostream& err);

// One line on err when the start-up clean-up found what a killed run left.
void ReportStartupCleanup(const startup::CleanupReport& report, std::ostream& err);
