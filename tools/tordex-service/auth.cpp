#include "auth.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace tordex {
namespace {

constexpr int kMaxParallelHashes = 2;
std::mutex gMutex;
std::condition_variable gFree;
int gRunning = 0;
std::set<std::string> gVerified;  // keyed digests of (hash, password) seen good
unsigned char gCacheKey[crypto_generichash_KEYBYTES];

std::string Hex(const unsigned char* data, size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, n);
    out.pop_back();
    return out;
}

std::string CacheKey(const std::string& hash, const std::string& password) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_state st;
    crypto_generichash_init(&st, gCacheKey, sizeof gCacheKey, sizeof out);
    auto len = static_cast<unsigned long long>(hash.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&len), sizeof len);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&st, out, sizeof out);
    return Hex(out, sizeof out);
}

class HashSlot {
  public:
    HashSlot() {
        std::unique_lock lock(gMutex);
        gFree.wait(lock, [] { return gRunning < kMaxParallelHashes; });
        ++gRunning;
    }
    ~HashSlot() {
        std::lock_guard lock(gMutex);
        --gRunning;
        gFree.notify_one();
    }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

}  // namespace

bool InitCrypto() {
    if (sodium_init() < 0) return false;
    randombytes_buf(gCacheKey, sizeof gCacheKey);
    return true;
}

std::string HashPassword(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    HashSlot slot;
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
    if (hash.empty()) return false;
    std::string key = CacheKey(hash, password);
    {
        std::lock_guard lock(gMutex);
        if (gVerified.count(key)) return true;
    }
    bool ok;
    {
        HashSlot slot;
        ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    }
    if (ok) {
        std::lock_guard lock(gMutex);
        gVerified.insert(key);
    }
    return ok;
}

std::string RandomToken() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    return Hex(raw, sizeof raw);
}

}  // namespace tordex
