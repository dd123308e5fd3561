#include "service/http_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "foundation/debug_log.h"
#include "service/http_answer.h"
#include "service/net_socket.h"
#include "service/service_outcome.h"

namespace {

constexpr const char* kDelimiter = "----7df2de31b0d0c";
constexpr std::size_t kZipPartBuffer = 1024;
constexpr std::size_t kLogPartBuffer = 512;
constexpr std::size_t kHeaderBuffer = 102401;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Size from the directory entry; a missing file counts 0.
std::int64_t FileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::string HeaderBlock(const std::string& path, const std::string& host, std::int64_t contentLength) {
    return "POST " + path +
           " HTTP/1.1\r\nAccept:  */*\r\nContent-Type: multipart/form-data; "
           "boundary=--7df2de31b0d0c\r\nHost: " +
           host + "\r\nContent-Length: " + std::to_string(contentLength) +
           "\r\nConnection: Keep-Alive\r\n\r\n";
}

svc::Socket Connect(const std::string& host, std::uint16_t port) {
    svc::Socket socket = svc::ConnectTcp(host, port);
    if (socket.Valid())
        DebugLog("connect ok!");
    else
        SetServiceOutcome(ServiceFailure::Unreachable);
    return socket;
}

// Sends one part; a peer that breaks the connection or stops reading fails it.
bool SendPart(const svc::Socket& socket, const char* data, std::size_t size) {
    switch (svc::Send(socket, data, size)) {
        case svc::SendStatus::Sent:
            return true;
        case svc::SendStatus::Broken:
            SetServiceOutcome(ServiceFailure::Closed);
            return false;
        case svc::SendStatus::TimedOut:
            SetServiceOutcome(ServiceFailure::NoAnswer);
            return false;
    }
    return false;
}

bool SendParts(const svc::Socket& socket, std::initializer_list<const std::string*> parts) {
    for (const std::string* part : parts)
        if (!SendPart(socket, part->data(), part->size())) return false;
    return true;
}

// The whole file as announced: 0, -2 when the connection breaks or stalls, -1 when the
// file ends before its announced size.
int SendFile(const svc::Socket& socket, std::FILE* file, std::int64_t size) {
    std::int64_t sent = StreamFileChunks(
        file, size, [&socket](const char* data, std::size_t count) { return SendPart(socket, data, count); });
    if (sent < 0) return -2;
    if (sent != size) SetServiceOutcome(ServiceFailure::Unusable);
    return sent == size ? 0 : -1;
}

// The answer (status line, headers and body) appended, read up to its announced end
// within the answer time-out. The upload counts as sent either way; the caller reads the
// answer, and the outcome tells an answer that never came.
void ReadReply(const svc::Socket& socket, std::string& reply) {
    svc::Answer answer = svc::ReadAnswer(socket, svc::DeadlineIn(svc::kAnswerTimeoutMs));
    reply += answer.header;
    reply += answer.body;
    if (answer.end == svc::AnswerEnd::TimedOut)
        SetServiceOutcome(ServiceFailure::NoAnswer);
    else if (answer.end == svc::AnswerEnd::HeaderTooLong)
        SetServiceOutcome(ServiceFailure::NotHttp);
    else if (answer.nothing)
        SetServiceOutcome(ServiceFailure::Closed);
    else if (svc::StatusCode(answer.header) < 0)
        SetServiceOutcome(ServiceFailure::NotHttp);
    else
        SetServiceOutcome(ServiceFailure::None);
}

}  // namespace

std::int64_t StreamFileChunks(std::FILE* file, std::int64_t limit,
                              const std::function<bool(const char*, std::size_t)>& sink) {
    std::unique_ptr<char[]> chunk(new char[kUploadChunk]);
    std::int64_t total = 0;
    while (total < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, kUploadChunk));
        std::size_t got = std::fread(chunk.get(), 1, want, file);
        if (got == 0) break;
        if (!sink(chunk.get(), got)) return -1;
        total += static_cast<std::int64_t>(got);
    }
    return total;
}

CGetHttpData::CGetHttpData(const std::string& url) {
    HttpUrl parts = SplitHttpUrl(url);
    if (!parts.ok) return;
    m_host = parts.host;
    m_port = parts.port;
    m_path = parts.path;
    SetHostName(m_host);
}

int CGetHttpData::UploadZipFile(const std::string& path, std::string& reply) {
    const std::string partA = std::string(kDelimiter) +
                              "\r\nContent-Disposition: form-data; name=\"fe\"; filename=\"" + path +
                              "\"\r\nContent-type: application/x-zip-compressed\r\n\r\n";
    const std::string partB =
        std::string("\r\n") + kDelimiter + "\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup";
    const std::string tail = std::string("\r\n") + kDelimiter + "--\r\n\r\n";
    SetServiceOutcome(ServiceFailure::Unusable);
    if (partA.size() >= kZipPartBuffer) return -1;

    const std::int64_t size = FileSize(path);
    const std::int64_t contentLength =
        static_cast<std::int64_t>(partB.size() + tail.size() + partA.size()) + size;
    const std::string header = HeaderBlock(m_path, m_host, contentLength);
    if (header.size() >= kHeaderBuffer) return -1;

    svc::Socket socket = Connect(m_host, m_port);
    if (!socket.Valid()) return -2;
    if (!SendParts(socket, {&header, &partA})) return -2;

    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        SetServiceOutcome(ServiceFailure::Unusable);
        return -1;
    }
    if (int sent = SendFile(socket, file.get(), size); sent != 0) return sent;
    file.reset();
    if (!SendParts(socket, {&partB, &tail})) return -2;
    ReadReply(socket, reply);
    return 0;
}

int CGetHttpData::UploadLogFile(const std::string& token, const std::string& path, std::string& reply) {
    const std::string tokenPart = std::string(kDelimiter) +
                                  "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
                                  "\r\n";
    const std::string fileHead = std::string(kDelimiter) +
                                 "\r\nContent-Disposition: form-data; name=\"logFile\"; filename=\"" + path +
                                 "\"\r\nContent-type: application/octet-stream\r\n\r\n";
    const std::string afterFile = "\r\n";
    const std::string b1Part =
        std::string(kDelimiter) + "\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup\r\n";
    const std::string tail = std::string(kDelimiter) + "--\r\n";
    SetServiceOutcome(ServiceFailure::Unusable);
    if (tokenPart.size() >= kLogPartBuffer || fileHead.size() >= kLogPartBuffer) return -1;

    FilePtr file(std::fopen(path.c_str(), "rb"));
    const std::int64_t size = file ? FileSize(path) : 0;
    const std::int64_t contentLength =
        static_cast<std::int64_t>(tail.size() + fileHead.size() + b1Part.size() + tokenPart.size() +
                                  afterFile.size()) +
        size;
    const std::string header = HeaderBlock(m_path, m_host, contentLength);
    if (header.size() >= kHeaderBuffer) return -1;

    svc::Socket socket = Connect(m_host, m_port);
    if (!socket.Valid()) return -2;
    if (!SendParts(socket, {&header, &tokenPart, &fileHead})) return -2;
    if (file) {
        if (int sent = SendFile(socket, file.get(), size); sent != 0) return sent;
        file.reset();
    }
    if (!SendParts(socket, {&afterFile, &b1Part, &tail})) return -2;
    ReadReply(socket, reply);
    return 0;
}
