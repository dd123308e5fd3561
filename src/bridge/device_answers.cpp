#include "bridge/device_answers.h"

#include <charconv>

namespace bridge {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The second run of non-blank characters of line (empty when there is none).
std::string_view SecondColumn(std::string_view line) {
    size_t i = 0;
    for (int column = 0; column < 2; ++column) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (column == 1) return line.substr(start, i - start);
    }
    return {};
}

}  // namespace

std::string CutText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t end = maxBytes;
    // Step back over continuation bytes so that a character is kept whole or dropped whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

int ParseProcessPid(std::string_view psText, std::string_view processName) {
    if (processName.empty()) return -1;
    size_t start = 0;
    while (start < psText.size()) {
        size_t end = psText.find('\n', start);
        if (end == std::string_view::npos) end = psText.size();
        std::string_view line = psText.substr(start, end - start);
        // A name in the first column (the user) does not count.
        if (line.size() > 1 && line.find(processName, 1) != std::string_view::npos) {
            std::string_view pid = SecondColumn(line);
            int value = -1;
            auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
            if (ec != std::errc{} || ptr != pid.data() + pid.size() || pid.empty()) return -1;
            return value;
        }
        start = end + 1;
    }
    return -1;
}

bool IsSuccessAnswer(std::string_view answer) {
    return answer.find("Success") != std::string_view::npos;
}

bool IsErrorAnswer(std::string_view answer) {
    return answer.find("error") != std::string_view::npos || answer.find("Error") != std::string_view::npos;
}

}  // namespace bridge
