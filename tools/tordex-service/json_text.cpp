#include "json_text.h"

#include <cstdio>

namespace tordex {

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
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

}  // namespace tordex
