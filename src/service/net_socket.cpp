#include "service/net_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"

namespace svc {

Deadline DeadlineIn(std::int64_t nominalMs) {
    return std::chrono::steady_clock::now() + plat::Scaled(nominalMs);
}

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

// Milliseconds for poll until the deadline, rounded up; 0 once it has passed.
int MsUntil(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Waits for events on fd until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, MsUntil(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the next call report the error
    }
}

bool Passed(Deadline deadline) {
    return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

Socket ConnectTcp(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    if (port == 0 || !FirstIpv4(host, address)) return {};
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()) return {};
    address.sin_port = htons(port);
    if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return {};
        if (!WaitFor(socket.Fd(), POLLOUT, DeadlineIn(kConnectTimeoutMs))) return {};
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    }
    return socket;
}

SendStatus Send(const Socket& socket, const char* data, std::size_t size, Deadline deadline) {
    while (size > 0) {
        // A peer that keeps taking a little never makes send wait: the deadline is looked at first.
        if (Passed(deadline)) return SendStatus::TimedOut;
        ssize_t sent = ::send(socket.Fd(), data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket.Fd(), POLLOUT, std::min(deadline, DeadlineIn(kSendStallMs))))
                return SendStatus::TimedOut;
            continue;
        }
        return SendStatus::Broken;
    }
    return SendStatus::Sent;
}

RecvStatus Receive(const Socket& socket, char* buffer, std::size_t size, std::size_t& count,
                   Deadline deadline) {
    count = 0;
    for (;;) {
        // A peer that keeps sending never makes recv wait: the deadline is looked at first.
        if (Passed(deadline)) return RecvStatus::TimedOut;
        ssize_t got = ::recv(socket.Fd(), buffer, size, 0);
        if (got > 0) {
            count = static_cast<std::size_t>(got);
            return RecvStatus::Data;
        }
        if (got == 0) return RecvStatus::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return RecvStatus::Error;
        if (!WaitFor(socket.Fd(), POLLIN, deadline)) return RecvStatus::TimedOut;
    }
}

}  // namespace svc
