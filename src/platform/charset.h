#pragma once
// Byte-level text conversion with iconv, and the system code page.
#include <string>
#include <string_view>

namespace plat {

// The locale's character set (nl_langinfo(CODESET) of the environment's
// locale). A plain "C" locale reports ASCII; the system's texts are Chinese,
// so that case is taken as UTF-8.
const std::string& SystemCharset();

// The iconv name for UTF-16 in this machine's byte order.
const char* Utf16Charset();

// Converts text between two iconv charsets into out. Bytes that cannot be
// converted are skipped; an incomplete sequence at the end is dropped.
// Returns false (out empty) only when the pair is not supported.
bool ConvertBytes(std::string_view text, const char* from, const char* to, std::string& out);

}  // namespace plat
