#pragma once
// The adb wire format: 24-byte little-endian headers followed by a payload.
#include <cstdint>
#include <string>
#include <string_view>

namespace phonesim {

constexpr std::uint32_t kCnxn = 0x4e584e43;
constexpr std::uint32_t kAuth = 0x48545541;
constexpr std::uint32_t kOpen = 0x4e45504f;
constexpr std::uint32_t kOkay = 0x59414b4f;
constexpr std::uint32_t kClse = 0x45534c43;
constexpr std::uint32_t kWrte = 0x45545257;

constexpr std::uint32_t kVersion = 0x01000001;
constexpr std::uint32_t kDeviceMaxData = 256 * 1024;
constexpr std::uint32_t kHostMaxPayload = 1024 * 1024;

struct Message {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::string payload;
};

std::string EncodeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          std::string_view payload);
// Blocking read of one message; false at end of stream, on a bad header or
// a payload longer than maxPayload.
bool ReadMessage(int fd, Message& msg, std::uint32_t maxPayload);

// Whole-buffer socket helpers (MSG_NOSIGNAL, EINTR retried).
bool WriteAll(int fd, std::string_view data);
bool ReadExact(int fd, char* buf, size_t n);

std::uint32_t GetU32(const char* p);
void PutU32(std::string& out, std::uint32_t v);
void PutU64(std::string& out, std::uint64_t v);

// A TCP listener on 127.0.0.1:port (0: any free port); -1 on failure.
int ListenLocal(int port, int* boundPort);
// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLocal(int port);

}  // namespace phonesim
