#include "cli/output.h"

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "adaptation/startup_cleanup.h"
#include "bridge/adb_command.h"
#include "json/writer.h"

namespace {

// Length of the valid UTF-8 sequence at text[i] (1 to 4) and its code point; 0 when the
// byte does not begin one (overlong forms and surrogates included).
std::size_t Utf8Sequence(std::string_view text, std::size_t i, char32_t& code) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
        return 0;
    return length;
}

std::string Hex(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string TerminalSafe(std::string_view text, bool keepLineEnds) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(text, i, code);
        if (length == 0) {
            safe += Hex("\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if ((code < 0x20 && code != '\t' && !(keepLineEnds && code == '\n')) || code == 0x7F)
            safe += Hex("\\x%02x", static_cast<unsigned>(code));
        else if (code >= 0x80 && code <= 0x9F)
            safe += Hex("\\u%04x", static_cast<unsigned>(code));
        else
            safe.append(text.substr(i, length));
        i += length;
    }
    return safe;
}

void WriteJson(std::ostream& out, const Json::Value& doc) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    const std::string text = Json::writeString(writer, doc);
    // Outside the strings the text is plain ASCII, so this only touches string contents.
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(text, i, code);
        if (length == 0) {
            safe += "\\ufffd";
            ++i;
            continue;
        }
        if (code == 0x7F || (code >= 0x80 && code <= 0x9F))
            safe += Hex("\\u%04x", static_cast<unsigned>(code));
        else
            safe.append(text, i, length);
        i += length;
    }
    out << safe << "\n";
}

bool AdbFileHasTool(const AdbCommand& adb, const std::string& tool, std::ostream& err) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(adb.AdbFilePath(tool), ec)) return true;
    err << "velmora-cli: " << adb.AdbFilePath(tool) << " missing (the program folder's adbfile)\n";
    return false;
}

void ReportStartupCleanup(const startup::CleanupReport& report, std::ostream& err) {
    if (report.removed.empty() && report.ended.empty()) return;
    err << "velmora-cli: cleaned what a killed run left: " << report.removed.size() << " file"
        << (report.removed.size() == 1 ? "" : "s") << " or folder" << (report.removed.size() == 1 ? "" : "s")
        << " removed, " << report.ended.size() << " process" << (report.ended.size() == 1 ? "" : "es")
        << " ended (see debug.log)\n";
}
