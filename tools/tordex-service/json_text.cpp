/*
 * Writes JSON and HTML text by hand and checks or repairs UTF-8. JsonObject builds its members
 * through JsonQuote, while IsUtf8 and ValidUtf8 walk a text with one shared decoder that reports
 * how many bytes to step over. Quoting and escaping go byte by byte and pass bytes from 0x80 up
 * unchanged, so multi-byte characters survive but are not checked there.
 */
#include "json_text.h"

#include <cstdio>

namespace tordex {
namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    // Both callers keep `at` below the text's size, so the first byte exists.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    std::size_t left = text.size() - at;
    unsigned c = p[0];
    if (c < 0x80) return 1;
    std::size_t more;
    unsigned cp, min;
    // min is the smallest code point that needs this length: C0 AF decodes to 0x2F, below 0x80,
    // and is refused as overlong.
    if ((c & 0xE0) == 0xC0) {
        more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // left counts the lead byte too: E4 B8 at the end of the text has left 2 and more 2, so it is
    // refused before a read past the end.
    if (left <= more) return 0;
    for (std::size_t i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return more + 1;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    // As unsigned char, bytes from 0x80 up are not taken for negative values below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonObject(const Fields& fields, const Fields& raw) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (value.empty()) continue;
        if (!first) out += ",";
        first = false;
        out += JsonQuote(key) + ":" + JsonQuote(value);
    }
    for (const auto& [key, value] : raw) {
        // The comma flag is shared with the first loop: fields a="" and b="x" with raw n=5 give
        // {"b":"x","n":5}.
        if (!first) out += ",";
        first = false;
        out += JsonQuote(key) + ":" + value;
    }
    return out + "}";
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool IsUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = Utf8SequenceAt(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string ValidUtf8(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = Utf8SequenceAt(text, at);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // One byte at a time lets the decoder find its place again: E4 41 becomes U+FFFD
            // followed by "A".
            ++at;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out;
}

}  // namespace tordex
