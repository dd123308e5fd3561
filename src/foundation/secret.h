#pragma once
// Per-user protection of a remembered password: libsodium secretbox with a
// random key in ${XDG_CONFIG_HOME:-$HOME/.config}/quorvel/secret.key (mode 0600,
// made on first use), stored as "v1:" + Base64(nonce + ciphertext).
#include <string>

// The stored form; empty when no key can be made or saved.
std::string ProtectSecret(const std::string& plain);
// The plain text; a value that does not decode (an old plain password) is returned unchanged.
std::string UnprotectSecret(const std::string& stored);
