#pragma once
// Pieces the velmora-cli commands share for their output.
#include <iosfwd>
#include <string>

#include "json/value.h"

class AdbCommand;

// The document indented by two spaces, UTF-8 as it is, and a final newline.
void WriteJson(std::ostream& out, const Json::Value& doc);

// True when the program folder's adbfile holds the tool; otherwise names
// the missing file on err.
bool AdbFileHasTool(const AdbCommand& adb, const std::string& tool, std::ostream& err);
