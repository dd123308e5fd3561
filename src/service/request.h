#pragma once
// One HTTP/1.1 request over a plain TCP socket; the reply is read up to its announced end
// (or until the server closes, when it announces none).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The parts of a URL as Request::Post reads it (scheme upper-cased, path as passed in).
struct PostUrl {
    std::string scheme;
    std::string host;  // upper-cased, as found in the URL (the look-up uses the Request's host)
    std::uint16_t port = 80;
    std::string path;
};
// Splits a URL the way Post does; nullopt for a scheme other than HTTP (any case), a
// malformed port or a part longer than its buffer.
std::optional<PostUrl> SplitPostUrl(std::string_view url);

// The parts of an "http://host[:port]/path" URL; ok false (empty host, port 0) when
// "http://" is missing.
struct HttpUrl {
    bool ok = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};
HttpUrl SplitHttpUrl(std::string_view url);

class Request {
  public:
    Request() = default;
    explicit Request(std::string host) : m_hostName(std::move(host)) {}
    virtual ~Request() = default;

    // The host looked up and sent in "Host: ", whatever the URL says.
    void SetHostName(const std::string& host) { m_hostName = host; }
    const std::string& HostName() const { return m_hostName; }

    // sHeaderSend: on entry the body, on return the complete request text sent.
    // sHeaderReceive: status line and headers of the reply; sMessage: the raw body, its
    // first svc::kBodyKeep bytes. 0 on success, 1 on any failure (scheme, socket, look-up,
    // connection, size, send, no complete answer within the time-out, an answer without a
    // status line or with a header past svc::kHeaderLimit); LastServiceOutcome() tells which.
    int Post(bool isPost, const std::string& url, std::string& sHeaderSend, std::string& sHeaderReceive,
             std::string& sMessage) const;

  private:
    std::string m_hostName;
};
