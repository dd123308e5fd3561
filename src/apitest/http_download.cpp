#include "apitest/http_download.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "foundation/debug_log.h"
#include "platform/clock.h"

namespace {

constexpr size_t kUrlPartMax = 255;
constexpr size_t kObjectPathMax = 511;
constexpr size_t kReadChunk = 4095;
constexpr size_t kRawHeadersMax = 1024;

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Bytes that cannot stand in a request line are sent percent-encoded.
std::string EscapeRequestTarget(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

Slist AddHeaderLines(Slist list, std::string_view lines) {
    while (!lines.empty()) {
        size_t end = lines.find_first_of("\r\n");
        std::string line(lines.substr(0, end));
        if (!line.empty()) list.reset(curl_slist_append(list.release(), line.c_str()));
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
    return list;
}

}  // namespace

// What one request collects while libcurl runs it.
struct CHttpDownload::Transfer {
    CHttpDownload* owner = nullptr;
    char* answer = nullptr;
    size_t capacity = 0;
    size_t count = 0;
    size_t stored = 0;
    bool withHeaders = false;
    bool gotStatus = false;
    long status = 0;
    std::string rawHeaders;
    std::string location;
    bool timedOut = false;
    bool cancelled = false;
    int sends = 0;  // times libcurl set out to send the request
    int64_t lastActivityMs = 0;
    int64_t lastBytes = -1;

    void Store(const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            size_t piece = std::min(kReadChunk, size - done);
            if (count + piece <= capacity && answer != nullptr) {
                std::memcpy(answer + stored, data + done, piece);
                stored += piece;
            }
            count += piece;
            done += piece;
        }
    }
};

CHttpDownload::CHttpDownload() {
    GlobalInitOnce();
}

CHttpDownload::~CHttpDownload() {
    CloseAll();
}

void CHttpDownload::CloseAll() {
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
    m_curl = nullptr;
}

bool CHttpDownload::SplitUrl(const char* url) {
    if (url == nullptr || url[0] == '\0') return false;
    std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
    if (!parts) return false;
    unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
    if (curl_url_set(parts.get(), CURLUPART_URL, url, flags) != CURLUE_OK) return false;
    std::string host = UrlPart(parts.get(), CURLUPART_HOST);
    std::string path = UrlPart(parts.get(), CURLUPART_PATH);
    std::string query = UrlPart(parts.get(), CURLUPART_QUERY);
    if (host.empty() || host.size() > kUrlPartMax || path.size() > kUrlPartMax ||
        query.size() + 1 > kUrlPartMax)
        return false;

    m_hostChanged = strcasecmp(host.c_str(), m_host) != 0;
    std::memcpy(m_host, host.c_str(), host.size() + 1);

    // The URL's own port, else the scheme's (an https URL goes as plain HTTP to 443), else 80.
    std::string port = UrlPart(parts.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    long number = port.empty() ? 80 : std::strtol(port.c_str(), nullptr, 10);
    m_port = static_cast<uint16_t>(number > 0 && number < 65536 ? number : 80);

    std::string object = path.empty() ? "/" : path;
    if (!query.empty()) object += "?" + query;
    if (object.size() > kObjectPathMax) object.resize(kObjectPathMax);
    m_objectPath = EscapeRequestTarget(object);
    return true;
}

bool CHttpDownload::OpenConnection() {
    if (m_curl != nullptr) return true;
    m_curl = curl_easy_init();
    if (m_curl == nullptr) return false;
    auto ms = [](int64_t nominal) {
        return static_cast<long>(std::max<int64_t>(1, plat::Scaled(nominal).count() / 1000));
    };
    bool ok = curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_USERAGENT, kHttpUserAgent) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_MAXCONNECTS, 1L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, static_cast<long>(kReadChunk)) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, ms(kTimeoutMs)) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CHttpDownload::OnHeader) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpDownload::OnBody) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CHttpDownload::OnProgress) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, &CHttpDownload::OnPreRequest) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_POST, 1L) == CURLE_OK;
    if (!ok) CloseAll();
    return ok;
}

size_t CHttpDownload::OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (t == nullptr) return bytes;  // Warm's perform has no request to collect for
    std::string_view line(data, bytes);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after an interim 1xx one, for instance).
        t->gotStatus = true;
        t->rawHeaders.clear();
        t->location.clear();
        size_t blank = line.find(' ');
        t->status = blank == std::string_view::npos
                        ? 0
                        : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    } else if (bytes > 9 && strncasecmp(data, "Location:", 9) == 0) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->location = value;
    }
    if (t->rawHeaders.size() < kRawHeadersMax)
        t->rawHeaders.append(line.substr(0, kRawHeadersMax - t->rawHeaders.size()));
    return bytes;
}

size_t CHttpDownload::OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (t == nullptr) return bytes;
    if (t->status != 200) return bytes;  // other answers' bodies are read and dropped
    if (t->withHeaders && !t->rawHeaders.empty()) {
        std::string headers = std::move(t->rawHeaders);
        t->rawHeaders.clear();
        t->Store(headers.data(), headers.size());
    }
    t->Store(data, bytes);
    return bytes;
}

int CHttpDownload::OnProgress(void* user, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow) {
    (void)dlTotal;
    (void)ulTotal;
    auto* t = static_cast<Transfer*>(user);
    if (t == nullptr) return 0;
    if (t->owner->Cancelled()) {
        t->cancelled = true;
        return 1;
    }
    // Send and receive time-outs: no byte moved in either direction for the whole period.
    int64_t now = plat::NowNominalMs();
    if (dlNow + ulNow != t->lastBytes) {
        t->lastBytes = dlNow + ulNow;
        t->lastActivityMs = now;
    } else if (now - t->lastActivityMs >= kTimeoutMs) {
        t->timedOut = true;
        return 1;
    }
    return 0;
}

int CHttpDownload::OnPreRequest(void* user, char*, char*, int, int) {
    // libcurl sends a request again on a fresh connection when a kept one closes before
    // any answer: the server may well have had the first. A load tool sends every call
    // once and reports what it sent, so the second send is refused and the call fails.
    auto* t = static_cast<Transfer*>(user);
    if (t == nullptr || ++t->sends > 1) return CURL_PREREQFUNC_ABORT;
    CHttpDownload* self = t->owner;
    if (self->m_gate != nullptr) {
        SendGate gate = std::exchange(self->m_gate, nullptr);
        bool go = gate(std::exchange(self->m_gateContext, nullptr));
        t->lastActivityMs = plat::NowNominalMs();  // the wait is not a stalled transfer
        if (!go) {
            t->cancelled = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
}

// A request made ready: what libcurl keeps pointers to lives here until it is sent.
struct CHttpDownload::Pending {
    int32_t refused = kHttpOk;  // the result when the request could not be made ready
    std::string payload;
    Slist headers;
    Transfer transfer;
    bool withHeaders = false;
};

bool CHttpDownload::Warm() {
    if (!OpenConnection()) return false;
    // libcurl makes its transfer state (a multi handle with a socket pair) on a handle's
    // first perform and keeps it: a perform without a URL makes it now and fails at once.
    curl_easy_perform(m_curl);
    return true;
}

int32_t CHttpDownload::PostRequest(const char* url, const char* body, int32_t bodyLen, const char* referrer,
                                   char* answer, int32_t& answerLen, bool inPost, const char* headers,
                                   bool withHeaders) {
    PrepareRequest(url, body, bodyLen, referrer, inPost, headers, withHeaders);
    return RunPrepared(answer, answerLen);
}

void CHttpDownload::PrepareRequest(const char* url, const char* body, int32_t bodyLen, const char* referrer,
                                   bool inPost, const char* headers, bool withHeaders) {
    m_pending = std::make_unique<Pending>();
    Pending& p = *m_pending;
    if (!SplitUrl(url)) {
        p.refused = kHttpBadUrl;
        return;
    }
    if (!OpenConnection()) {
        p.refused = kHttpFailed;
        return;
    }

    p.payload = inPost ? "InPost=" : "";
    if (body != nullptr && bodyLen > 0) p.payload.append(body, static_cast<size_t>(bodyLen));
    Slist list(curl_slist_append(nullptr, "Content-Type: text/plain;charset=UTF-8"));
    list.reset(curl_slist_append(list.release(), "Accept: */*"));
    list.reset(curl_slist_append(list.release(), "Expect:"));
    if (headers != nullptr) list = AddHeaderLines(std::move(list), headers);
    p.headers = AddHeaderLines(std::move(list), m_extraHeaders);
    p.withHeaders = withHeaders;
    Transfer& t = p.transfer;
    t.owner = this;

    std::string target = "http://";
    target +=
        std::strchr(m_host, ':') != nullptr && m_host[0] != '[' ? "[" + std::string(m_host) + "]" : m_host;
    target += ":" + std::to_string(m_port) + m_objectPath;

    curl_easy_setopt(m_curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, m_hostChanged ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_REFERER, referrer);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, p.headers.get());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, p.payload.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.payload.size()));
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, &t);
}

int32_t CHttpDownload::RunPrepared(char* answer, int32_t& answerLen) {
    m_statusCode = 0;
    m_redirect[0] = '\0';
    int32_t capacity = answerLen;
    answerLen = 0;
    std::unique_ptr<Pending> pending = std::move(m_pending);
    if (!pending) return kHttpFailed;
    if (pending->refused != kHttpOk) return pending->refused;
    if (Cancelled()) {
        CloseAll();
        return kHttpCancelled;
    }
    Transfer& t = pending->transfer;
    t.answer = answer;
    t.capacity = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    t.withHeaders = pending->withHeaders;
    t.lastActivityMs = plat::NowNominalMs();

    CURLcode rc = curl_easy_perform(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, nullptr);
    m_lastError = static_cast<int32_t>(rc);

    if (t.cancelled) {
        CloseAll();
        return kHttpCancelled;
    }
    if (t.sends > 1)
        DebugLog("PostRequest: connection to %s:%u closed before an answer; not sent again", m_host,
                 static_cast<unsigned>(m_port));
    if (rc != CURLE_OK) {
        bool timeout = t.timedOut || rc == CURLE_OPERATION_TIMEDOUT;
        CloseAll();
        // Waiting for the answer's status line is part of sending.
        if (timeout && !t.gotStatus) {
            m_statusCode = 408;
            return kHttpSendTimeout;
        }
        if (t.gotStatus) m_statusCode = static_cast<int32_t>(t.status);
        return kHttpFailed;
    }
    m_lastError = 0;
    m_statusCode = static_cast<int32_t>(t.status);
    switch (t.status) {
        case 200:
            if (answer != nullptr && capacity >= 0) answer[t.stored] = '\0';
            answerLen = static_cast<int32_t>(std::min<size_t>(t.count, INT32_MAX));
            return t.count > t.capacity ? kHttpTooLarge : kHttpOk;
        case 301:
        case 302: {
            size_t n = std::min(t.location.size(), sizeof m_redirect - 1);
            std::memcpy(m_redirect, t.location.data(), n);
            m_redirect[n] = '\0';
            return kHttpRedirect;
        }
        case 401:
            return kHttpUnauthorized;
        case 404:
            CloseAll();
            return kHttpNotFound;
        default:
            CloseAll();
            return kHttpFailed;
    }
}
