#include "apitest/script_text.h"

#include <json/json.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/text.h"

namespace {

constexpr size_t kMaxNameBytes = 509;
constexpr size_t kMaxSegmentBytes = 79;
constexpr int kJsonDepthLimit = 64;

enum class Edit { kChanged, kUnchanged, kOutOfBudget };

// Replaces every occurrence of token, always searching from the start of the text.
// Each single replacement spends one edit of the budget.
Edit ReplaceAll(std::string& text, size_t size, const std::string& token, std::string_view value,
                int& edits) {
    Edit result = Edit::kUnchanged;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        if (++edits > kMaxSubstitutionEdits) return Edit::kOutOfBudget;
        std::string next = text.substr(0, at);
        next.append(value);
        next.append(text, at + token.size());
        if (next.size() > size - 1) next = std::string(Utf8Prefix(next, size - 1));
        if (next == text) break;  // the value is its own token: nothing more can change
        text = std::move(next);
        result = Edit::kChanged;
    }
    return result;
}

const _SKeyValue* FindPair(const std::vector<_SKeyValue>& pairs, std::string_view name) {
    for (const auto& pair : pairs)
        if (KeyEquals(pair.key, name)) return &pair;
    return nullptr;
}

}  // namespace

bool KeyEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void CopyField(char* field, size_t size, std::string_view text) {
    if (size == 0) return;
    std::string_view fit = Utf8Prefix(text, size - 1);
    if (!fit.empty()) std::memcpy(field, fit.data(), fit.size());
    field[fit.size()] = '\0';
}

std::string LookupJsonPath(std::string_view answer, std::string_view path) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    // Workers have small stacks: deeply nested answers are refused, not recursed into.
    builder["stackLimit"] = kJsonDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(answer.data(), answer.data() + answer.size(), &root, &errors)) return {};
    } catch (const Json::Exception&) {
        return {};
    }

    const Json::Value* current = &root;
    for (;;) {
        size_t slash = path.find('\\');
        std::string name(path.substr(0, slash));
        if (name.empty()) return {};
        if (name.size() > kMaxSegmentBytes) name = std::string(Utf8Prefix(name, kMaxSegmentBytes));
        // A path through a text, a number or an array finds nothing.
        if (!current->isObject()) return {};
        const Json::Value* member = current->find(name.data(), name.data() + name.size());
        bool last = slash == std::string_view::npos || slash + 1 == path.size();
        if (member == nullptr) return {};
        if (last) {
            if (member->isString()) return member->asString();
            if (member->isBool()) return member->asBool() ? "true" : "false";
            if (member->isNull()) return {};
            throw CPickValueError("value of " + std::string(path) + " is not text");
        }
        current = member;
        path.remove_prefix(slash + 1);
    }
}

void ReplaceMarkers(char* buffer, size_t size, char marker, std::vector<_SKeyValue>& pairs,
                    const char* answer) {
    if (buffer == nullptr || size == 0) return;
    buffer[size - 1] = '\0';
    std::string text(buffer);
    bool inName = false;
    std::string name;
    int edits = 0;

    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '$') text[pos] = '&';
        if (text[pos] == '^') text[pos] = '"';
        char c = text[pos];
        if (c == marker && !inName) {
            inName = true;
            continue;
        }
        if (c != marker) {
            if (inName && name.size() < kMaxNameBytes) name.push_back(c);
            continue;
        }

        std::string token = std::string(1, marker) + name + marker;
        Edit edit = Edit::kUnchanged;
        auto replace = [&](std::string_view value) {
            Edit e = ReplaceAll(text, size, token, value, edits);
            if (e == Edit::kChanged && ++edits > kMaxSubstitutionEdits)
                e = Edit::kOutOfBudget;  // the restart
            if (edit != Edit::kOutOfBudget && e != Edit::kUnchanged) edit = e;
        };
        if (answer == nullptr) {
            for (const auto& pair : pairs)
                if (edit != Edit::kOutOfBudget && KeyEquals(pair.key, name)) replace(pair.value);
        } else if (const _SKeyValue* pair = FindPair(pairs, name)) {
            replace(pair->value);
        } else {
            std::string value = LookupJsonPath(answer, name);
            if (!value.empty()) {
                _SKeyValue picked;
                CopyField(picked.key, name);
                CopyField(picked.value, value);
                pairs.push_back(picked);
                replace(pairs.back().value);
            }
        }
        inName = false;
        name.clear();
        if (edit == Edit::kOutOfBudget) break;
        // The loop's increment makes position 1 the next one examined.
        if (edit == Edit::kChanged) pos = 0;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

std::string ValidUtf8(std::string_view text, std::string_view replacement) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;  // the range of the second byte
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (in(c, 0xC2, 0xDF)) length = 2;
        if (in(c, 0xE0, 0xEF)) length = 3;
        if (in(c, 0xF0, 0xF4)) length = 4;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        // The valid beginning of the sequence: all of it, or the part one mark replaces.
        size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < text.size()) {
            auto next = static_cast<unsigned char>(text[i + good]);
            if (good == 1 ? !in(next, lo, hi) : !in(next, 0x80, 0xBF)) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

std::string AnswerToAnsi(std::string_view utf8) {
    static const std::string mark = Utf8ToAnsi("\xEF\xBF\xBD").empty() ? "?" : "\xEF\xBF\xBD";
    return Utf8ToAnsi(ValidUtf8(utf8, mark));
}

_STime LocalTimeNow(int64_t* epochMs) {
    auto now = std::chrono::system_clock::now();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (epochMs != nullptr) *epochMs = ms;
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    _STime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.millisecond = static_cast<int32_t>(ms % 1000);
    return t;
}
