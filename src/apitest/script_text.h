#pragma once
// Text helpers of the script engine: bounded copies into fixed fields, the
// marker substitution and the JSON path look-up of run-time values.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apitest/qvscript_records.h"

// Copies text into a fixed field of size bytes (terminating zero included),
// cutting a longer UTF-8 text on a character boundary.
void CopyField(char* field, size_t size, std::string_view text);
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    CopyField(field, N, text);
}
template <size_t N>
void CopyField(CTextField<N>& field, std::string_view text) {
    field = text;
}

// Thrown by the JSON look-up when a value picked from an answer is a number, an array or an object.
class CPickValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Looks a backslash-separated path up in a JSON answer. Empty when the answer
// does not parse, a member is absent or the path runs through something that is
// not an object; "true"/"false" for booleans. Throws CPickValueError for a number,
// an array or an object.
std::string LookupJsonPath(std::string_view answer, std::string_view path);

// Load-time and run-time markers.
inline constexpr char kLoadMarker = '*';
inline constexpr char kRunMarker = '|';

// The most single replacements and restarts one substitution makes; a value that
// holds its own marked name stops here instead of repeating without end.
inline constexpr int kMaxSubstitutionEdits = 1024;

// Rewrites the zero-terminated text in its buffer of size bytes. Marked names
// (marker, name, marker) take the first/every matching pair's value; at run time
// (answer given) a name without a pair is looked up in the answer and the found
// value is appended to pairs. "$" becomes "&" and "^" a double quote on the way.
// A result longer than the buffer is cut on a UTF-8 character boundary.
void ReplaceMarkers(char* text, size_t size, char marker, std::vector<_SKeyValue>& pairs,
                    const char* answer = nullptr);
// The same on a record's field, in a buffer of the field's width.
template <size_t N>
void ReplaceMarkers(CTextField<N>& field, char marker, std::vector<_SKeyValue>& pairs,
                    const char* answer = nullptr) {
    if (field.empty()) return;
    char buffer[N];
    CopyField(buffer, field.View());
    ReplaceMarkers(buffer, N, marker, pairs, answer);
    field = buffer;
}

// The text with every byte sequence that is not UTF-8 (stray or cut sequences, overlong
// forms, surrogates, beyond U+10FFFF) replaced by replacement, one per maximal bad part.
std::string ValidUtf8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// An answer (UTF-8 by contract) in the system code page. Bytes that are not UTF-8 show as
// U+FFFD, or as "?" where the code page has no such character, instead of vanishing.
std::string AnswerToAnsi(std::string_view utf8);

// Case-insensitive (ASCII) comparison of keys.
bool KeyEquals(std::string_view a, std::string_view b);

// The local time now, with milliseconds, and the epoch milliseconds it stands for.
_STime LocalTimeNow(int64_t* epochMs = nullptr);
