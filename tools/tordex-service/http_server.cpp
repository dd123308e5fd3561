#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tordex {
namespace {

constexpr int kReadTimeoutMs = 10000;
constexpr int kWriteTimeoutMs = 10000;
// After the reply, bytes the client sent past its request (the program's two
// trailing blanks) are read until the client closes, it stays silent this long,
// or the total limit passes; a client holding its end open costs little.
constexpr int kLingerQuietMs = 100;
constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerMaxBytes = 1 << 20;

bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void Address(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// A buffered socket stream: httplib reads request lines one byte at a time.
class FdStream : public httplib::Stream {
  public:
    explicit FdStream(int fd) : fd_(fd) {}

    bool is_readable() const override { return pos_ < len_ || WaitFor(fd_, POLLIN, kReadTimeoutMs); }
    bool is_writable() const override { return WaitFor(fd_, POLLOUT, kWriteTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < len_) return Take(ptr, size);
        if (!WaitFor(fd_, POLLIN, kReadTimeoutMs)) return -1;
        if (size >= sizeof buf_) return Recv(ptr, size);
        ssize_t n = Recv(buf_, sizeof buf_);
        if (n <= 0) return n;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return Take(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    ssize_t Recv(char* ptr, size_t size) {
        for (;;) {
            ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    ssize_t Take(char* ptr, size_t size) {
        std::size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    int fd_;
    char buf_[4096];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Sends our FIN, then reads what the client still sends until it closes, so
// that the final close() finds nothing unread and does not reset the stream.
void LingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    char scratch[4096];
    std::size_t drained = 0;
    while (drained < kLingerMaxBytes) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(std::min<long>(left, kLingerQuietMs)))) break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

OneShotServer::OneShotServer() {
    set_keep_alive_max_count(1);
    new_task_queue = [this] { return new httplib::ThreadPool(threads_); };
}

int OneShotServer::Bind(const std::string& host, int port, std::size_t threads, int backlog) {
    threads_ = threads;
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound < 0) return -1;
    // The library listens with a tiny backlog; a second listen() deepens the
    // queue so thousands of simultaneous connects are not dropped.
    ::listen(svr_sock_, backlog);
    return bound;
}

bool OneShotServer::process_and_close_socket(socket_t sock) {
    bool closed = false;
    bool ok;
    {
        FdStream stream(sock);
        ok = process_request(stream, true, closed, nullptr);
    }
    LingeringClose(sock);
    return ok;
}

}  // namespace tordex
