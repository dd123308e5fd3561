// libFuzzer target: what the service answers. The quote scan and the header
// readers take the input directly; the login and update-version requests get
// it from a server on 127.0.0.1, either as the body of a plain 200 answer or,
// when the first byte is odd, as the whole answer with status line and headers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "service/http_answer.h"
#include "service/reply_scan.h"
#include "service/service_request.h"

namespace {

std::mutex g_answerMutex;
std::string g_answer;

std::string CurrentAnswer() {
    std::lock_guard lock(g_answerMutex);
    return g_answer;
}

// Answers every connection with the current answer and closes its side; the
// request is read to its end afterwards so the close carries no reset.
void Serve(int listener) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        const std::string answer = CurrentAnswer();
        std::size_t done = 0;
        while (done < answer.size()) {
            const ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }
}

CServiceRequest* g_request = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDebugLog();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    std::thread(Serve, listener).detach();
    g_request = new CServiceRequest("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool raw = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The quote scan: pieces hold no quote and are never empty; a value is one of them.
    const std::vector<std::string> pieces = SplitAtQuotes(text);
    for (const std::string& piece : pieces) {
        if (piece.empty() || piece.find('"') != std::string::npos) __builtin_trap();
    }
    for (const char* key : {"retcode", "token", "uid", "message", "platform", "filePath"}) {
        if (auto value = ReplyValue(pieces, key); value && value->find('"') != std::string::npos)
            __builtin_trap();
        ReplyNumber(text, key, -7);
    }
    svc::StatusCode(text);
    const svc::BodyFraming framing = svc::FramingOf(text);
    if (framing.kind != svc::BodyFraming::Length && framing.length != 0) __builtin_trap();

    {
        std::lock_guard lock(g_answerMutex);
        g_answer =
            raw ? text
                : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    }
    SetLoginUser("fuzz", "secret");
    SetLoginToken("", 0);
    g_request->LoginRequest();
    // The token is held in its 128-byte field.
    if (GetLoginData().token.size() > 127) __builtin_trap();
    std::string version, fileUrl;
    g_request->UpdateVersionRequest(1 + (data[0] >> 1) % 2, version, fileUrl);
    if (version.size() > 127 || fileUrl.size() > 1023) __builtin_trap();
    return 0;
}
