#pragma once
// cpp-httplib server that answers exactly one request per connection and
// closes it gracefully: the program's transports read until the server closes,
// and the JSON requests carry two bytes past their Content-Length, which a
// plain close() would answer with a reset instead of an end of stream.
#include <httplib.h>

#include <cstddef>
#include <string>

namespace tordex {

class OneShotServer : public httplib::Server {
  public:
    OneShotServer();
    // Binds 127.0.0.1:port (0 picks a free port) with a deep accept queue and a
    // worker pool of `threads`. Returns the port, or -1.
    int Bind(const std::string& host, int port, std::size_t threads, int backlog);

  private:
    bool process_and_close_socket(socket_t sock) override;
    std::size_t threads_ = 8;
};

}  // namespace tordex
