#pragma once
// One HTTP POST at a time on a libcurl easy handle owned by the object, so that
// consecutive requests to the same host use one connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

using CURL = void;

// Result codes of PostRequest.
inline constexpr int32_t kHttpOk = 0;
inline constexpr int32_t kHttpRedirect = 1;
inline constexpr int32_t kHttpCancelled = 2;
inline constexpr int32_t kHttpBadUrl = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t kHttpSendTimeout = static_cast<int32_t>(0x80000005u);
inline constexpr int32_t kHttpTooLarge = static_cast<int32_t>(0x80000006u);
inline constexpr int32_t kHttpNotFound = static_cast<int32_t>(0x80000007u);
inline constexpr int32_t kHttpUnauthorized = static_cast<int32_t>(0x80000012u);
inline constexpr int32_t kHttpFailed = -1;

inline constexpr char kHttpUserAgent[] = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Diviva)";

class CHttpDownload {
  public:
    CHttpDownload();
    ~CHttpDownload();
    CHttpDownload(const CHttpDownload&) = delete;
    CHttpDownload& operator=(const CHttpDownload&) = delete;

    // Posts body to url and reads a 200 answer into answer. On entry answerLen is
    // the buffer's capacity (the caller keeps one byte more for the terminating
    // zero); on return the number of answer bytes received, stored or not.
    int32_t PostRequest(const char* url, const char* body, int32_t bodyLen, const char* referrer,
                        char* answer, int32_t& answerLen, bool inPost = false, const char* headers = nullptr,
                        bool withHeaders = false);
    // PostRequest in two halves: the request made ready (URL, headers, body, options),
    // then sent, so that a caller can make it ready ahead and time only the sending.
    void PrepareRequest(const char* url, const char* body, int32_t bodyLen, const char* referrer,
                        bool inPost = false, const char* headers = nullptr, bool withHeaders = false);
    int32_t RunPrepared(char* answer, int32_t& answerLen);
    int32_t GetStatusCode() const { return m_statusCode; }
    // The Location of the last 301 or 302 answer.
    const char* GetRedirect() const { return m_redirect; }
    // The libcurl result of the last failure (0 when none).
    int32_t GetLastError() const { return m_lastError; }
    // Ends the request in hand (result 2) at its next step.
    void Cancel() { m_cancel = true; }
    // While the owner's flag is set, every request ends as after Cancel (the flag must
    // outlive the object).
    void WatchCancel(const std::atomic<bool>* flag) { m_cancelWatch = flag; }
    // Makes the handle (and libcurl's own transfer state) ahead of the first request, so
    // that its cost falls outside the call.
    bool Warm();
    // Called once, when the next request's connection is made and its first byte is about
    // to be sent; it may wait. False drops the request unsent (result 2). Cleared when
    // called, or by setting none.
    using SendGate = bool (*)(void* context);
    void SetSendGate(SendGate gate, void* context) {
        m_gate = gate;
        m_gateContext = context;
    }
    // Connect, send and receive time-outs (nominal milliseconds).
    static constexpr int64_t kTimeoutMs = 30000;

  private:
    struct Transfer;
    struct Pending;
    bool SplitUrl(const char* url);
    bool OpenConnection();
    void CloseAll();
    static size_t OnHeader(char* data, size_t size, size_t count, void* user);
    static size_t OnBody(char* data, size_t size, size_t count, void* user);
    static int OnProgress(void* user, int64_t, int64_t, int64_t, int64_t);
    static int OnPreRequest(void* user, char*, char*, int, int);
    bool Cancelled() const { return m_cancel || (m_cancelWatch != nullptr && m_cancelWatch->load()); }

    CURL* m_curl = nullptr;
    char m_host[512] = {};
    uint16_t m_port = 80;
    std::string m_objectPath;  // path and query, escaped for the request line
    char m_extraHeaders[512] = {};
    std::atomic<bool> m_cancel{false};
    const std::atomic<bool>* m_cancelWatch = nullptr;
    bool m_hostChanged = false;
    char m_redirect[1024] = {};
    int32_t m_lastError = 0;
    int32_t m_statusCode = 0;
    SendGate m_gate = nullptr;
    void* m_gateContext = nullptr;
    // The request PrepareRequest made ready, until RunPrepared sends it.
    std::unique_ptr<Pending> m_pending;
};
