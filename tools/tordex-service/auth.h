#pragma once
// Passwords (libsodium crypto_pwhash) and random tokens.
#include <string>

namespace tordex {

bool InitCrypto();
// crypto_pwhash_str text, or "" on failure.
std::string HashPassword(const std::string& password);
// Checks a password against its stored hash. Successful checks are remembered
// under a keyed digest, so thousands of logins with one account in a stress
// test do not each cost a memory-hard hash; at most a few hashes run at once.
bool VerifyPassword(const std::string& hash, const std::string& password);
// 32 hex characters from the system's random source.
std::string RandomToken();

}  // namespace tordex
