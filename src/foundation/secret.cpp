#include "foundation/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/debug_log.h"
#include "platform/data_dirs.h"
#include "platform/fs.h"

namespace {

constexpr std::string_view kPrefix = "v1:";
std::mutex g_keyMutex;

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool ReadKey(const std::string& path, unsigned char* key) {
    std::string data;
    if (!plat::ReadFilePrefix(path, crypto_secretbox_KEYBYTES + 1, data)) return false;
    if (data.size() != crypto_secretbox_KEYBYTES) return false;
    std::copy(data.begin(), data.end(), key);
    sodium_memzero(data.data(), data.size());
    return true;
}

bool MakeKey(const std::string& path, unsigned char* key) {
    if (!plat::MakePrivateDirs(plat::UserConfigDir())) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST && ReadKey(path, key);  // another process made it first
    crypto_secretbox_keygen(key);
    bool ok = ::write(fd, key, crypto_secretbox_KEYBYTES) == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool LoadKey(bool create, unsigned char* key) {
    if (!SodiumReady()) return false;
    std::lock_guard lock(g_keyMutex);
    std::string path = plat::UserConfigDir() + "/secret.key";
    if (ReadKey(path, key)) return true;
    return create && MakeKey(path, key);
}

}  // namespace

std::string ProtectSecret(const std::string& plain) {
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!LoadKey(true, key)) {
        DebugLog("保存密码失败: 无法创建密钥");
        return {};
    }
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key);
    sodium_memzero(key, sizeof key);
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return std::string(kPrefix) + text;
}

std::string UnprotectSecret(const std::string& stored) {
    if (stored.rfind(kPrefix, 0) != 0) return stored;
    std::string_view b64 = std::string_view(stored).substr(kPrefix.size());
    std::vector<unsigned char> box(b64.size());
    size_t len = 0;
    if (!SodiumReady() || sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len,
                                            nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return stored;
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return stored;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!LoadKey(false, key)) return stored;
    size_t cipherLen = len - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        box.data() + crypto_secretbox_NONCEBYTES, cipherLen, box.data(), key);
    sodium_memzero(key, sizeof key);
    return rc == 0 ? plain : stored;
}
