#pragma once
// Text conversions between the system code page (the locale's charset),
// UTF-8 and UTF-16, and splitting at a set of delimiter characters.
#include <string>
#include <string_view>
#include <vector>

std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// Through a UTF-16 buffer of 102,400 characters (longer text is cut).
std::string Utf8ToAnsi(std::string_view text);
std::string AnsiToUtf8(std::string_view text);
// Any iconv charset pair ("GBK", "UTF-8", ...); unconvertible bytes are skipped.
std::string ConvertCharset(std::string_view text, const char* from, const char* to);

// Every maximal run of characters not in delimiters, in order; when there is no
// piece at all the list holds the whole text once. A null text leaves it empty.
void SplitString(const char* text, const char* delimiters, std::vector<std::string>& list);

// The longest prefix of a UTF-8 text that fits maxBytes without cutting a character.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);
// The same for the system code page (UTF-8 and the double-byte Chinese code pages
// are cut on a character boundary, others at the byte).
std::string_view AnsiPrefix(std::string_view text, size_t maxBytes);
