#include "service/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "service/http_answer.h"
#include "service/net_socket.h"

namespace {

constexpr std::int64_t kSmallestDownload = 10000;
constexpr int kRanges = 5;
constexpr std::int64_t kLowSpeedTimeMs = 5000;
constexpr std::int64_t kActivityWaitMs = 1000;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct Multi {
    CURLM* handle = curl_multi_init();
    ~Multi() {
        if (handle) curl_multi_cleanup(handle);
    }
};

// One part of a download: where its next bytes go, its last byte, what it has received.
struct DownloadRange {
    int fd = -1;
    std::int64_t next = 0;
    std::int64_t last = 0;
    int index = 0;
    Easy easy;
    curl_off_t received = 0;
    bool refused = false;
    CURLcode result = CURLE_OK;
    bool done = false;
    std::stop_token stop;
};

long ScaledSeconds(std::int64_t nominalMs) {
    long seconds = static_cast<long>(plat::Scaled(nominalMs).count() / 1000000);
    return seconds < 1 ? 1 : seconds;
}

long ScaledMs(std::int64_t nominalMs) {
    long ms = static_cast<long>(plat::Scaled(nominalMs).count() / 1000);
    return ms < 1 ? 1 : ms;
}

// Plain HTTP straight to the server: no proxy from the environment, no other protocol,
// the transports' connect time-out, and an abort when the transfer stalls.
void CommonOptions(CURL* easy, const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ScaledMs(svc::kConnectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, ScaledSeconds(kLowSpeedTimeMs));
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

int StopRequested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The announced length of the file, -1 when the request fails or announces none.
std::int64_t RemoteSize(const std::string& url, const std::stop_token& stop) {
    Easy easy;
    if (!easy.handle) return -1;
    CommonOptions(easy.handle, url);
    curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, StopRequested);
    curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(easy.handle, CURLOPT_NOBODY, 1L);
    // An answer without a body: connect and answer must both be done within their time-outs.
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS,
                     ScaledMs(svc::kConnectTimeoutMs + svc::kAnswerTimeoutMs));
    curl_easy_setopt(easy.handle, CURLOPT_HEADER, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, Discard);
    if (curl_easy_perform(easy.handle) != CURLE_OK) return -1;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
    return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

// Writes at the range's own place; only a 206 answer that stays inside the range is taken.
size_t WriteRange(char* data, size_t size, size_t count, void* user) {
    auto* range = static_cast<DownloadRange*>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(range->easy.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 206 || range->next + static_cast<std::int64_t>(bytes) - 1 > range->last) {
        range->refused = true;
        return 0;
    }
    size_t written = 0;
    while (written < bytes) {
        ssize_t n = ::pwrite(range->fd, data + written, bytes - written,
                             static_cast<off_t>(range->next + static_cast<std::int64_t>(written)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        written += static_cast<size_t>(n);
    }
    range->next += static_cast<std::int64_t>(bytes);
    return bytes;
}

int RecordProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* range = static_cast<DownloadRange*>(user);
    range->received = now;
    return range->stop.stop_requested() ? 1 : 0;
}

bool SetUpRange(DownloadRange& range, const std::string& url) {
    if (!range.easy.handle) return false;
    CURL* easy = range.easy.handle;
    CommonOptions(easy, url);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteRange);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &range);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, RecordProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &range);
    const std::string text = std::to_string(range.next) + "-" + std::to_string(range.last);
    curl_easy_setopt(easy, CURLOPT_RANGE, text.c_str());  // copied by libcurl
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &range);
    return true;
}

// Drives the transfers to their end; false when the wait for activity failed.
bool RunTransfers(CURLM* multi, const std::stop_token& stop) {
    int running = 0;
    curl_multi_perform(multi, &running);
    while (running > 0 && !stop.stop_requested()) {
        int ready = 0;
        if (curl_multi_wait(multi, nullptr, 0, static_cast<int>(ScaledMs(kActivityWaitMs)), &ready) !=
            CURLM_OK) {
            std::fprintf(stderr, "select error. errno:%d\n", errno);
            return false;
        }
        curl_multi_perform(multi, &running);
    }
    return true;
}

void CollectResults(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        DownloadRange* range = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &range);
        if (range) {
            range->done = true;
            range->result = message->data.result;
        }
    }
}

bool RangeComplete(const DownloadRange& range) {
    long status = 0;
    curl_easy_getinfo(range.easy.handle, CURLINFO_RESPONSE_CODE, &status);
    return range.done && range.result == CURLE_OK && !range.refused && status == 206 &&
           range.next == range.last + 1;
}

}  // namespace

void InitHttpDownloads() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void SplitRanges(std::int64_t size, ByteRange (&ranges)[5]) {
    const std::int64_t part = size / kRanges;
    for (int i = 0; i < kRanges; ++i) {
        ranges[i].first = i * part;
        ranges[i].last = (i == kRanges - 1) ? size - 1 : (i + 1) * part - 1;
    }
}

int DownloadFile(const std::string& url, const std::string& path) {
    return DownloadFile(url, path, std::stop_token{});
}

int DownloadFile(const std::string& url, const std::string& path, std::stop_token stop) {
    InitHttpDownloads();
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    const std::int64_t size = RemoteSize(url, stop);
    if (file.fd < 0 || size <= kSmallestDownload) return kDownloadRefused;

    ByteRange bounds[kRanges];
    SplitRanges(size, bounds);
    DownloadRange ranges[kRanges];
    Multi multi;
    if (!multi.handle) return kDownloadRangeFailed;
    for (int i = 0; i < kRanges; ++i) {
        ranges[i].fd = file.fd;
        ranges[i].next = bounds[i].first;
        ranges[i].last = bounds[i].last;
        ranges[i].index = i;
        ranges[i].stop = stop;
        if (!SetUpRange(ranges[i], url)) return kDownloadRangeFailed;
    }
    for (auto& range : ranges) curl_multi_add_handle(multi.handle, range.easy.handle);

    int result = 0;
    if (!RunTransfers(multi.handle, stop)) result = kDownloadWaitFailed;
    CollectResults(multi.handle);
    if (result == 0) {
        for (const auto& range : ranges)
            if (!RangeComplete(range)) result = kDownloadRangeFailed;
    }
    for (auto& range : ranges) curl_multi_remove_handle(multi.handle, range.easy.handle);
    return result;
}
