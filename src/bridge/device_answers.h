#pragma once
// Pure readers of what a phone answers to the device operations (ps listings,
// install and start answers), and the 1,023-character cut every handed-back
// answer gets.
#include <string>
#include <string_view>

namespace bridge {

// Longest answer an operation hands back to its caller (a 1,024-byte field).
constexpr size_t kAnswerMax = 1023;

// The first maxBytes bytes of text, never cutting a UTF-8 character in half.
std::string CutText(std::string_view text, size_t maxBytes);
// What an operation hands back: CutText to kAnswerMax.
inline std::string CutAnswer(std::string_view text) {
    return CutText(text, kAnswerMax);
}

// Process id in an Android ps listing: the first line (lines end at LF) that
// holds processName after its first character (the user column never counts)
// gives its second blank-separated column. -1 when no line matches or that column is not a number.
int ParseProcessPid(std::string_view psText, std::string_view processName);

// An install or uninstall answer counts as success when it holds "Success".
bool IsSuccessAnswer(std::string_view answer);
// A start answer is refused when it holds "error" or "Error".
bool IsErrorAnswer(std::string_view answer);

}  // namespace bridge
