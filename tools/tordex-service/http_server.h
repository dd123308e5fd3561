#pragma once
// cpp-httplib server that answers exactly one request per connection and
// closes it gracefully: the program's transports read until the server closes,
// and the JSON requests carry two bytes past their Content-Length, which a
// plain close() would answer with a reset instead of an end of stream.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tordex {

enum class BodyRead { Complete, TooLarge, Incomplete };

// Reads a plain (not multipart) body through `reader`, keeping at most
// `limit` bytes. A Content-Length above the limit is refused unread; a
// chunked or unannounced body is cut off once it passes the limit. A body
// that ends before its announced length or its last chunk is Incomplete.
BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                  std::string& body);
// The same for multipart bodies: part contents and part heads count towards the limit.
BodyRead ReadMultipart(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                       const std::function<void(const httplib::MultipartFormData&)>& onPart,
                       const std::function<void(const char*, std::size_t)>& onData);

class OneShotServer : public httplib::Server {
  public:
    OneShotServer();
    // Binds 127.0.0.1:port (0 picks a free port) with a deep accept queue and a
    // worker pool of `threads`. Returns the port, or -1.
    int Bind(const std::string& host, int port, std::size_t threads, int backlog);

    // The largest request body, chunked or not, multipart or not.
    void SetMaxBody(std::size_t bytes);
    std::size_t MaxBody() const { return maxBody_; }

    // Every POST body is read by the service itself, under the limit: plain
    // handlers get the body (and form fields) read for them first.
    OneShotServer& Post(const std::string& pattern, Handler handler);
    OneShotServer& Post(const std::string& pattern, HandlerWithContentReader handler);
    OneShotServer& Get(const std::string& pattern, Handler handler);

    // Faults asked for by a test (test mode): called with every request once
    // its body is read, and with its JSON type by routes that know one. True
    // when the request is finished by the fault.
    using FaultHook =
        std::function<bool(const httplib::Request&, httplib::Response&, const std::string& type)>;
    void SetFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }
    bool Fault(const httplib::Request& req, httplib::Response& res, const std::string& type = "") const {
        return faultHook_ && faultHook_(req, res, type);
    }

    // After the last route: other POST paths are drained under the limit and
    // answered 404; methods the service does not speak get 405 unread.
    void CloseRoutes();

    // Ends the connection of the request being handled on this thread
    // without an answer (the reply written after it goes nowhere).
    static void DropCurrentConnection();
    // The answer of the request being handled on this thread goes out ms
    // after it was handled (and stored): a client that gave up waiting has
    // had its request taken all the same.
    static void AnswerLate(int ms);
    // Called once the answer is ready, before it is written: waits out AnswerLate.
    static void HoldAnswer();
    // A wait that ends early once the server is stopping.
    static void Sleep(int ms);
    // Stops serving; safe in a signal handler.
    void Stop();

  private:
    bool process_and_close_socket(socket_t sock) override;
    std::size_t threads_ = 8;
    std::size_t maxBody_ = 256u << 20;
    FaultHook faultHook_;
};

}  // namespace tordex
