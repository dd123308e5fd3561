#include "apitest/runner/script_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "apitest/runner/text_edge.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "platform/clock.h"
#include "service/download.h"

namespace apirun {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    const size_t total = size * count;
    for (size_t done = 0; done < total;) {
        ssize_t n = ::write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // libcurl ends the transfer with a write error
        done += static_cast<size_t>(n);
    }
    return total;
}

long LimitSeconds(int64_t nominalMs) {
    auto us = plat::Scaled(nominalMs).count();
    return us < 1000000 ? 1L : static_cast<long>(us / 1000000);
}

// GET url into fd; 0 or a failure code.
uint32_t Fetch(const std::string& url, int fd) {
    InitHttpDownloads();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return kDownloadFailed;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, LimitSeconds(10000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, LimitSeconds(60000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFd);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) return kDownloadNoConnect;
    if (rc != CURLE_OK || status >= 400 || status < 100) {
        DebugLog("script download %s: curl %d, status %ld", url.c_str(), static_cast<int>(rc), status);
        return kDownloadFailed;
    }
    return 0;
}

}  // namespace

bool IsAppLink(std::string_view address) {
    return address.size() >= 5 && strncasecmp(address.data(), "app:", 4) == 0;
}

std::optional<std::string> AppLinkPath(std::string_view address) {
    if (!IsAppLink(address)) return std::nullopt;
    std::string path(address.substr(4));
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return std::nullopt;
    if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) return std::nullopt;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        if (c != '%') continue;
        const int hi = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
        const int lo = hi >= 0 ? HexValue(path[i + 2]) : -1;
        if (lo < 0) return std::nullopt;
        const char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '.' || decoded == '/' || decoded == '\\' || decoded == '%') return std::nullopt;
    }
    return path;
}

std::string ScriptFileName(const std::tm& local, int suffix) {
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d-%I%M%S", &local);
    std::string text = name;
    if (suffix > 0) text += "_" + std::to_string(suffix);
    return text + ".xml";
}

ScriptDownload DownloadAppLink(std::string_view address, const std::string& host,
                               const std::string& programDir, const std::tm& local) {
    ScriptDownload result;
    auto path = AppLinkPath(address);
    const std::string base = ServiceBaseUrl(host);
    if (!path || base.empty()) {
        DebugLog("script download refused: %.*s", static_cast<int>(address.size()), address.data());
        result.code = kDownloadBadLink;
        result.sysError = EINVAL;
        return result;
    }
    const std::string folder = programDir + "/config/";
    CreateDirectories(folder);
    // Fetched beside its target first, so a failed transfer leaves nothing behind.
    std::string temp = folder + ".download-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        result.code = kDownloadNoFile;
        result.sysError = errno;
        return result;
    }
    result.code = Fetch(base + *path, fd);
    const int fetchErrno = errno;
    if (::close(fd) != 0 && result.code == 0) result.code = kDownloadNoFile;
    if (result.code != 0) {
        result.sysError = fetchErrno;
        ::unlink(temp.c_str());
        return result;
    }
    // link() never replaces: an existing script of the same second keeps its file.
    for (int suffix = 0; suffix < 1000; ++suffix) {
        std::string target = folder + ScriptFileName(local, suffix);
        if (::link(temp.c_str(), target.c_str()) == 0) {
            result.path = target;
            break;
        }
        if (errno != EEXIST) {
            result.code = kDownloadNoFile;
            result.sysError = errno;
            break;
        }
    }
    ::unlink(temp.c_str());
    if (result.code == 0 && result.path.empty()) {
        result.code = kDownloadNoFile;
        result.sysError = EEXIST;
    }
    return result;
}

std::string DownloadFailureText(const ScriptDownload& result) {
    char text[160];
    std::snprintf(text, sizeof text, "下载文件失败，错误值：0x%08x（%d）！", result.code, result.sysError);
    return text;
}

std::string DownloadMissingText() {
    return "下载文件失败，请重试！";
}

}  // namespace apirun
