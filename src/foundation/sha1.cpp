/*
 * Computes SHA-1 in one pass over a file or a memory block. Both entry points reset the state,
 * feed whole 64-byte blocks through Blocks, hand the remainder to Finish once, and format the five
 * state words with Hex. The running state sits in the object, so one object serves one digest at a
 * time, but it can be used again afterwards.
 */
#include "foundation/sha1.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Must stay a multiple of 64: FileDigest passes a tail on only after a short read, so leftover
// bytes of a full chunk would be lost.
constexpr size_t kChunk = 4096;

inline std::uint32_t LoadBigEndian(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

// One round. The schedule lives in a 16-word ring; rounds 16 to 79 extend it
// in place. The callers rotate the roles of the five words instead of moving them.
template <int I>
[[gnu::always_inline]] inline void Round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                                         std::uint32_t& e, std::uint32_t* w) {
    std::uint32_t wi;
    if constexpr (I < 16) {
        wi = w[I];
    } else {
        wi = std::rotl(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
        w[I & 15] = wi;
    }
    if constexpr (I < 20) {
        e += d ^ (b & (c ^ d));  // choose
        e += 0x5A827999u;
    } else if constexpr (I < 40) {
        e += b ^ c ^ d;
        e += 0x6ED9EBA1u;
    } else if constexpr (I < 60) {
        e += (b & c) | (d & (b | c));  // majority
        e += 0x8F1BBCDCu;
    } else {
        e += b ^ c ^ d;
        e += 0xCA62C1D6u;
    }
    e += std::rotl(a, 5) + wi;
    b = std::rotl(b, 30);
}

template <int G>
[[gnu::always_inline]] inline void FiveRounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                              std::uint32_t& d, std::uint32_t& e, std::uint32_t* w) {
    // A round leaves its new value in the word passed as e, which the next call takes as a. After
    // five calls the names line up again, so groups can be chained without moving words.
    Round<G * 5 + 0>(a, b, c, d, e, w);
    Round<G * 5 + 1>(e, a, b, c, d, w);
    Round<G * 5 + 2>(d, e, a, b, c, w);
    Round<G * 5 + 3>(c, d, e, a, b, w);
    Round<G * 5 + 4>(b, c, d, e, a, w);
}

// The comma fold runs the groups strictly left to right, which the ring in w depends on; 16 groups
// of 5 give the 80 rounds.
template <size_t... G>
[[gnu::always_inline]] inline void AllRounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                             std::uint32_t& d, std::uint32_t& e, std::uint32_t* w,
                                             std::index_sequence<G...>) {
    (FiveRounds<static_cast<int>(G)>(a, b, c, d, e, w), ...);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

SHA1::SHA1() {
    Reset();
}

SHA1::~SHA1() = default;

void SHA1::Reset() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xEFCDAB89u;
    m_state[2] = 0x98BADCFEu;
    m_state[3] = 0x10325476u;
    m_state[4] = 0xC3D2E1F0u;
    m_countLow = 0;
    m_countHigh = 0;
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_bufferUsed = 0;
}

void SHA1::AddBits(std::uint32_t bits) {
    std::uint32_t before = m_countLow;
    m_countLow += bits;
    // A sum smaller than before means the low half wrapped: 0xFFFFFE00 + 512 gives 0, so one is
    // carried.
    if (m_countLow < before) ++m_countHigh;
}

void SHA1::Transform(const unsigned char* block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(block + 4 * i);
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    AllRounds(a, b, c, d, e, w, std::make_index_sequence<16>{});
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
}

void SHA1::Blocks(const unsigned char* data, size_t size) {
    for (size_t off = 0; off + 64 <= size; off += 64) {
        Transform(data + off);
        AddBits(512);
    }
}

void SHA1::Finish(const unsigned char* tail, size_t size) {
    // An empty tail may come with a null pointer (Digest of null and 0), which must not reach
    // memcpy.
    if (size > 0) std::memcpy(m_buffer, tail, size);
    m_bufferUsed = static_cast<std::uint32_t>(size);
    // Counted without the padding, as the stored length covers the message only.
    AddBits(static_cast<std::uint32_t>(size * 8));
    m_buffer[m_bufferUsed++] = 0x80;
    // A 55-byte tail grows to 56 and fits one block; a 56-byte tail needs two.
    if (m_bufferUsed > 56) {  // fewer than 9 bytes free: the count goes into one more block
        std::memset(m_buffer + m_bufferUsed, 0, 64 - m_bufferUsed);
        Transform(m_buffer);
        m_bufferUsed = 0;
    }
    std::memset(m_buffer + m_bufferUsed, 0, 56 - m_bufferUsed);
    for (int i = 0; i < 4; ++i) {
        m_buffer[56 + i] = static_cast<unsigned char>(m_countHigh >> (24 - 8 * i));
        m_buffer[60 + i] = static_cast<unsigned char>(m_countLow >> (24 - 8 * i));
    }
    Transform(m_buffer);
    m_bufferUsed = 0;
}

std::string SHA1::Hex() const {
    char text[41];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x%08x", m_state[0], m_state[1], m_state[2], m_state[3],
                  m_state[4]);
    return text;
}

bool SHA1::FileDigest(const char* fileName, std::string& out) {
    Reset();
    if (fileName == nullptr) return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, "rb"));
    if (!file) return false;
    auto chunk = std::make_unique<unsigned char[]>(kChunk);
    for (;;) {
        size_t got = std::fread(chunk.get(), 1, kChunk, file.get());
        if (got < kChunk && std::ferror(file.get())) return false;  // e.g. a folder
        size_t whole = got - got % 64;
        Blocks(chunk.get(), whole);
        // A short read is the end. A file of exactly 4096 bytes gets here on a second read of 0
        // bytes and finishes with an empty tail.
        if (got < kChunk) {
            Finish(chunk.get() + whole, got - whole);
            break;
        }
    }
    out = Hex();
    return true;
}

std::string SHA1::Digest(const void* data, size_t size) {
    Reset();
    auto bytes = static_cast<const unsigned char*>(data);
    size_t whole = size - size % 64;
    Blocks(bytes, whole);
    Finish(bytes + whole, size - whole);
    return Hex();
}
