#pragma once
// Plain TCP client sockets for the transports: IPv4 look-up, connect, whole sends that
// never raise SIGPIPE, receives bounded by a time-out.
#include <cstddef>
#include <cstdint>
#include <string>

namespace svc {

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

// Resolves host to its first IPv4 address and connects on port; the receive time-out
// of the reply (kReplyTimeoutMs through the clock) is set on the socket. Invalid on failure.
Socket ConnectTcp(const std::string& host, std::uint16_t port);

// Sends all bytes; false when the connection broke.
bool SendAll(const Socket& socket, const char* data, std::size_t size);
inline bool SendAll(const Socket& socket, const std::string& text) {
    return SendAll(socket, text.data(), text.size());
}

enum class RecvStatus { Data, Closed, Error, TimedOut };
// One receive of at most size bytes; count holds the bytes read for Data.
RecvStatus Receive(const Socket& socket, char* buffer, std::size_t size, std::size_t& count);

}  // namespace svc
