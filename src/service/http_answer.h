#pragma once
// Reading one HTTP answer off a transport socket, in blocks: the header up to the empty
// line, then the body up to its announced end. Keep-alive servers leave the connection
// open after a complete answer, so the close is awaited only for an answer that announces
// neither a Content-Length nor chunked coding. The body is kept raw (chunk lines and all).
// The whole answer must arrive within one deadline, however steadily its bytes come, and
// no more of it is read than is kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/net_socket.h"

namespace svc {

// A whole answer must arrive within this long after the request went out (nominal ms).
inline constexpr std::int64_t kAnswerTimeoutMs = 30000;

// A header (interim answers included) longer than this is no answer the client can use.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bytes of a body kept; reading stops there. The replies are cut to 102,399 bytes after the
// UTF-8 conversion, which a UTF-8 text needs at most three times as many bytes for.
inline constexpr std::size_t kBodyKeep = 3 * 102400;

enum class AnswerEnd {
    Complete,       // the announced end arrived, kBodyKeep bytes of the body did, or the
                    // server closed (or reset) the connection
    TimedOut,       // the deadline passed first
    HeaderTooLong,  // kHeaderLimit bytes came without the header's end
};

struct Answer {
    std::string header;  // status line and headers with their line ends, the empty line included
    std::string body;    // at most kBodyKeep bytes
    AnswerEnd end = AnswerEnd::Complete;
    bool nothing = true;  // not a single byte arrived
};

Answer ReadAnswer(const Socket& socket, Deadline deadline);

// The code of a header's status line ("HTTP/1.1 200 OK"), -1 when it has none.
int StatusCode(std::string_view header);

// How the body of an answer ends, from its status and headers.
struct BodyFraming {
    enum Kind { None, Length, Chunked, UntilClose } kind = UntilClose;
    std::uint64_t length = 0;
};
BodyFraming FramingOf(std::string_view header);

}  // namespace svc
