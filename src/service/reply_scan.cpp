#include "service/reply_scan.h"

#include <climits>
#include <cstdlib>

std::vector<std::string> SplitAtQuotes(std::string_view reply) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= reply.size()) {
        std::size_t quote = reply.find('"', start);
        std::size_t end = quote == std::string_view::npos ? reply.size() : quote;
        if (end > start) pieces.emplace_back(reply.substr(start, end - start));
        if (quote == std::string_view::npos) break;
        start = quote + 1;
    }
    return pieces;
}

std::optional<std::string> ReplyValue(const std::vector<std::string>& pieces, std::string_view key) {
    std::optional<std::string> value;
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i)
        if (pieces[i] == key) value = pieces[i + 2];
    return value;
}

std::optional<std::string> ReplyValue(std::string_view reply, std::string_view key) {
    return ReplyValue(SplitAtQuotes(reply), key);
}

int ReplyNumber(std::string_view reply, std::string_view key, int fallback) {
    std::optional<std::string> value = ReplyValue(reply, key);
    if (!value) return fallback;
    long number = std::strtol(value->c_str(), nullptr, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

StringMember LastStringMember(std::string_view reply, std::string_view key) {
    const std::string quoted = '"' + std::string(key) + '"';
    StringMember last;
    for (std::size_t at = reply.find(quoted); at != std::string_view::npos; at = reply.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < reply.size() && Blank(reply[i])) ++i;
        if (i == reply.size()) {
            last = {StringMember::Cut, {}};
            continue;
        }
        if (reply[i] != ':') continue;  // a value, not a key
        ++i;
        while (i < reply.size() && Blank(reply[i])) ++i;
        if (i == reply.size()) {
            last = {StringMember::Cut, {}};
        } else if (reply[i] != '"') {
            last = {StringMember::NotString, {}};
        } else {
            const std::size_t close = reply.find('"', i + 1);
            last = close == std::string_view::npos
                       ? StringMember{StringMember::Cut, reply.substr(i + 1)}
                       : StringMember{StringMember::Whole, reply.substr(i + 1, close - i - 1)};
        }
    }
    return last;
}
