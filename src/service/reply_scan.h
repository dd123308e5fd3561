#pragma once
// How the program reads the service's replies: not as JSON, but by splitting the text
// at every double quote and taking the piece two places after a key name as its value.
// So every value the program reads must be a JSON string; a bare number reads as the
// name of the next key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pieces between double quotes, empty pieces dropped.
std::vector<std::string> SplitAtQuotes(std::string_view reply);

// The value of key: the piece two places after its last occurrence that has one.
// nullopt when the key is absent or only among the last two pieces.
std::optional<std::string> ReplyValue(const std::vector<std::string>& pieces, std::string_view key);
std::optional<std::string> ReplyValue(std::string_view reply, std::string_view key);

// A value read as a decimal number the C way (leading blanks, sign, digits; anything
// else reads 0); fallback when the key is absent.
int ReplyNumber(std::string_view reply, std::string_view key, int fallback);

// A member "key" : "value" as it stands in the raw reply, for values that must arrive
// whole: the last occurrence of the key followed by a colon. Cut when the reply ends inside
// the member; NotString when the value does not begin with a quote. text is the value
// between its quotes, escapes left as they are.
struct StringMember {
    enum Form { Absent, Whole, Cut, NotString } form = Absent;
    std::string_view text;
};
StringMember LastStringMember(std::string_view reply, std::string_view key);
