#pragma once
// SHA-1 (FIPS 180-1) of a file's content, as sent with test results.
#include <cstddef>
#include <cstdint>
#include <string>

class SHA1 {
  public:
    SHA1();
    virtual ~SHA1();

    // out receives the 40-character lowercase hexadecimal digest of the file.
    // False (out unchanged) when the file cannot be opened or read.
    bool FileDigest(const char* fileName, std::string& out);
    bool FileDigest(const std::string& fileName, std::string& out) {
        return FileDigest(fileName.c_str(), out);
    }

    // The same over a memory block.
    std::string Digest(const void* data, size_t size);

  private:
    void Reset();
    void Transform(const unsigned char* block);
    // Feeds whole 64-byte blocks of data (size a multiple of 64).
    void Blocks(const unsigned char* data, size_t size);
    // Buffers the 0 to 63 remaining bytes, pads, and processes the last block(s).
    void Finish(const unsigned char* tail, size_t size);
    std::string Hex() const;
    void AddBits(std::uint32_t bits);

    std::uint32_t m_state[5];
    std::uint32_t m_countLow;   // message length in bits, low half
    std::uint32_t m_countHigh;  // and high half
    unsigned char m_buffer[64];
    std::uint32_t m_bufferUsed;
};
