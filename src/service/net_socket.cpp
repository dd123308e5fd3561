#include "service/net_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "service/request.h"

namespace svc {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int Socket::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void Socket::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

bool FirstIpv4(const std::string& host, sockaddr_in& address) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    return true;
}

void SetReceiveTimeout(int fd) {
    auto wait = plat::Scaled(kReplyTimeoutMs).count();
    if (wait <= 0) wait = 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(wait % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

Socket ConnectTcp(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    if (port == 0 || !FirstIpv4(host, address)) return {};
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return {};
    address.sin_port = htons(port);
    int rc;
    do {
        rc = ::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    SetReceiveTimeout(socket.Fd());
    return socket;
}

bool SendAll(const Socket& socket, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(socket.Fd(), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

RecvStatus Receive(const Socket& socket, char* buffer, std::size_t size, std::size_t& count) {
    count = 0;
    for (;;) {
        ssize_t got = ::recv(socket.Fd(), buffer, size, 0);
        if (got > 0) {
            count = static_cast<std::size_t>(got);
            return RecvStatus::Data;
        }
        if (got == 0) return RecvStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvStatus::TimedOut;
        return RecvStatus::Error;
    }
}

}  // namespace svc
