// Transports and service requests, checked byte for byte against servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/program_dir.h"
#include "service/download.h"
#include "service/http_answer.h"
#include "service/http_upload.h"
#include "service/reply_scan.h"
#include "service/request.h"
#include "service/service_outcome.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/phone_fixture.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using testsupport::TempDir;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits up to ms for fd to become readable.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

int ListenLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

std::size_t ContentLength(const std::string& header) {
    std::string lower = header;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("content-length:");
    return at == std::string::npos ? 0 : std::stoul(header.substr(at + 15));
}

// Reads one request: the header block, Content-Length bytes after it, and whatever
// else arrives before the line goes quiet for 100 ms. Bounded by 5 s.
std::string ReadRequest(int fd) {
    std::string data;
    const std::int64_t deadline = NowMs() + 5000;
    std::size_t need = std::string::npos;
    char buffer[65536];
    while (NowMs() < deadline) {
        bool haveAll = need != std::string::npos && data.size() >= need;
        if (!Readable(fd, haveAll ? 100 : 500)) {
            if (haveAll) break;
            continue;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos)
            need = end + 4 + ContentLength(data.substr(0, end));
    }
    return data;
}

void SendText(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// A server on 127.0.0.1 that handles one connection after the other: records the exact
// bytes of each request and answers with a fixed reply (or stays silent), then closes.
class CaptureServer {
  public:
    explicit CaptureServer(std::string reply = "HTTP/1.1 200 OK\r\n\r\n", bool silent = false)
        : m_reply(std::move(reply)), m_silent(silent) {
        m_listen = ListenLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CaptureServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Connections() const { return m_connections; }
    std::vector<std::string> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Waits (up to 2 s) until count requests have been recorded.
    void WaitFor(std::size_t count) {
        const std::int64_t deadline = NowMs() + 2000;
        while (Requests().size() < count && NowMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string Last() {
        auto all = Requests();
        return all.empty() ? std::string() : all.back();
    }

  private:
    void Run() {
        while (!m_stop) {
            if (!Readable(m_listen, 50)) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            if (m_silent) {
                while (!m_stop) Readable(fd, 50) && ::recv(fd, m_scratch, sizeof m_scratch, 0) > 0;
                ::close(fd);
                continue;
            }
            std::string request = ReadRequest(fd);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            SendText(fd, m_reply);
            ::close(fd);
        }
    }

    std::string m_reply;
    bool m_silent;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    char m_scratch[4096];
    std::thread m_thread;
};

std::string HttpReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- URL splitting

namespace {

// One URL and the parts it should split into.
struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* path;
};

}  // namespace

TEST(UrlSplit, PostUrlCaseRulesPortsAndPaths) {
    const UrlCase cases[] = {
        {"http://svc.example/Auto/Service", true, "SVC.EXAMPLE", 80, "/Auto/Service"},
        {"HtTp://Svc:8080/Auto/MiXed?q=A", true, "SVC", 8080, "/Auto/MiXed?q=A"},
        {"http://svc:8080", true, "SVC", 8080, "/"},
        {"http://svc", true, "SVC", 80, "/"},
        {"svc/Path", true, "SVC", 80, "/Path"},   // no ":" at all: HTTP is assumed
        {"http:/svc/x", true, "", 80, "/svc/x"},  // a single "/" is kept and ends the host
        {"ftp://svc/x", false, "", 0, ""},
        {"HTTPS://svc/x", false, "", 0, ""},
        {"svc:8080/x", false, "", 0, ""},  // the text before the first ":" is the scheme
        {"http://svc:99999/x", false, "", 0, ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto parts = SplitPostUrl(c.url);
        ASSERT_EQ(parts.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
    }
    EXPECT_FALSE(SplitPostUrl("http://h/" + std::string(1024, 'p')));
    EXPECT_TRUE(SplitPostUrl("http://h/" + std::string(1022, 'p')));
}

TEST(UrlSplit, HttpUrlOnlyAcceptsHttpSlashSlash) {
    const UrlCase cases[] = {
        {"http://127.0.0.1:8081/Auto/Service/zip_file_upload", true, "127.0.0.1", 8081,
         "/Auto/Service/zip_file_upload"},
        {"http://svc.example/auto/apitest/uploadLog", true, "svc.example", 80, "/auto/apitest/uploadLog"},
        {"http://svc.example", true, "svc.example", 80, ""},
        {"HTTP://svc/x", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        HttpUrl parts = SplitHttpUrl(c.url);
        EXPECT_EQ(parts.ok, c.ok);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
    }
}

// ---------------------------------------------------------------- Request::Post

TEST(RequestPost, SendsTheExactBytesForATwentyByteBody) {
    CaptureServer server(HttpReply("{\"retcode\":\"0\"}"));
    Request request("127.0.0.1");
    std::string send = "0123456789abcdefghij";
    std::string header, body;
    ASSERT_EQ(request.Post(true, server.Url("/Auto/Service"), send, header, body), 0);
    const std::string expected =
        "POST /Auto/Service HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Content-Length: 20\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Accept: text/html;image/gif;image/jpeg;*/*\r\n"
        "Connection: Keep-Alive\r\n"
        "\r\n\r\n"
        "0123456789abcdefghij";
    EXPECT_EQ(server.Last(), expected);
    EXPECT_EQ(send, expected);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body, "{\"retcode\":\"0\"}");
}

TEST(RequestPost, UsesItsOwnHostNameAndSendsSlashForAnEmptyPath) {
    CaptureServer server;
    Request request("localhost");
    std::string send, header, body;
    const std::string url = "http://no-such-host.invalid:" + std::to_string(server.Port());
    ASSERT_EQ(request.Post(true, url, send, header, body), 0);
    EXPECT_EQ(server.Last().substr(0, 41), "POST / HTTP/1.1\r\nHost: localhost\r\nContent");
    EXPECT_NE(server.Last().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(RequestPost, HeaderEndsAtTheEmptyLineAndTheBodyIsKeptRaw) {
    const std::string big = Pattern(5000);
    struct Case {
        std::string reply;
        std::string header;
        std::string body;
    } cases[] = {
        // The body is the announced length, not what follows it.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nABCDEF", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         "AB"},
        // Cut exactly after CR LF CR LF, nothing following.
        {"HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n", ""},
        // Bare line feeds end lines too; the body spans many 511-byte pieces.
        {"HTTP/1.0 200 OK\nX: 1\n\n" + big, "HTTP/1.0 200 OK\nX: 1\n\n", big},
        // A reply closed inside the header is returned as far as it arrived.
        {"HTTP/1.1 200 OK\r\nX-Cut", "HTTP/1.1 200 OK\r\nX-Cut", ""},
    };
    for (const Case& c : cases) {
        CaptureServer server(c.reply);
        Request request("127.0.0.1");
        std::string send = "x", header, body;
        ASSERT_EQ(request.Post(true, server.Url("/"), send, header, body), 0);
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(body, c.body);
    }
}

TEST(RequestPost, RefusesBeforeAnyConnection) {
    CaptureServer server;
    Request request("127.0.0.1");
    const std::string port = std::to_string(server.Port());
    for (std::string url : {"ftp://127.0.0.1:" + port + "/x", "HTTPS://127.0.0.1:" + port + "/x"}) {
        std::string send = "body", header, body;
        EXPECT_EQ(request.Post(true, url, send, header, body), 1) << url;
    }
    std::string huge(102400, 'x'), header, body;
    EXPECT_EQ(request.Post(true, server.Url("/"), huge, header, body), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Connections(), 0);

    std::uint16_t closedPort = 0;
    ::close(ListenLoopback(closedPort));
    std::string send = "x";
    EXPECT_EQ(request.Post(true, "http://127.0.0.1:" + std::to_string(closedPort) + "/", send, header, body),
              1);
    Request unnamed("");
    EXPECT_EQ(unnamed.Post(true, server.Url("/"), send, header, body), 1);
}

TEST(RequestPost, AServerThatNeverAnswersFailsAfterTheReceiveTimeOut) {
    plat::SetTimeScale(0.01);  // 30 s become 0.3 s
    CaptureServer server("", true);
    Request request("127.0.0.1");
    std::string send = "x", header, body;
    const std::int64_t start = NowMs();
    EXPECT_EQ(request.Post(true, server.Url("/"), send, header, body), 1);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::NoAnswer);
    plat::SetTimeScale(1);
}

// ---------------------------------------------------------------- uploads

namespace {

const std::string kDelim = "----7df2de31b0d0c";

std::string UploadHeader(const std::string& path, const std::string& host, std::size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nAccept:  */*\r\nContent-Type: multipart/form-data; "
           "boundary=--7df2de31b0d0c\r\nHost: " +
           host + "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: Keep-Alive\r\n\r\n";
}

}  // namespace

TEST(Upload, FileIsReadInChunksOfAtMost102400Bytes) {
    TempDir dir;
    const std::string path = dir / "chunks.bin";
    WriteFile(path, Pattern(256000));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::size_t> sizes;
    std::string seen;
    std::int64_t total = StreamFileChunks(f, 256000, [&](const char* data, std::size_t n) {
        sizes.push_back(n);
        seen.append(data, n);
        return true;
    });
    std::fclose(f);
    EXPECT_EQ(total, 256000);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{102400, 102400, 51200}));
    EXPECT_EQ(seen, Pattern(256000));
}

TEST(Upload, ZipOfTwoAndAHalfChunksGoesOutWithTheAnnouncedLength) {
    TempDir dir;
    const std::string path = dir / "logfile" / "result.zip";
    std::filesystem::create_directories(dir / "logfile");
    const std::string content = Pattern(256000);
    WriteFile(path, content);
    CaptureServer server(HttpReply("{\"retcode\":\"0\"}"));

    CGetHttpData upload(server.Url("/Auto/Service/zip_file_upload"));
    std::string reply = "kept:";
    ASSERT_EQ(upload.UploadZipFile(path, reply), 0);

    const std::string partA = kDelim + "\r\nContent-Disposition: form-data; name=\"fe\"; filename=\"" + path +
                              "\"\r\nContent-type: application/x-zip-compressed\r\n\r\n";
    const std::string partB = "\r\n" + kDelim + "\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup";
    const std::string tail = "\r\n" + kDelim + "--\r\n\r\n";
    const std::size_t length = content.size() + partA.size() + partB.size() + tail.size();
    EXPECT_EQ(server.Last(), UploadHeader("/Auto/Service/zip_file_upload", "127.0.0.1", length) + partA +
                                 content + partB + tail);
    EXPECT_EQ(reply, "kept:" + HttpReply("{\"retcode\":\"0\"}"));
}

TEST(Upload, ZipFailures) {
    TempDir dir;
    CaptureServer server;
    std::string reply;
    // The head and part A are out before the missing file is noticed.
    CGetHttpData missing(server.Url("/up"));
    EXPECT_EQ(missing.UploadZipFile((dir / "missing.zip").string(), reply), -1);
    server.WaitFor(1);
    EXPECT_NE(server.Last().find("filename=\"" + (dir / "missing.zip").string() + "\""), std::string::npos);
    // A path too long for the part buffer fails before connecting.
    const int before = server.Connections();
    CGetHttpData longPath(server.Url("/up"));
    EXPECT_EQ(longPath.UploadZipFile(std::string(1000, 'p'), reply), -1);
    EXPECT_EQ(server.Connections(), before);
    // No listener, no "http://", no host.
    std::uint16_t closedPort = 0;
    ::close(ListenLoopback(closedPort));
    WriteFile(dir / "a.zip", "zip");
    EXPECT_EQ(CGetHttpData("http://127.0.0.1:" + std::to_string(closedPort) + "/up")
                  .UploadZipFile((dir / "a.zip").string(), reply),
              -2);
    EXPECT_EQ(CGetHttpData("").UploadZipFile((dir / "a.zip").string(), reply), -2);
}

TEST(Upload, LogFileWithAnEmptyTokenStillSendsTheTokenPart) {
    TempDir dir;
    const std::string path = dir / "testresult.zip";
    WriteFile(path, "LOGDATA");
    CaptureServer server(HttpReply("{\"retcode\":\"0\",\"message\":\"ok\"}"));
    std::string reply;
    ASSERT_EQ(CGetHttpData(server.Url("/auto/apitest/uploadLog")).UploadLogFile("", path, reply), 0);

    const std::string tokenPart = kDelim + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n\r\n";
    const std::string head = kDelim + "\r\nContent-Disposition: form-data; name=\"logFile\"; filename=\"" +
                             path + "\"\r\nContent-type: application/octet-stream\r\n\r\n";
    const std::string b1 = kDelim + "\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup\r\n";
    const std::string tail = kDelim + "--\r\n";
    const std::string parts = tokenPart + head + "LOGDATA" + "\r\n" + b1 + tail;
    EXPECT_EQ(server.Last(), UploadHeader("/auto/apitest/uploadLog", "127.0.0.1", parts.size()) + parts);
    EXPECT_NE(reply.find("\"message\":\"ok\""), std::string::npos);

    // A file that cannot be opened goes out as an empty file part.
    const std::string gone = (dir / "gone.zip").string();
    ASSERT_EQ(CGetHttpData(server.Url("/u")).UploadLogFile("tok", gone, reply), 0);
    const std::string tokenPart2 =
        kDelim + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok\r\n";
    const std::string head2 = kDelim + "\r\nContent-Disposition: form-data; name=\"logFile\"; filename=\"" +
                              gone + "\"\r\nContent-type: application/octet-stream\r\n\r\n";
    const std::string parts2 = tokenPart2 + head2 + "\r\n" + b1 + tail;
    EXPECT_EQ(server.Last(), UploadHeader("/u", "127.0.0.1", parts2.size()) + parts2);
}

// ---------------------------------------------------------------- downloads

namespace {

// Serves one file with HEAD and byte ranges, one connection after the other, and can
// misbehave in the ways a real server might.
class RangeServer {
  public:
    enum class Fault { None, IgnoreRange, DropThirdRange, NoLength };
    RangeServer(std::string content, Fault fault) : m_content(std::move(content)), m_fault(fault) {
        m_listen = ListenLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~RangeServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/files/app.apk"; }
    std::vector<std::string> Ranges() {
        std::lock_guard lock(m_mutex);
        auto sorted = m_ranges;
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
        return sorted;
    }

  private:
    void Run() {
        while (!m_stop) {
            if (!Readable(m_listen, 50)) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd, ReadRequest(fd));
            ::close(fd);
        }
    }
    void Serve(int fd, const std::string& request) {
        const std::string close = "Connection: close\r\n";
        if (request.rfind("HEAD ", 0) == 0) {
            std::string length = m_fault == Fault::NoLength
                                     ? ""
                                     : "Content-Length: " + std::to_string(m_content.size()) + "\r\n";
            SendText(fd, "HTTP/1.1 200 OK\r\n" + length + close + "\r\n");
            return;
        }
        std::size_t at = request.find("Range: bytes=");
        if (at == std::string::npos) return;
        std::string range = request.substr(at + 13, request.find("\r\n", at) - at - 13);
        {
            std::lock_guard lock(m_mutex);
            m_ranges.push_back(range);
        }
        const std::size_t first = std::stoul(range);
        const std::size_t last = std::stoul(range.substr(range.find('-') + 1));
        if (m_fault == Fault::IgnoreRange) {
            SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_content.size()) + "\r\n" +
                             close + "\r\n" + m_content);
            return;
        }
        if (m_fault == Fault::DropThirdRange && first == 2 * (m_content.size() / 5)) return;
        const std::string part = m_content.substr(first, last - first + 1);
        SendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(part.size()) +
                         "\r\nContent-Range: bytes " + range + "/" + std::to_string(m_content.size()) +
                         "\r\n" + close + "\r\n" + part);
    }

    std::string m_content;
    Fault m_fault;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_ranges;
    std::thread m_thread;
};

}  // namespace

TEST(Download, SplitsIntoFiveRangesWithTheRestInTheLast) {
    ByteRange r[5];
    SplitRanges(10001, r);
    EXPECT_EQ(r[0].first, 0);
    EXPECT_EQ(r[0].last, 1999);
    EXPECT_EQ(r[3].last, 7999);
    EXPECT_EQ(r[4].first, 8000);
    EXPECT_EQ(r[4].last, 10000);
    SplitRanges(5'000'000'004LL, r);  // beyond 32 bits
    EXPECT_EQ(r[4].first, 4'000'000'000LL);
    EXPECT_EQ(r[4].last, 5'000'000'003LL);
}

TEST(Download, TenThousandBytesAreRefusedAndOneMoreIsFetchedInFiveRanges) {
    TempDir dir;
    const std::string path = dir / "app.apk";
    {
        RangeServer server(Pattern(10000), RangeServer::Fault::None);
        EXPECT_EQ(DownloadFile(server.Url(), path), kDownloadRefused);
        EXPECT_TRUE(server.Ranges().empty());
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
    RangeServer server(Pattern(10001), RangeServer::Fault::None);
    ASSERT_EQ(DownloadFile(server.Url(), path), 0);
    EXPECT_EQ(ReadFile(path), Pattern(10001));
    EXPECT_EQ(server.Ranges(),
              (std::vector<std::string>{"0-1999", "2000-3999", "4000-5999", "6000-7999", "8000-10000"}));
}

TEST(Download, FailuresAreNeverReportedAsSuccess) {
    TempDir dir;
    const std::string path = dir / "app.apk";
    struct Case {
        RangeServer::Fault fault;
        int expected;
    } cases[] = {
        {RangeServer::Fault::NoLength, kDownloadRefused},
        {RangeServer::Fault::IgnoreRange, kDownloadRangeFailed},
        {RangeServer::Fault::DropThirdRange, kDownloadRangeFailed},
    };
    for (const Case& c : cases) {
        RangeServer server(Pattern(50000), c.fault);
        EXPECT_EQ(DownloadFile(server.Url(), path), c.expected);
    }
    std::uint16_t closedPort = 0;
    ::close(ListenLoopback(closedPort));
    EXPECT_EQ(DownloadFile("http://127.0.0.1:" + std::to_string(closedPort) + "/x.apk", path),
              kDownloadRefused);
    EXPECT_EQ(DownloadFile("http://127.0.0.1:1/x.apk", (dir / "no" / "such" / "dir.apk").string()),
              kDownloadRefused);
}

// ---------------------------------------------------------------- reply scan

TEST(ReplyScan, QuoteSplitRules) {
    struct Case {
        const char* reply;
        const char* key;
        int fallback;
        int number;
        const char* value;  // nullptr: absent
    } cases[] = {
        {R"({"retcode":"0","token":"abc"})", "retcode", -1, 0, "0"},
        {R"({"retcode":"7"})", "retcode", -1, 7, "7"},
        // A bare number: the piece two after the key is the next key's name, read as 0.
        {R"({"retcode":1,"token":"abc"})", "retcode", -1, 0, "token"},
        // Styled replies read the same way.
        {"{\n   \"retcode\" : \"-3\",\n   \"uid\" : \"42\"\n}\n", "uid", -1, 42, "42"},
        // The last occurrence wins.
        {R"({"token":"first","x":{"token":"second"}})", "token", 0, 0, "second"},
        // An occurrence among the last two pieces has no value and leaves the earlier one.
        {R"({"k":"1","k")", "k", -1, 1, "1"},
        {R"({"retcode":")", "retcode", -1, -1, nullptr},
        // Consecutive quotes give no piece, so an empty value reads the next piece.
        {R"({"retcode":"","a":"b"})", "retcode", -1, 0, ","},
        {"retcode 0", "retcode", -1, -1, nullptr},
        {"", "retcode", 5, 5, nullptr},
        {R"({"Retcode":"0"})", "retcode", -1, -1, nullptr},
        {R"({"retcode":" 12abc"})", "retcode", -1, 12, " 12abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto value = ReplyValue(c.reply, c.key);
        ASSERT_EQ(value.has_value(), c.value != nullptr);
        if (value) {
            EXPECT_EQ(*value, c.value);
        }
        EXPECT_EQ(ReplyNumber(c.reply, c.key, c.fallback), c.number);
    }
    EXPECT_EQ(SplitAtQuotes(R"(a""b"c)"), (std::vector<std::string>{"a", "b", "c"}));
}

// ---------------------------------------------------------------- service requests

namespace {

std::string BodyOf(const std::string& request) {
    std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class ServiceRequestTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::OverrideProgramDir(m_dir.path().string()); }
    void TearDown() override { plat::OverrideProgramDir(""); }
    std::string DebugLogText() { return ReadFile((m_dir / "debug.log").string()); }
    CServiceRequest For(CaptureServer& server) {
        return CServiceRequest("127.0.0.1:" + std::to_string(server.Port()));
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(ServiceRequestTest, LoginSendsSortedParamsAndKeepsTheLaterToken) {
    CaptureServer server(HttpReply(R"({"retcode":"0","token":"old","uid":"17","x":{"token":"new"}})"));
    SetLoginUser("13800000000", "s3cret-pass");
    SetToolVersionText("1.0.0.0");
    ASSERT_EQ(For(server).LoginRequest(), 0);
    EXPECT_EQ(BodyOf(server.Last()),
              "\r\n{\n   \"params\" : {\n      \"mobile\" : \"13800000000\",\n      \"password\" : "
              "\"s3cret-pass\",\n"
              "      \"vcersion\" : \"1.0.0.0\"\n   },\n   \"type\" : \"login\"\n}\n  ");
    EXPECT_EQ(GetLoginData().token, "new");
    EXPECT_EQ(GetLoginData().uid, 17);
    const std::string log = DebugLogText();
    EXPECT_NE(log.find("start send login request......"), std::string::npos);
    EXPECT_NE(log.find("login end"), std::string::npos);
    EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
}

TEST_F(ServiceRequestTest, ReplyRulesPerRequest) {
    // One reply without "retcode", one with a bare number, one with the draw message.
    CaptureServer noRetcode(HttpReply(R"({"message":"ok"})"));
    CaptureServer bareOne(HttpReply(R"({"retcode":1,"message":"x"})"));
    CaptureServer drawn(HttpReply(R"({"retcode":"3","message":"任务领取成功"})"));
    CaptureServer already(HttpReply(R"({"message":"任务已领取"})"));
    CaptureServer other(HttpReply(R"({"retcode":"0","message":"任务已过期"})"));
    EXPECT_EQ(For(noRetcode).UpTestResult("{}"), 0);
    EXPECT_EQ(For(noRetcode).SubmitTask("t", "9", "861234567890123"), -1);
    EXPECT_EQ(For(noRetcode).LoginRequest(), -1);
    EXPECT_EQ(For(bareOne).SubmitTask("t", "9", "861234567890123"), 0);
    EXPECT_EQ(For(drawn).ReceiveTask("t", "9", "861234567890123"), 0);
    EXPECT_EQ(For(already).ReceiveTask("t", "9", "861234567890123"), 0);
    EXPECT_EQ(For(other).ReceiveTask("t", "9", "861234567890123"), -1);
    EXPECT_EQ(For(noRetcode).ReceiveTask("t", "9", "861234567890123"), -1);
    EXPECT_EQ(BodyOf(drawn.Last()),
              "\r\n{\n   \"params\" : {\n      \"phone_only_number\" : \"861234567890123\",\n      "
              "\"task_id\" : \"9\"\n"
              "   },\n   \"token\" : \"t\",\n   \"type\" : \"draw_task\"\n}\n  ");

    // UpRavlinResult reads only the first 1,023 bytes of the reply.
    CaptureServer late(HttpReply("{\"pad\":\"" + std::string(1100, 'p') + "\",\"retcode\":\"1\"}"));
    EXPECT_EQ(For(late).UpRavlinResult("{}"), 0);
    EXPECT_EQ(For(late).UpTestResult("{}"), -1);
    EXPECT_EQ(BodyOf(late.Last()), "\r\n{}  ");

    // A dead service is a failure for every request.
    std::uint16_t closedPort = 0;
    ::close(ListenLoopback(closedPort));
    CServiceRequest dead("127.0.0.1:" + std::to_string(closedPort));
    std::string reply, version, url;
    EXPECT_EQ(dead.UpTestResult("{}"), -1);
    EXPECT_EQ(dead.UpdateVersionRequest(1, version, url), -1);
    EXPECT_EQ(dead.CompareDeviceTaskListRequest("{}  ", reply), -1);
}

TEST_F(ServiceRequestTest, UpdateCheckOnTheWireAndByPlatform) {
    CaptureServer server(
        HttpReply(R"({"platform":"1","appVersion":"1.0.2.0","filePath":"http://h/tordex.run"})"));
    CServiceRequest service = For(server);
    std::string version, url;
    ASSERT_EQ(service.UpdateVersionRequest(1, version, url), 0);
    EXPECT_EQ(version, "1.0.2.0");
    EXPECT_EQ(url, "http://h/tordex.run");
    const std::string host = "127.0.0.1";
    EXPECT_EQ(server.Last(),
              "POST /Auto/Service HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Length: 35\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Accept: text/html;image/gif;image/jpeg;*/*\r\nConnection: Keep-Alive\r\n\r\n\r\n"
                  "{\n   \"type\" : \"update_version\"\n}\n  ");
    // Platform 2 goes to /Auto/ravlin; an answer for platform 1 is a failure there.
    EXPECT_EQ(service.UpdateVersionRequest(2, version, url), -1);
    EXPECT_EQ(server.Last().rfind("POST /Auto/ravlin HTTP/1.1\r\n", 0), 0u);
}

TEST_F(ServiceRequestTest, HeartBeatMasksTheTokenAndSendsNullParamsForNoDevice) {
    CaptureServer server(HttpReply(R"({"retcode":"0"})"));
    CServiceRequest service = For(server);
    std::string reply;
    ASSERT_EQ(service.UpDeviceStateRequest("tok-SECRET-123", {}, reply), 0);
    EXPECT_EQ(BodyOf(server.Last()),
              "\r\n{\n   \"params\" : null,\n   \"token\" : \"tok-SECRET-123\",\n   \"type\" : "
              "\"heartBeat\"\n}\n  ");
    EXPECT_EQ(reply, R"({"retcode":"0"})");

    std::vector<HeartBeatDevice> devices{{"861234567890123", "Xiaomi", "MI 8", "9", 3},
                                         {"861234567890124", "HUAWEI", "P30", "10", 2}};
    ASSERT_EQ(service.UpDeviceStateRequest("tok-SECRET-123", devices, reply), 0);
    const std::string body = BodyOf(server.Last());
    EXPECT_NE(
        body.find("\"imei\" : \"861234567890123\",\n            \"lineType\" : \"3\",\n"
                  "            \"phoneModel\" : \"Xiaomi MI 8\",\n            \"phoneVersion\" : \"9\""),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("\"lineType\" : \"2\""), std::string::npos);

    const std::string log = DebugLogText();
    EXPECT_EQ(log.find("tok-SECRET-123"), std::string::npos);
    EXPECT_NE(log.find("\"token\" : \"**************\""), std::string::npos);
    EXPECT_NE(log.find("UpDeviceStateRequest  end"), std::string::npos);
}

TEST_F(ServiceRequestTest, ZipUploadWordsByType) {
    CaptureServer server(HttpReply(R"({"retcode":"0"})"));
    CServiceRequest service = For(server);
    const std::string zip = (m_dir / "r.zip").string();
    WriteFile(zip, "PK-data");
    const char* words[] = {"zip_file_upload", "monkey_file_upload", "ravlin_file_upload",
                           "ravlin_fail_upload"};
    for (int type = 0; type < 4; ++type) {
        ASSERT_EQ(service.UpZipFileRequest(zip, type), 0);
        EXPECT_EQ(server.Last().rfind(std::string("POST /Auto/Service/") + words[type] + " HTTP/1.1\r\n", 0),
                  0u);
    }
    const int connections = server.Connections();
    EXPECT_EQ(service.UpZipFileRequest(zip, 4), -2);
    EXPECT_EQ(service.UpZipFileRequest(zip, -1), -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Connections(), connections);
    EXPECT_EQ(service.UpZipFileRequest((m_dir / "none.zip").string(), 0), -1);

    CaptureServer noRetcode(HttpReply("{}"));
    EXPECT_EQ(For(noRetcode).UpZipFileRequest(zip, 0), -1);
    EXPECT_NE(DebugLogText().find("上传失败"), std::string::npos);
}

TEST_F(ServiceRequestTest, ProgramWideObjectTakesTheServiceHostFromTheSettings) {
    CaptureServer server(HttpReply(R"({"retcode":"0"})"));
    const std::string conf = (m_dir / "start.conf").string();
    WriteFile(conf, "[default]\nserviceHost=127.0.0.1:" + std::to_string(server.Port()) + "\n");
    SetSettingsFilePath(conf);
    InitServiceClient();
    SetSettingsFilePath("");
    EXPECT_EQ(m_httpReq.ServiceHost(), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(m_httpReq.UpTestResult("{}"), 0);
    EXPECT_EQ(server.Last().rfind("POST /Auto/Service HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
}

TEST_F(ServiceRequestTest, OneObjectServesManyThreadsAtOnce) {
    CaptureServer server(HttpReply(R"({"retcode":"0"})"));
    CServiceRequest service = For(server);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (service.UpTestResult("{\"n\":\"" + std::to_string(i) + "\"}") == 0) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) bodies.push_back(BodyOf(r));
    std::sort(bodies.begin(), bodies.end());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "\r\n{\"n\":\"" + std::to_string(i) + "\"}  ");
}

// ---------------------------------------------------------------- servers that keep, trickle or hang

namespace {

// Waits until the peer closes, the server stops or ms pass.
void HoldOpen(int fd, const std::atomic<bool>& stop, int ms = 10000) {
    char scratch[4096];
    const std::int64_t until = NowMs() + ms;
    while (!stop && NowMs() < until)
        if (Readable(fd, 20) && ::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
}

// A server on 127.0.0.1 whose answers are written by a handler, one connection after the
// other: the handler gets each connection once the request is read (or at once when
// reading is off), and the connection is closed when it returns.
class RawServer {
  public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit RawServer(Handler handler, bool readRequest = true)
        : m_handler(std::move(handler)), m_readRequest(readRequest) {
        m_listen = ListenLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~RawServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return "http://" + HostPort() + path; }

  private:
    void Run() {
        while (!m_stop) {
            if (!Readable(m_listen, 50)) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (m_readRequest) ReadRequest(fd);
            m_handler(fd, m_stop);
            ::close(fd);
        }
    }

    Handler m_handler;
    bool m_readRequest;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends a fixed answer and keeps the connection open, as a keep-alive server does.
RawServer::Handler AnswerAndKeepOpen(std::string answer) {
    return [answer = std::move(answer)](int fd, const std::atomic<bool>& stop) {
        // In two writes, so that the reader has to join pieces.
        SendText(fd, answer.substr(0, answer.size() / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SendText(fd, answer.substr(answer.size() / 2));
        HoldOpen(fd, stop);
    };
}

RawServer::Handler AnswerAndClose(std::string answer) {
    return [answer = std::move(answer)](int fd, const std::atomic<bool>&) { SendText(fd, answer); };
}

long PeakRssKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Scales the time-outs for one test.
struct ScaledTime {
    explicit ScaledTime(double scale) { plat::SetTimeScale(scale); }
    ~ScaledTime() { plat::SetTimeScale(1); }
};

}  // namespace

TEST(KeptOpen, AnAnswerEndsAtItsAnnouncedEndWithoutWaitingForTheClose) {
    const std::string chunked = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n";
    struct Case {
        std::string header;
        std::string body;
        std::string after = "";   // bytes the server sends beyond the answer
        std::string before = "";  // an interim answer ahead of it
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n", R"({"retcode":"0"})", ""},
        {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\n", "abc", "EXTRA"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", chunked, ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        {.header = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         .body = "ok",
         .before = "HTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        RawServer server(AnswerAndKeepOpen(c.before + c.header + c.body + c.after));
        Request request("127.0.0.1");
        std::string send = "x", header, body;
        const std::int64_t start = NowMs();
        ASSERT_EQ(request.Post(true, server.Url("/"), send, header, body), 0);
        EXPECT_LT(NowMs() - start, 5000);  // not the 30 s of waiting for a close
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(body, c.body);
    }

    // The uploads read their answer the same way.
    TempDir dir;
    WriteFile(dir / "r.zip", "PK");
    RawServer server(AnswerAndKeepOpen("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"retcode\":\"0\"}"));
    std::string reply;
    const std::int64_t start = NowMs();
    ASSERT_EQ(CGetHttpData(server.Url("/up")).UploadZipFile((dir / "r.zip").string(), reply), 0);
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"retcode\":\"0\"}");
    EXPECT_EQ(CServiceRequest(server.HostPort()).UpZipFileRequest((dir / "r.zip").string(), 0), 0);
}

TEST(KeptOpen, AnAnswerWithoutAnEndOrTrickledPastTheDeadlineFails) {
    ScaledTime scale(0.01);  // the 30 s for an answer become 0.3 s
    const RawServer::Handler handlers[] = {
        // Neither a length nor chunks, and no close.
        AnswerAndKeepOpen("HTTP/1.1 200 OK\r\n\r\n{\"retcode\":\"0\"}"),
        // One byte every 20 ms: every receive sees progress, the whole never arrives in time.
        [](int fd, const std::atomic<bool>& stop) {
            SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
            for (int i = 0; i < 200 && !stop; ++i) {
                SendText(fd, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        },
        // The header itself trickled.
        [](int fd, const std::atomic<bool>& stop) {
            for (int i = 0; i < 200 && !stop; ++i) {
                SendText(fd, i == 0 ? "HTTP/1.1 200 OK\r\n" : "X");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        },
    };
    for (const auto& handler : handlers) {
        RawServer server(handler);
        Request request("127.0.0.1");
        std::string send = "x", header, body;
        const std::int64_t start = NowMs();
        EXPECT_EQ(request.Post(true, server.Url("/"), send, header, body), 1);
        EXPECT_LT(NowMs() - start, 2000);
        EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::NoAnswer);
    }

    // The size asked of a download is such an answer too.
    RawServer trickle(handlers[2]);
    TempDir dir;
    const std::int64_t start = NowMs();
    EXPECT_EQ(DownloadFile(trickle.Url("/app.apk"), (dir / "app.apk").string()), kDownloadRefused);
    EXPECT_LT(NowMs() - start, 3000);
}

TEST(KeptOpen, AHugeAnswerIsReadOnlyAsFarAsItIsKept) {
    constexpr std::size_t kHuge = 256u << 20;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "Content-Length" : "until the close");
        RawServer server([announced](int fd, const std::atomic<bool>&) {
            SendText(fd,
                     "HTTP/1.1 200 OK\r\n" +
                         (announced ? "Content-Length: " + std::to_string(kHuge) + "\r\n" : std::string()) +
                         "\r\n{\"retcode\":\"0\",\"pad\":\"");
            const std::string piece(1u << 20, 'p');
            for (std::size_t sent = 0; sent < kHuge; sent += piece.size()) SendText(fd, piece);
        });
        const long before = PeakRssKb();
        Request request("127.0.0.1");
        std::string send = "x", header, body;
        ASSERT_EQ(request.Post(true, server.Url("/"), send, header, body), 0);
        EXPECT_EQ(body.size(), svc::kBodyKeep);
        EXPECT_EQ(body.rfind("{\"retcode\":\"0\"", 0), 0u);
        EXPECT_LT(PeakRssKb() - before, 64 * 1024) << "KiB more at the peak";
    }
}

namespace {

// Sends head, then filler again and again for as long as the client takes it (64 MiB at
// most); sent counts what the client's side accepted.
RawServer::Handler Endless(std::string head, std::string filler, std::atomic<std::size_t>& sent) {
    return
        [head = std::move(head), filler = std::move(filler), &sent](int fd, const std::atomic<bool>& stop) {
            int small = 64 * 1024;  // little kept in flight, so sent tells what the client read
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            std::string text = head.empty() ? filler : head;
            std::size_t at = 0;
            while (!stop && sent < (64u << 20)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                if (p.revents & (POLLERR | POLLHUP)) return;
                ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) continue;
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
                at += static_cast<std::size_t>(n);
                if (at == text.size()) {
                    text = filler;
                    at = 0;
                }
            }
        };
}

// One byte of text per (nominal) second.
RawServer::Handler Trickle(std::string text) {
    return [text = std::move(text)](int fd, const std::atomic<bool>& stop) {
        for (std::size_t i = 0; i < text.size() && !stop; ++i) {
            SendText(fd, text.substr(i, 1));
            plat::SleepMs(1000);
        }
        HoldOpen(fd, stop);
    };
}

std::string Announced(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string LoginBodyWithToken(const std::string& token) {
    return "{\"retcode\":\"0\",\"token\":\"" + token + "\",\"uid\":\"5\"}";
}

}  // namespace

TEST_F(ServiceRequestTest, HostileAnswersEndWithinTheDeadlineHavingReadOnlyWhatIsKept) {
    constexpr double kScale = 0.02;  // the 30 s for an answer become 0.6 s
    ScaledTime scale(kScale);
    TempDir dir;
    const std::string zip = (dir / "r.zip").string();
    WriteFile(zip, "PK");
    std::atomic<std::size_t> sent{0};
    struct Case {
        const char* what;
        RawServer::Handler server;
        ServiceFailure failure;  // of the login, and of a zip upload when upload is set
        std::string message;     // what the outcome's message holds
        bool upload = false;
    } cases[] = {
        {"endless header", Endless("HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(200, 'a') + "\r\n", sent),
         ServiceFailure::NotHttp, "", true},
        {"endless interim answers", Endless("", "HTTP/1.1 100 Continue\r\n\r\n", sent),
         ServiceFailure::NotHttp, "", true},
        {"endless body until the close",
         Endless("HTTP/1.1 200 OK\r\n\r\n{\"retcode\":\"1\",\"message\":\"busy\",\"pad\":\"",
                 std::string(4096, 'p'), sent),
         ServiceFailure::Refused, "busy", true},
        {"endless chunks",
         Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                 "1000\r\n" + std::string(4096, 'c') + "\r\n", sent),
         ServiceFailure::Refused, "", true},
        {"endless announced body inside the token",
         Endless("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n{\"retcode\":\"0\",\"token\":\"",
                 std::string(4096, 't'), sent),
         ServiceFailure::Refused, "malformed token in the answer: the answer ends inside it"},
        {"one byte a second", Trickle(Announced(LoginBodyWithToken("tok"))), ServiceFailure::NoAnswer, "",
         true},
        {"NUL in the token", AnswerAndKeepOpen(Announced(LoginBodyWithToken(std::string("ab\0cd", 5)))),
         ServiceFailure::Refused, "it holds bytes no token holds"},
        {"escape sequence in the token", AnswerAndKeepOpen(Announced(LoginBodyWithToken("ab\x1b[2Jcd"))),
         ServiceFailure::Refused, "it holds bytes no token holds"},
        // Bytes the conversion would drop unseen, leaving "abcd".
        {"invalid UTF-8 in the token",
         AnswerAndKeepOpen(Announced(LoginBodyWithToken("ab\xff\xfe"
                                                        "cd"))),
         ServiceFailure::Refused, "it holds bytes no token holds"},
        // The quote scan would read "," and "uid" as the token.
        {"empty token", AnswerAndKeepOpen(Announced(LoginBodyWithToken(""))), ServiceFailure::Refused,
         "empty"},
        {"number for the token", AnswerAndKeepOpen(Announced(R"({"retcode":"0","token":12345,"uid":"5"})")),
         ServiceFailure::Refused, "not a string"},
        {"body ending inside the token", AnswerAndKeepOpen(Announced(R"({"retcode":"0","token":"abc)")),
         ServiceFailure::Refused, "the answer ends inside it"},
        // The quote scan sees no token at all here.
        {"body ending at the token's quote", AnswerAndKeepOpen(Announced(R"({"retcode":"0","token":")")),
         ServiceFailure::Refused, "the answer ends inside it"},
        {"a whole token", AnswerAndKeepOpen(Announced(LoginBodyWithToken("Ab-9_x.Z~"))), ServiceFailure::None,
         ""},
    };
    const std::int64_t limitMs = static_cast<std::int64_t>(svc::kAnswerTimeoutMs * kScale) + 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.server);
        CServiceRequest service(server.HostPort());
        SetLoginToken("before", 1);
        sent = 0;
        std::int64_t start = NowMs();
        const int result = service.LoginRequest();
        EXPECT_LT(NowMs() - start, limitMs);
        EXPECT_EQ(result, c.failure == ServiceFailure::None ? 0 : -1);
        EXPECT_EQ(LastServiceOutcome().failure, c.failure);
        if (c.message.empty())
            EXPECT_EQ(LastServiceOutcome().message, "");
        else
            EXPECT_NE(LastServiceOutcome().message.find(c.message), std::string::npos)
                << LastServiceOutcome().message;
        EXPECT_EQ(GetLoginData().token, c.failure == ServiceFailure::None ? "Ab-9_x.Z~" : "before");
        EXPECT_LT(sent, 4u << 20) << "bytes the client took";
        if (!c.upload) continue;
        sent = 0;
        start = NowMs();
        EXPECT_EQ(service.UpZipFileRequest(zip, kZipTestLog), -1);
        EXPECT_LT(NowMs() - start, limitMs);
        EXPECT_EQ(LastServiceOutcome().failure, c.failure);
        EXPECT_LT(sent, 4u << 20) << "bytes the upload took";
    }
}

TEST_F(ServiceRequestTest, AnAnswerWithoutAStatusLineIsAFailureForEveryRequest) {
    const std::string zip = (m_dir / "r.zip").string();
    WriteFile(zip, "PK-data");
    const std::string taken = R"({"retcode":"0","message":"任务领取成功","platform":"1","token":"t"})";
    struct Case {
        std::string answer;
        ServiceFailure failure;
    } cases[] = {
        {"", ServiceFailure::Closed},  // closed before a single byte
        {taken, ServiceFailure::NotHttp},
        {"HTTP/1.1 2", ServiceFailure::NotHttp},
        {"HTTP/1.1 OK 200\r\n\r\n" + taken, ServiceFailure::NotHttp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        RawServer server(AnswerAndClose(c.answer));
        CServiceRequest service(server.HostPort());
        std::string reply, version, url;
        const std::function<int()> requests[] = {
            [&] { return service.UpTestResult("{}"); },
            [&] { return service.UpRavlinResult("{}"); },
            [&] { return service.ReceiveTask("t", "9", "861234567890123"); },
            [&] { return service.SubmitTask("t", "9", "861234567890123"); },
            [&] { return service.UpZipFileRequest(zip, 0); },
            [&] { return service.LoginRequest(); },
            [&] { return service.UpdateVersionRequest(1, version, url); },
            [&] { return service.CompareDeviceTaskListRequest("{}  ", reply); },
            [&] { return service.UpDeviceStateRequest("t", {}, reply); },
        };
        for (std::size_t i = 0; i < std::size(requests); ++i) {
            SetServiceOutcome(ServiceFailure::None);
            EXPECT_EQ(requests[i](), -1) << "request " << i;
            EXPECT_EQ(LastServiceOutcome().failure, c.failure) << "request " << i;
        }
    }

    // An error page without "retcode" does not stand for a taken result; a 200 one does.
    RawServer badGateway(AnswerAndClose("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\n\r\nBad Gateway"));
    EXPECT_EQ(CServiceRequest(badGateway.HostPort()).UpTestResult("{}"), -1);
    EXPECT_EQ(CServiceRequest(badGateway.HostPort()).UpRavlinResult("{}"), -1);
    EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::Refused);
    RawServer plain(AnswerAndClose("HTTP/1.1 200 OK\r\n\r\nok"));
    EXPECT_EQ(CServiceRequest(plain.HostPort()).UpTestResult("{}"), 0);
    EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::None);

    // A refusal carries the service's own words.
    RawServer refused(AnswerAndClose(HttpReply(R"({"retcode":"1","message":"密码错误"})")));
    EXPECT_EQ(CServiceRequest(refused.HostPort()).LoginRequest(), -1);
    EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::Refused);
    EXPECT_EQ(LastServiceOutcome().message, Utf8ToAnsi("密码错误"));
}

TEST(Stalls, AServerThatStopsReadingFailsTheUploadAfterTheSendTimeOut) {
    ScaledTime scale(0.01);  // 30 s without progress become 0.3 s
    TempDir dir;
    const std::string zip = dir / "big.zip";
    WriteFile(zip, std::string(64u << 20, 'z'));  // far more than the socket buffers hold
    // Takes nothing, and gives up only after 5 s.
    RawServer server(
        [](int, const std::atomic<bool>& stop) {
            const std::int64_t until = NowMs() + 5000;
            while (!stop && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        false);
    std::string reply;
    std::int64_t start = NowMs();
    EXPECT_EQ(CGetHttpData(server.Url("/up")).UploadZipFile(zip, reply), -2);
    EXPECT_LT(NowMs() - start, 3000);
    EXPECT_EQ(LastServiceOutcome().failure, ServiceFailure::NoAnswer);
    start = NowMs();
    EXPECT_EQ(CServiceRequest(server.HostPort()).UpZipFileRequest(zip, 0), -2);
    EXPECT_LT(NowMs() - start, 3000);
}

TEST(Stalls, AConnectThatHangsGivesUpAfterItsTimeOut) {
    ScaledTime scale(0.01);
    // A listener that never accepts, its queue full: further connects get no reply at all.
    std::uint16_t port = 0;
    int listener = ListenLoopback(port);
    ::listen(listener, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.apk";
    TempDir dir;
    WriteFile(dir / "r.zip", "PK");
    const std::function<int()> attempts[] = {
        [&] {
            std::string send = "x", header, body;
            return Request("127.0.0.1").Post(true, url, send, header, body);
        },
        [&] {
            std::string reply;
            return CGetHttpData(url).UploadZipFile((dir / "r.zip").string(), reply);
        },
        [&] { return DownloadFile(url, (dir / "x.apk").string()); },
    };
    const int expected[] = {1, -2, kDownloadRefused};
    for (std::size_t i = 0; i < std::size(attempts); ++i) {
        const std::int64_t start = NowMs();
        EXPECT_EQ(attempts[i](), expected[i]) << "attempt " << i;
        EXPECT_LT(NowMs() - start, 3000) << "attempt " << i;
    }
    for (int fd : queued) ::close(fd);
    ::close(listener);
}

// ---------------------------------------------------------------- against the reference service

#if __has_include("support/service_fixture.h")
#include "support/service_fixture.h"

namespace {

class ReferenceServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_service.Started()) << m_service.Error();
        plat::OverrideProgramDir(m_dir.path().string());
        m_request.SetServiceHost(m_service.HostPort());
    }
    void TearDown() override { plat::OverrideProgramDir(""); }
    std::string Login() {
        SetLoginUser(m_service.User(), m_service.Password());
        EXPECT_EQ(m_request.LoginRequest(), 0);
        return GetLoginData().token;
    }
    std::string NewFile(const std::string& name, std::size_t size) {
        const std::string path = (m_dir / name).string();
        WriteFile(path, Pattern(size));
        return path;
    }

    testsupport::ServiceFixture m_service;
    TempDir m_dir;
    CServiceRequest m_request;
};

const std::string kImei = "861234567890123";

}  // namespace

TEST_F(ReferenceServiceTest, LoginWithGoodAndBadPassword) {
    SetLoginUser(m_service.User(), "wrong");
    SetLoginToken("", 0);
    EXPECT_EQ(m_request.LoginRequest(), -1);
    EXPECT_EQ(GetLoginData().token, "");
    const std::string token = Login();
    EXPECT_FALSE(token.empty());
    EXPECT_LT(token.size(), 128u);
    EXPECT_GT(GetLoginData().uid, 0);
}

TEST_F(ReferenceServiceTest, UpdateCheckAndDownloadForBothPlatforms) {
    ASSERT_TRUE(m_service.SetVersion(1, "1.0.2.0", NewFile("tordex.run", 10001), "", "tordex.run"));
    ASSERT_TRUE(m_service.SetVersion(2, "2.0.0.1", NewFile("ravlin.apk", 10000), "", "ravlin.apk"));
    std::string version, url;
    ASSERT_EQ(m_request.UpdateVersionRequest(1, version, url), 0);
    EXPECT_EQ(version, "1.0.2.0");
    const std::string target = (m_dir / "staged.run").string();
    ASSERT_EQ(DownloadFile(url, target), 0) << url;
    EXPECT_EQ(ReadFile(target), Pattern(10001));

    ASSERT_EQ(m_request.UpdateVersionRequest(2, version, url), 0);
    EXPECT_EQ(version, "2.0.0.1");
    EXPECT_EQ(DownloadFile(url, target), kDownloadRefused);

    // A range the server cuts short is a failed download.
    ASSERT_TRUE(m_service.SetVersion(2, "2.0.0.2", NewFile("ravlin2.apk", 60000), "", "ravlin.apk"));
    ASSERT_EQ(m_request.UpdateVersionRequest(2, version, url), 0);
    const std::string base = m_service.BaseUrl();
    ASSERT_EQ(url.rfind(base, 0), 0u);
    EXPECT_EQ(DownloadFile(base + "/fault/drop" + url.substr(base.size()), target), kDownloadRangeFailed);
    EXPECT_EQ(DownloadFile(base + "/fault/norange" + url.substr(base.size()), target), kDownloadRangeFailed);
    EXPECT_EQ(DownloadFile(url, target), 0);
    EXPECT_EQ(ReadFile(target), Pattern(60000));
}

TEST_F(ReferenceServiceTest, AssignDrawSubmitAndHeartBeat) {
    const std::int64_t id = m_service.AddTask(NewFile("game.apk", 20000), 2,
                                              testsupport::ServiceFixture::TimeFromNow(86400), kImei);
    ASSERT_GT(id, 0);
    const std::string token = Login();
    const std::string taskId = std::to_string(id);

    Json::Value body;
    body["type"] = "assign_task";
    body["token"] = token;
    body["params"]["phoneList"][kImei] = "Xiaomi MI 8";
    std::string reply;
    ASSERT_EQ(m_request.CompareDeviceTaskListRequest(StyledJson(body) + "  ", reply), 0);
    EXPECT_EQ(ReplyValue(reply, "task_id"), taskId);
    EXPECT_EQ(ReplyValue(reply, "deviceId"), kImei);

    EXPECT_EQ(m_request.SubmitTask(token, taskId, kImei), -1);  // not drawn yet
    EXPECT_EQ(m_request.ReceiveTask(token, taskId, kImei), 0);
    EXPECT_EQ(m_request.ReceiveTask(token, taskId, kImei), 0);  // already drawn by this phone
    EXPECT_EQ(m_request.ReceiveTask(token, taskId, "861234567890999"), -1);
    EXPECT_EQ(m_request.ReceiveTask("bad-token", taskId, kImei), -1);
    EXPECT_EQ(m_request.SubmitTask(token, taskId, kImei), 0);

    ASSERT_EQ(m_request.UpDeviceStateRequest(token, {{kImei, "Xiaomi", "MI 8", "9", 3}}, reply), 0);
    EXPECT_EQ(ReplyNumber(reply, "retcode", -1), 0);
    ASSERT_EQ(m_request.UpDeviceStateRequest(token, {}, reply), 0);
    EXPECT_EQ(ReplyNumber(reply, "retcode", -1), 0);
    EXPECT_EQ(ReadFile((m_dir / "debug.log").string()).find(token), std::string::npos);
}

TEST_F(ReferenceServiceTest, ResultsAndZipUploadsOfEveryType) {
    const std::string token = Login();
    Json::Value result;
    result["type"] = "app_params";
    result["params"]["guid"] = "0A1B2C3D-0000-1111-2222-333344445555";
    EXPECT_EQ(m_request.UpTestResult(StyledJson(result)), 0);
    Json::Value ravlin;
    ravlin["type"] = "ravlin_monkey_data";
    ravlin["token"] = token;
    ravlin["params"]["count"] = "3";
    EXPECT_EQ(m_request.UpRavlinResult(StyledJson(ravlin)), 0);
    // A refused result is a failure ("retcode" "1").
    ravlin["token"] = "not-a-token";
    EXPECT_EQ(m_request.UpTestResult(StyledJson(ravlin)), -1);

    const std::string zip = NewFile("result.zip", 256000);
    for (int type = 0; type < 4; ++type) EXPECT_EQ(m_request.UpZipFileRequest(zip, type), 0) << type;
    EXPECT_EQ(m_request.UpZipFileRequest(zip, 4), -2);
    const std::string dump = m_service.Dump();
    for (const char* word :
         {"zip_file_upload", "monkey_file_upload", "ravlin_file_upload", "ravlin_fail_upload"})
        EXPECT_NE(dump.find(word), std::string::npos) << word;
    EXPECT_NE(dump.find("0A1B2C3D-0000-1111-2222-333344445555"), std::string::npos);

    // The log upload of the API runner, as the service receives it.
    std::string reply;
    CGetHttpData upload(m_service.BaseUrl() + "/auto/apitest/uploadLog");
    ASSERT_EQ(upload.UploadLogFile(token, zip, reply), 0);
    EXPECT_EQ(ReplyNumber(reply, "retcode", -1), 0) << reply;
}
#endif
