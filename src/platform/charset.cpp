/*
 * Wraps iconv for conversions in memory and finds the system charset. ConvertBytes opens a
 * converter for each call and drives it in a loop, collecting the output piece by piece and
 * stepping over input that iconv rejects.
 */
#include "platform/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace plat {
namespace {

std::string ReadCharset() {
    // A private locale object: the process-wide locale stays untouched.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return "UTF-8";
    // Copied into a string before freelocale, since the returned text may belong to the locale
    // object.
    std::string name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII") return "UTF-8";
    return name;
}

class Iconv {
  public:
    // iconv_open takes the target first, the reverse of this constructor.
    Iconv(const char* from, const char* to) : m_cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

  private:
    iconv_t m_cd;
};

}  // namespace

const std::string& SystemCharset() {
    static const std::string charset = ReadCharset();
    return charset;
}

const char* Utf16Charset() {
    // Naming the byte order keeps iconv from writing a byte order mark, as it can for plain
    // UTF-16.
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

bool ConvertBytes(std::string_view text, const char* from, const char* to, std::string& out) {
    out.clear();
    Iconv cd(from, to);
    if (!cd.ok()) return false;
    // Skipping in steps of 2 keeps a UTF-16 source aligned to its units.
    const size_t unit = strncasecmp(from, "UTF-16", 6) == 0 ? 2 : 1;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    std::string buf(text.size() * 4 + 16, '\0');
    while (inLeft > 0) {
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        size_t rc = iconv(cd.get(), &in, &inLeft, &dst, &dstLeft);
        out.append(buf.data(), buf.size() - dstLeft);
        if (rc != static_cast<size_t>(-1)) break;
        // The output so far is already saved and iconv has moved in and inLeft on, so the loop
        // resumes with the whole buffer free.
        if (errno == E2BIG) continue;
        if (errno == EILSEQ) {  // skip one unit that is not text in this charset
            size_t step = std::min(inLeft, unit);
            in += step;
            inLeft -= step;
            continue;
        }
        break;  // EINVAL: a sequence cut at the end
    }
    // Flush a stateful encoder.
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    iconv(cd.get(), nullptr, nullptr, &dst, &dstLeft);
    out.append(buf.data(), buf.size() - dstLeft);
    return true;
}

}  // namespace plat
