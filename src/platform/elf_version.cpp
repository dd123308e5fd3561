#include "platform/elf_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace plat {
namespace {

constexpr char kSectionName[] = ".fileversion";
constexpr unsigned char kMagic[8] = {'F', 'I', 'L', 'E', 'V', 'E', 'R', 0};

class Reader {
  public:
    explicit Reader(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode))
            m_size = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Read(std::uint64_t offset, void* out, std::uint64_t size) const {
        if (m_fd < 0 || offset > m_size || size > m_size - offset) return false;
        auto* dst = static_cast<char*>(out);
        while (size > 0) {
            ssize_t n = ::pread(m_fd, dst, size, static_cast<off_t>(offset));
            if (n <= 0) return false;
            dst += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

  private:
    int m_fd;
    std::uint64_t m_size = 0;
};

// One section header, reduced to what the search needs.
struct Section {
    std::uint32_t name;
    std::uint32_t link;
    std::uint64_t offset;
    std::uint64_t size;
};

template <typename Ehdr, typename Shdr>
bool FindSection(const Reader& r, std::vector<unsigned char>& content) {
    Ehdr eh{};
    if (!r.Read(0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shoff == 0) return false;
    auto header = [&](std::uint64_t index, Section& s) {
        Shdr sh{};
        if (!r.Read(eh.e_shoff + index * sizeof(Shdr), &sh, sizeof sh)) return false;
        s = {sh.sh_name, sh.sh_link, sh.sh_offset, sh.sh_size};
        return true;
    };
    Section first{};
    if (!header(0, first)) return false;
    std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.size;
    std::uint64_t strIndex = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.link;
    if (count == 0 || count > 65536 * 16 || strIndex >= count) return false;
    Section names{};
    if (!header(strIndex, names)) return false;
    for (std::uint64_t i = 1; i < count; ++i) {
        Section s{};
        if (!header(i, s)) return false;
        char name[sizeof kSectionName] = {};
        if (s.name >= names.size ||
            !r.Read(names.offset + s.name, name, std::min<std::uint64_t>(sizeof name, names.size - s.name)))
            continue;
        if (std::memcmp(name, kSectionName, sizeof name) != 0) continue;
        if (s.size < 16 || s.size > 4096) return false;
        content.resize(s.size);
        return r.Read(s.offset, content.data(), s.size);
    }
    return false;
}

}  // namespace

bool ReadFileVersion(const std::string& path, FileVersion& version) {
    Reader r(path);
    unsigned char ident[EI_NIDENT] = {};
    if (!r.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    // Section headers are read in this machine's byte order.
    bool native = (ident[EI_DATA] == ELFDATA2LSB) == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (!native) return false;
    std::vector<unsigned char> content;
    bool found = ident[EI_CLASS] == ELFCLASS64   ? FindSection<Elf64_Ehdr, Elf64_Shdr>(r, content)
                 : ident[EI_CLASS] == ELFCLASS32 ? FindSection<Elf32_Ehdr, Elf32_Shdr>(r, content)
                                                 : false;
    if (!found || std::memcmp(content.data(), kMagic, sizeof kMagic) != 0) return false;
    for (size_t i = 0; i < 4; ++i) {
        version[i] = static_cast<std::uint16_t>(content[8 + 2 * i] | (content[9 + 2 * i] << 8));
    }
    return true;
}

}  // namespace plat
