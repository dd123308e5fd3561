#pragma once
// INI files read and written like the private-profile functions: sections and
// keys matched without case, the first matching key wins, and a write keeps
// every other section, key, comment and line as it was. Files are UTF-8;
// values come and go in the system code page.
#include <cstddef>
#include <string>

// The value of key in section, cut to maxChars characters; empty when the file,
// the section or the key is missing. The default cut is the 128-character buffer
// of the settings reads.
std::string GetProfileText(const std::string& section, const std::string& key, const std::string& path,
                           size_t maxChars = 127);
// Sets key in section (adding the section or the key when missing) and creates
// the file when missing (not its folder). Line breaks in value become blanks.
bool WriteProfileText(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& path);
// Leading blanks, an optional sign and the leading decimal digits; anything
// else reads as 0. Clamped to the int range.
int ProfileNumber(const std::string& text);
