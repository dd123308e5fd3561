#pragma once
// Plain TCP client sockets for the transports: IPv4 look-up, a connect with a time-out,
// sends that never raise SIGPIPE and give up when the peer stops reading, receives
// bounded by a deadline. Every wait is nominal time through the clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace svc {

// Nominal time-outs (milliseconds, scaled by the clock).
inline constexpr std::int64_t kConnectTimeoutMs = 30000;
// A send that makes no progress for this long gives up.
inline constexpr std::int64_t kSendStallMs = 30000;

using Deadline = std::chrono::steady_clock::time_point;
// Now plus the scaled nominal duration.
Deadline DeadlineIn(std::int64_t nominalMs);
// A deadline that never comes.
inline constexpr Deadline kNoDeadline = Deadline::max();

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(other.Release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int Release();
    void Close();

  private:
    int m_fd = -1;
};

// Resolves host to its first IPv4 address and connects on port within kConnectTimeoutMs.
// The socket is left non-blocking: Send and Receive do the waiting. Invalid on failure.
Socket ConnectTcp(const std::string& host, std::uint16_t port);

enum class SendStatus { Sent, Broken, TimedOut };
// Sends all bytes; TimedOut when the peer took nothing for kSendStallMs or the deadline passed
// (also while the peer still takes bytes).
SendStatus Send(const Socket& socket, const char* data, std::size_t size, Deadline deadline = kNoDeadline);
inline SendStatus Send(const Socket& socket, const std::string& text, Deadline deadline = kNoDeadline) {
    return Send(socket, text.data(), text.size(), deadline);
}
// True when everything went out.
inline bool SendAll(const Socket& socket, const char* data, std::size_t size) {
    return Send(socket, data, size) == SendStatus::Sent;
}
inline bool SendAll(const Socket& socket, const std::string& text) {
    return Send(socket, text) == SendStatus::Sent;
}

enum class RecvStatus { Data, Closed, Error, TimedOut };
// One receive of at most size bytes, waiting until the deadline at most; count holds the
// bytes read for Data. TimedOut once the deadline has passed, even with bytes waiting.
RecvStatus Receive(const Socket& socket, char* buffer, std::size_t size, std::size_t& count,
                   Deadline deadline);

}  // namespace svc
