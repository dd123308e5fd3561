#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "json_text.h"

namespace tordex {
namespace {

// The socket of the request this worker thread is handling.
thread_local int tCurrentSocket = -1;
// How long the answer of this worker thread's request is held back.
thread_local int tAnswerLateMs = 0;
std::atomic<bool> gStopping{false};

// True when the announced Content-Length is above the limit.
bool AnnouncedTooLarge(const httplib::Request& req, std::size_t limit) {
    if (!req.has_header("Content-Length")) return false;
    std::string text = req.get_header_value("Content-Length");
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    return end != text.c_str() && n > limit;
}

void RefuseJson(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(JsonObject({{"retcode", "1"}, {"message", message}}), "application/json; charset=utf-8");
}

void RefuseRead(httplib::Response& res, BodyRead read) {
    if (read == BodyRead::TooLarge)
        RefuseJson(res, 413, "请求过大");
    else
        RefuseJson(res, 400, "请求不完整");
}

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

BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                  std::string& body) {
    if (AnnouncedTooLarge(req, limit)) return BodyRead::TooLarge;
    bool tooLarge = false;
    bool complete = reader([&](const char* data, size_t n) {
        if (body.size() + n > limit) {
            tooLarge = true;
            return false;  // stop reading: the rest is not wanted
        }
        body.append(data, n);
        return true;
    });
    if (tooLarge) return BodyRead::TooLarge;
    return complete ? BodyRead::Complete : BodyRead::Incomplete;
}

BodyRead ReadMultipart(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                       const std::function<void(const httplib::MultipartFormData&)>& onPart,
                       const std::function<void(const char*, std::size_t)>& onData) {
    if (AnnouncedTooLarge(req, limit)) return BodyRead::TooLarge;
    // A part's delimiter and head lines are counted with a fixed allowance
    // beside the names they carry.
    constexpr std::size_t kPartHead = 96;
    std::size_t seen = 0;
    bool tooLarge = false;
    auto count = [&](std::size_t n) {
        seen += n;
        if (seen > limit) tooLarge = true;
        return !tooLarge;
    };
    bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
            if (!count(kPartHead + part.name.size() + part.filename.size() + part.content_type.size()))
                return false;
            onPart(part);
            return true;
        },
        [&](const char* data, size_t n) {
            if (!count(n)) return false;
            onData(data, n);
            return true;
        });
    if (tooLarge) return BodyRead::TooLarge;
    return complete ? BodyRead::Complete : BodyRead::Incomplete;
}

OneShotServer::OneShotServer() {
    set_keep_alive_max_count(1);
    new_task_queue = [this] { return new httplib::ThreadPool(threads_); };
}

void OneShotServer::SetMaxBody(std::size_t bytes) {
    maxBody_ = bytes;
    set_payload_max_length(bytes);
}

OneShotServer& OneShotServer::Post(const std::string& pattern, HandlerWithContentReader handler) {
    httplib::Server::Post(pattern, std::move(handler));
    return *this;
}

OneShotServer& OneShotServer::Post(const std::string& pattern, Handler handler) {
    httplib::Server::Post(
        pattern, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            // The library's own request, filled in as if it had read the body.
            auto& filled = const_cast<httplib::Request&>(req);
            BodyRead read;
            if (req.is_multipart_form_data()) {
                httplib::MultipartFormData* current = nullptr;
                read = ReadMultipart(
                    req, reader, maxBody_,
                    [&](const httplib::MultipartFormData& part) {
                        current = &filled.files.emplace(part.name, part)->second;
                    },
                    [&](const char* data, std::size_t n) {
                        if (current) current->content.append(data, n);
                    });
            } else {
                read = ReadBody(req, reader, maxBody_, filled.body);
                if (read == BodyRead::Complete &&
                    req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
                    httplib::detail::parse_query_text(filled.body, filled.params);
            }
            if (read != BodyRead::Complete) return RefuseRead(res, read);
            if (Fault(req, res)) return;
            handler(req, res);
        });
    return *this;
}

OneShotServer& OneShotServer::Get(const std::string& pattern, Handler handler) {
    httplib::Server::Get(
        pattern, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            if (Fault(req, res)) return;
            handler(req, res);
        });
    return *this;
}

void OneShotServer::CloseRoutes() {
    Post(".*",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             std::string ignored;
             BodyRead read = req.is_multipart_form_data()
                                 ? ReadMultipart(
                                       req, reader, maxBody_, [](const httplib::MultipartFormData&) {},
                                       [](const char*, std::size_t) {})
                                 : ReadBody(req, reader, maxBody_, ignored);
             if (read != BodyRead::Complete) return RefuseRead(res, read);
             if (Fault(req, res)) return;
             RefuseJson(res, 404, "页面不存在");
         });
    // Other methods would have their bodies read whole by the library.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD" || req.method == "POST")
            return HandlerResponse::Unhandled;
        RefuseJson(res, 405, "不支持的请求方法");
        return HandlerResponse::Handled;
    });
}

void OneShotServer::Sleep(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

void OneShotServer::AnswerLate(int ms) {
    tAnswerLateMs = ms;
}

void OneShotServer::HoldAnswer() {
    const int ms = tAnswerLateMs;
    tAnswerLateMs = 0;
    if (ms > 0) Sleep(ms);
}

void OneShotServer::Stop() {
    gStopping = true;
    stop();
}

void OneShotServer::DropCurrentConnection() {
    if (tCurrentSocket >= 0) ::shutdown(tCurrentSocket, SHUT_RDWR);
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
    tCurrentSocket = sock;
    tAnswerLateMs = 0;
    {
        FdStream stream(sock);
        ok = process_request(stream, true, closed, nullptr);
    }
    tCurrentSocket = -1;
    LingeringClose(sock);
    return ok;
}

}  // namespace tordex
