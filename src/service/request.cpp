#include "service/request.h"

#include "foundation/debug_log.h"
#include "service/http_answer.h"
#include "service/net_socket.h"
#include "service/service_outcome.h"

namespace {

// Fixed part buffers of the request builder: scheme, host and path each keep room for
// their terminator, and the whole request must fit its buffer.
constexpr std::size_t kSchemeBuffer = 20;
constexpr std::size_t kHostBuffer = 256;
constexpr std::size_t kPathBuffer = 1024;
constexpr std::size_t kRequestBuffer = 102400;

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsHostChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Leading decimal digits as a port; 0 when there are none or the number is too large.
std::uint16_t ReadPort(std::string_view text) {
    unsigned long value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > 65535) return 0;
    }
    return i == 0 ? 0 : static_cast<std::uint16_t>(value);
}

std::string BuildRequest(bool isPost, const std::string& path, const std::string& host,
                         const std::string& body) {
    std::string text = isPost ? "POST " : "GET ";
    text += path;
    text += " HTTP/1.1\r\nHost: ";
    text += host;
    text += "\r\n";
    if (isPost) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text +=
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Accept: text/html;image/gif;image/jpeg;*/*\r\n"
        "Connection: Keep-Alive\r\n"
        "\r\n\r\n";
    if (isPost) text += body;
    return text;
}

}  // namespace

std::optional<PostUrl> SplitPostUrl(std::string_view url) {
    std::string upper(url);
    for (char& c : upper) c = AsciiUpper(c);

    PostUrl parts;
    std::size_t rest = 0;
    std::size_t colon = upper.find(':');
    if (colon != std::string::npos) {
        parts.scheme = upper.substr(0, colon);
        rest = colon + 1;
    } else {
        parts.scheme = "HTTP";
    }
    if (upper.compare(rest, 2, "//") == 0) rest += 2;

    std::size_t hostEnd = rest;
    while (hostEnd < upper.size() && IsHostChar(upper[hostEnd])) ++hostEnd;
    std::string hostPart = upper.substr(rest, hostEnd - rest);
    parts.path = std::string(url.substr(hostEnd));
    if (parts.path.empty()) parts.path = "/";

    std::size_t portColon = hostPart.find(':');
    if (portColon != std::string::npos) {
        parts.port = ReadPort(std::string_view(hostPart).substr(portColon + 1));
        parts.host = hostPart.substr(0, portColon);
    } else {
        parts.port = 80;
        parts.host = hostPart;
    }

    if (parts.scheme.size() >= kSchemeBuffer || hostPart.size() >= kHostBuffer ||
        parts.path.size() >= kPathBuffer)
        return std::nullopt;
    if (parts.scheme != "HTTP" || parts.port == 0) return std::nullopt;
    return parts;
}

HttpUrl SplitHttpUrl(std::string_view url) {
    HttpUrl parts;
    std::size_t start = url.find("http://");
    if (start == std::string_view::npos) return parts;
    std::string_view rest = url.substr(start + 7);
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        parts.host = std::string(rest.substr(0, colon));
        std::size_t slash = rest.find('/', colon);
        std::string_view number = rest.substr(
            colon + 1, slash == std::string_view::npos ? std::string_view::npos : slash - colon - 1);
        parts.port = ReadPort(number);
        if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));
    } else {
        parts.port = 80;
        std::size_t slash = rest.find('/');
        parts.host = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));
    }
    parts.ok = true;
    return parts;
}

int Request::Post(bool isPost, const std::string& url, std::string& sHeaderSend, std::string& sHeaderReceive,
                  std::string& sMessage) const {
    std::string body;
    if (isPost) {
        body = sHeaderSend;
        DebugLog(" send post req... \n");
    }
    std::optional<PostUrl> parts = SplitPostUrl(url);
    std::string text;
    if (parts) text = BuildRequest(isPost, parts->path, m_hostName, body);
    if (!parts || text.size() > kRequestBuffer) {
        SetServiceOutcome(ServiceFailure::Unusable);
        return 1;
    }

    svc::Socket socket = svc::ConnectTcp(m_hostName, parts->port);
    if (!socket.Valid()) {
        SetServiceOutcome(ServiceFailure::Unreachable);
        return 1;
    }
    DebugLog("connect ok--------");
    DebugLog("sendBuffer----------------222222222");
    DebugLog("sendBuffer----------------333333333333");
    switch (svc::Send(socket, text, svc::DeadlineIn(svc::kSendStallMs))) {
        case svc::SendStatus::Sent:
            break;
        case svc::SendStatus::Broken:
            SetServiceOutcome(ServiceFailure::Closed);
            return 1;
        case svc::SendStatus::TimedOut:
            SetServiceOutcome(ServiceFailure::NoAnswer);
            return 1;
    }
    DebugLog("sendBuffer----------------4444444444");

    DebugLog("recv--------------------1111111");
    svc::Answer answer = svc::ReadAnswer(socket, svc::DeadlineIn(svc::kAnswerTimeoutMs));
    DebugLog("recv--------------------22222222");
    DebugLog("recv--------------------3333");
    if (answer.end == svc::AnswerEnd::TimedOut) {
        SetServiceOutcome(ServiceFailure::NoAnswer);
        return 1;
    }
    if (answer.end == svc::AnswerEnd::HeaderTooLong) {
        DebugLog("answer header longer than %zu bytes", svc::kHeaderLimit);
        SetServiceOutcome(ServiceFailure::NotHttp);
        return 1;
    }
    // Without a status line nothing shows that the request was taken.
    if (answer.nothing || svc::StatusCode(answer.header) < 0) {
        SetServiceOutcome(answer.nothing ? ServiceFailure::Closed : ServiceFailure::NotHttp);
        return 1;
    }
    SetServiceOutcome(ServiceFailure::None);
    sHeaderSend = std::move(text);
    sHeaderReceive = std::move(answer.header);
    sMessage = std::move(answer.body);
    return 0;
}
