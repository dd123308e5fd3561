/*
 * Computes a SHA-1 digest over bytes held in memory or read from a file and returns it as hex
 * text. Both entry points create a local hasher, feed it through Update and finish with Final, so
 * calls share no state. Update gathers input into 64-byte blocks and mixes each full one into five
 * running words, which Final prints after padding.
 */
#include "sha1.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace tordex {
namespace {

class Sha1 {
  public:
    // Accepts pieces of any length. A partly filled block stays in block_ until later input
    // completes it: 100 bytes give one Compress and leave used_ at 36.
    void Update(const unsigned char* p, size_t n) {
        total_ += n;
        while (n > 0) {
            size_t take = std::min(n, sizeof block_ - used_);
            std::copy(p, p + take, block_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += take;
            p += take;
            n -= take;
            if (used_ == block_.size()) {
                Compress();
                used_ = 0;
            }
        }
    }
    std::string Final() {
        // The bit count must be taken before padding, because Update also adds the padding bytes
        // to total_.
        std::uint64_t bits = total_ * 8;
        unsigned char pad = 0x80;
        Update(&pad, 1);
        // Zeros run up to byte 56, leaving 8 for the length. With 60 bytes pending, the 0x80 makes
        // 61, three zeros complete that block, and 56 more go into the next.
        unsigned char zero = 0;
        while (used_ != 56) Update(&zero, 1);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        Update(len, 8);
        std::string out;
        char hex[9];
        for (auto v : h_) {
            std::snprintf(hex, sizeof hex, "%08x", v);
            out += hex;
        }
        return out;
    }

  private:
    static std::uint32_t Rol(std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
    void Compress() {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                   (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
        for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            std::uint32_t t = Rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = t;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
    }

    std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<unsigned char, 64> block_{};
    size_t used_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

std::string Sha1OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Sha1 s;
    char buf[65536];
    while (in) {
        // The last read usually comes up short and sets the fail state, but gcount still reports
        // its bytes, so the tail is hashed before the loop ends.
        in.read(buf, sizeof buf);
        s.Update(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(in.gcount()));
    }
    return s.Final();
}

std::string Sha1OfText(const std::string& data) {
    Sha1 s;
    s.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return s.Final();
}

}  // namespace tordex
