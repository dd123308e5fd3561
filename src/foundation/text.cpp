/*
 * Moves text between charsets with plat::ConvertBytes, using UTF-16 as the middle form between
 * UTF-8 and the system code page. The wide helpers repack the UTF-16 bytes that iconv reads and
 * writes as char16_t units and back. An unsupported charset pair yields an empty text rather than
 * an error. The splitting and prefix functions work on the bytes directly.
 */
#include "foundation/text.h"

#include <cstring>

#include "platform/charset.h"

namespace {

constexpr size_t kUtf8ToAnsiUnits = 102400;

std::u16string BytesToWide(const std::string& bytes) {
    // Copied rather than cast, since the bytes of a std::string need not be aligned for char16_t;
    // an odd last byte is dropped.
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return wide;
}

std::u16string ToWide(std::string_view text, const char* from) {
    std::string bytes;
    plat::ConvertBytes(text, from, plat::Utf16Charset(), bytes);
    return BytesToWide(bytes);
}

std::string FromWide(std::u16string_view text, const char* to) {
    std::string out;
    std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    plat::ConvertBytes(bytes, plat::Utf16Charset(), to, out);
    return out;
}

// A UTF-16 prefix of at most max units that does not split a surrogate pair.
std::u16string_view WidePrefix(std::u16string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    // A high surrogate as the last kept unit would lose its partner: with max 4 and one at index
    // 3, three units stay.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

}  // namespace

std::u16string AnsiToWide(std::string_view text) {
    return ToWide(text, plat::SystemCharset().c_str());
}

std::string WideToAnsi(std::u16string_view text) {
    return FromWide(text, plat::SystemCharset().c_str());
}

std::u16string Utf8ToWide(std::string_view text) {
    return ToWide(text, "UTF-8");
}

std::string WideToUtf8(std::u16string_view text) {
    return FromWide(text, "UTF-8");
}

std::string Utf8ToAnsi(std::string_view text) {
    std::u16string wide = Utf8ToWide(text);
    return WideToAnsi(WidePrefix(wide, kUtf8ToAnsiUnits - 1));
}

std::string AnsiToUtf8(std::string_view text) {
    return WideToUtf8(AnsiToWide(text));
}

std::string ConvertCharset(std::string_view text, const char* from, const char* to) {
    std::string out;
    plat::ConvertBytes(text, from, to, out);
    return out;
}

void SplitString(const char* text, const char* delimiters, std::vector<std::string>& list) {
    list.clear();
    if (text == nullptr) return;
    std::string_view all(text);
    std::string_view delims(delimiters != nullptr ? delimiters : "");
    size_t pos = 0;
    while (pos < all.size()) {
        // Runs of delimiters give no empty pieces: "a,,b" split at "," becomes a and b. Null
        // delimiters make the whole text one piece.
        size_t start = all.find_first_not_of(delims, pos);
        if (start == std::string_view::npos) break;
        size_t end = all.find_first_of(delims, start);
        if (end == std::string_view::npos) end = all.size();
        list.emplace_back(all.substr(start, end - start));
        pos = end;
    }
    // Reached with an empty text or one of delimiters only: "" gives one empty entry, ",," gives
    // ",," itself.
    if (list.empty()) list.emplace_back(all);
}

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Back off to the start of the character the cut would split; at most
    // three continuation bytes, so stray ones (not UTF-8) never cut a text
    // down to nothing.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
        size_t k = maxBytes - back;
        unsigned char b = byte(k);
        if ((b & 0xC0) == 0x80) continue;
        // Example: ab and a three-byte character, followed by more text, cut at 4. Index 3 is a
        // continuation byte, index 2 the lead with len 3; 2 + 3 exceeds 4, so the cut moves to 2.
        // A cut at 5 keeps the character whole.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return text.substr(0, k + len > maxBytes ? k : maxBytes);
    }
    return text.substr(0, maxBytes);
}

std::string_view AnsiPrefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    const std::string& cs = plat::SystemCharset();
    if (cs == "UTF-8" || cs == "utf8") return Utf8Prefix(text, maxBytes);
    if (cs == "GBK" || cs == "GB18030" || cs == "GB2312" || cs == "BIG5" || cs == "EUC-CN") {
        // Double-byte code pages: a lead byte of 0x81 or above starts a pair.
        size_t i = 0;
        // Scans from the start because a second byte can also be 0x81 or above, so a byte alone
        // does not tell where a pair begins. One single byte and two pairs cut at 4 give 3.
        while (i < text.size()) {
            size_t len = static_cast<unsigned char>(text[i]) >= 0x81 ? 2 : 1;
            if (i + len > maxBytes) break;
            i += len;
        }
        return text.substr(0, i);
    }
    return text.substr(0, maxBytes);
}
