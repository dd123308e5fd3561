#pragma once
// SHA-1 of a file as 40 lower-case hex characters ("" if unreadable); the
// service states it with every task, as the program expects.
#include <string>

namespace tordex {
std::string Sha1OfFile(const std::string& path);
std::string Sha1OfText(const std::string& data);
}  // namespace tordex
