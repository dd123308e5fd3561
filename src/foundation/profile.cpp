#include "foundation/profile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/text.h"
#include "platform/data_dirs.h"
#include "platform/fs.h"

namespace {

constexpr size_t kMaxFile = 16u << 20;
std::mutex g_writeMutex;

std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "[name]" gives true and the trimmed name.
bool SectionLine(std::string_view line, std::string_view& name) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') return false;
    size_t close = t.find(']');
    name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
}

// "key=value" gives true with the trimmed key and value.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return !key.empty();
}

std::vector<std::string> Lines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::u16string_view WidePrefix(std::u16string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

bool WriteInPlace(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == content.size();
}

}  // namespace

std::string GetProfileText(const std::string& section, const std::string& key, const std::string& path,
                           size_t maxChars) {
    std::string text;
    if (path.empty() || !plat::ReadFilePrefix(path, kMaxFile, text)) return {};
    bool inSection = false;
    for (const auto& line : Lines(text)) {
        std::string_view name, k, v;
        if (SectionLine(line, name)) {
            inSection = SameName(name, section);
        } else if (inSection && KeyLine(line, k, v) && SameName(k, key)) {
            std::u16string wide = Utf8ToWide(v);
            return WideToAnsi(WidePrefix(wide, maxChars));
        }
    }
    return {};
}

bool WriteProfileText(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& path) {
    if (path.empty() || section.empty() || key.empty()) return false;
    std::string clean = AnsiToUtf8(value);
    for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::lock_guard lock(g_writeMutex);
    std::string text;
    // A file that is there but cannot be read whole is never replaced: its other lines would be lost.
    if (!plat::ReadFilePrefix(path, kMaxFile + 1, text)) {
        if (plat::Exists(path)) return false;
    } else if (text.size() > kMaxFile) {
        return false;
    }
    bool crlf = text.find("\r\n") != std::string::npos;
    std::string eol = crlf ? "\r" : "";
    std::vector<std::string> lines = Lines(text);

    // Where the section starts and where its last non-blank line is.
    long sectionAt = -1, lastFilled = -1;
    bool done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string_view name, k, v;
        if (SectionLine(lines[i], name)) {
            if (sectionAt >= 0) break;
            if (SameName(name, section)) sectionAt = lastFilled = static_cast<long>(i);
        } else if (sectionAt >= 0) {
            if (KeyLine(lines[i], k, v) && SameName(k, key)) {
                lines[i] = std::string(k) + "=" + clean + eol;
                done = true;
            } else if (!Trim(lines[i]).empty()) {
                lastFilled = static_cast<long>(i);
            }
        }
    }
    if (!done && sectionAt >= 0) {
        lines.insert(lines.begin() + lastFilled + 1, key + "=" + clean + eol);
    } else if (!done) {
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(eol);
        lines.push_back("[" + section + "]" + eol);
        lines.push_back(key + "=" + clean + eol);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    // The new file takes the old one's mode whole (the umask would take group
    // bits off a shared file); a file made here is private.
    const unsigned mode = plat::DataFileMode(path);
    if (plat::ReplaceFile(path, out, mode)) {
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        return true;
    }
    return WriteInPlace(path, out);
}

int ProfileNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) n = -n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}
