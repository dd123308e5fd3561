#pragma once
// The "app:" links of the API-test site's pages: the script behind the link is
// fetched from the configured API-test host into the program's config folder.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace apirun {

// At least 5 characters beginning with "app:" (any case).
bool IsAppLink(std::string_view address);

// The site path of an "app:" address (what follows "app:"), or none when it
// could lead away from the configured host: it must begin with a single "/"
// and hold no "..", "//", "\", blank or control character, nor a
// percent-encoded ".", "/", "\" or "%".
std::optional<std::string> AppLinkPath(std::string_view address);

// "YYYY-MM-DD-hhmmss.xml" with the hour on the 12-hour clock; suffix n > 0
// gives "YYYY-MM-DD-hhmmss_n.xml".
std::string ScriptFileName(const std::tm& local, int suffix = 0);

// Failure codes of a download, in the form the page shows them.
inline constexpr uint32_t kDownloadBadLink = 0x80070057;    // refused address, or no host set
inline constexpr uint32_t kDownloadNoFile = 0x80070005;     // the target could not be written
inline constexpr uint32_t kDownloadNoConnect = 0x800C0004;  // host unreachable
inline constexpr uint32_t kDownloadFailed = 0x800C0008;     // transfer failed or answered >= 400

struct ScriptDownload {
    uint32_t code = 0;     // 0: downloaded
    int32_t sysError = 0;  // errno when it failed
    std::string path;      // the file written (code 0)
};

// Fetches host + AppLinkPath(address) into "<programDir>/config/" under
// ScriptFileName(local), taking the next free suffix when that name exists:
// an earlier download is never overwritten. Redirects are not followed.
ScriptDownload DownloadAppLink(std::string_view address, const std::string& host,
                               const std::string& programDir, const std::tm& local);

// "下载文件失败，错误值：0x%08x（%d）！"
std::string DownloadFailureText(const ScriptDownload& result);
// "下载文件失败，请重试！"
std::string DownloadMissingText();

}  // namespace apirun
