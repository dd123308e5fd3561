#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace phonesim {

std::uint32_t GetU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
           (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, std::uint64_t v) {
    PutU32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    PutU32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string EncodeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          std::string_view payload) {
    std::uint32_t sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    std::string out;
    out.reserve(24 + payload.size());
    PutU32(out, command);
    PutU32(out, arg0);
    PutU32(out, arg1);
    PutU32(out, static_cast<std::uint32_t>(payload.size()));
    PutU32(out, sum);
    PutU32(out, command ^ 0xFFFFFFFFu);
    out.append(payload);
    return out;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ReadExact(int fd, char* buf, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ReadMessage(int fd, Message& msg, std::uint32_t maxPayload) {
    char h[24];
    if (!ReadExact(fd, h, sizeof h)) return false;
    msg.command = GetU32(h);
    msg.arg0 = GetU32(h + 4);
    msg.arg1 = GetU32(h + 8);
    const std::uint32_t len = GetU32(h + 12);
    if (GetU32(h + 20) != (msg.command ^ 0xFFFFFFFFu) || len > maxPayload) return false;
    msg.payload.assign(len, '\0');
    return len == 0 || ReadExact(fd, msg.payload.data(), len);
}

namespace {
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

int ListenLocal(int port, int* boundPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (boundPort != nullptr) *boundPort = ntohs(a.sin_port);
    return fd;
}

int ConnectLocal(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace phonesim
