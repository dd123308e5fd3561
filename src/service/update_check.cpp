#include "service/update_check.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/version.h"
#include "platform/clock.h"
#include "platform/data_dirs.h"
#include "service/download.h"

namespace {

std::string WithoutTrailingSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

bool ReadWhole(const std::string& path, std::string& bytes, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.clear();
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) return false;
    }
    return true;
}

bool DecodeKey(const std::string& text, unsigned char (&key)[crypto_sign_PUBLICKEYBYTES]) {
    std::size_t length = 0;
    if (text.size() == 2 * crypto_sign_PUBLICKEYBYTES)
        return sodium_hex2bin(key, sizeof key, text.c_str(), text.size(), nullptr, &length, nullptr) == 0 &&
               length == sizeof key;
    return sodium_base642bin(key, sizeof key, text.c_str(), text.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == sizeof key;
}

// Larger files are not taken for installers.
constexpr std::size_t kMaxInstallerBytes = std::size_t{1} << 30;

struct SmallFetch {
    std::string bytes;
    std::size_t limit = 0;
    bool tooLarge = false;
    std::stop_token stop;
};

size_t CollectSmall(char* data, size_t size, size_t count, void* user) {
    auto* fetch = static_cast<SmallFetch*>(user);
    const size_t bytes = size * count;
    if (fetch->bytes.size() + bytes > fetch->limit) {
        fetch->tooLarge = true;
        return 0;
    }
    fetch->bytes.append(data, bytes);
    return bytes;
}

int StopSmall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SmallFetch*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::string StagedInstallerPath(const std::string& settingsFile) {
    if (settingsFile.empty()) return "";
    for (const std::string& dir : plat::SettingsDirs()) {
        const std::string base = WithoutTrailingSlash(dir);
        if (!base.empty() && settingsFile == base + "/start.conf") return base + "/tordex.run";
    }
    return "";
}

std::string SignaturePath(const std::string& installerPath) {
    return installerPath + ".sig";
}

StagedAction DecideStagedInstaller(const std::string& staged, const std::string& own) {
    if (staged.empty()) return StagedAction::kIgnore;
    if (staged == own) return StagedAction::kDelete;
    if (CompareVersion(own, staged) == -1) return StagedAction::kVerify;
    return StagedAction::kDelete;
}

bool VerifyInstallerSignature(const std::string& file, const std::string& signatureFile,
                              const std::string& publicKeyText) {
    if (sodium_init() < 0) return false;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    if (publicKeyText.empty() || !DecodeKey(publicKeyText, key)) return false;
    std::string signature;
    if (!ReadWhole(signatureFile, signature, crypto_sign_BYTES) || signature.size() != crypto_sign_BYTES)
        return false;
    // A plain detached Ed25519 signature covers the whole file as it is.
    std::string bytes;
    if (!ReadWhole(file, bytes, kMaxInstallerBytes)) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       key) == 0;
}

bool CompanionNeedsDownload(bool localInspected, const std::string& local, const std::string& service) {
    if (!localInspected) return true;
    return local != service && CompareVersion(local, service) == -1;
}

bool ProgramNeedsDownload(const std::string& service, const std::string& own, const std::string& staged) {
    if (CompareVersion(own, service) != -1) return false;
    if (!staged.empty() && CompareVersion(staged, service) != -1) return false;
    return true;
}

int FetchSmallFile(const std::string& url, const std::string& path, std::size_t maxBytes,
                   std::stop_token stop) {
    InitHttpDownloads();
    CURL* easy = curl_easy_init();
    if (!easy) return -1;
    SmallFetch fetch;
    fetch.limit = maxBytes;
    fetch.stop = stop;
    const long connectMs = static_cast<long>(plat::Scaled(30000).count() / 1000);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs < 1 ? 1L : connectMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, connectMs < 1 ? 1L : connectMs);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectSmall);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, StopSmall);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &fetch);
    const CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    std::error_code ec;
    if (result != CURLE_OK || status != 200 || fetch.tooLarge) {
        std::filesystem::remove(path, ec);
        return -1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(fetch.bytes.data(), static_cast<std::streamsize>(fetch.bytes.size()));
    out.close();
    if (!out) {
        std::filesystem::remove(path, ec);
        return -1;
    }
    return 0;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}
