#pragma once
// Replies written by hand: the program reads them by splitting at double
// quotes, so every value is a JSON string, keys keep the order given, and
// empty values are left out (an empty string would shift the scan).
#include <string>
#include <utility>
#include <vector>

namespace tordex {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string JsonQuote(const std::string& text);
// {"k":"v",...}; `raw` members (already JSON) follow the string members.
std::string JsonObject(const Fields& fields, const Fields& raw = {});
std::string HtmlEscape(const std::string& text);
// Strict UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace tordex
