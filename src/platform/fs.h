#pragma once
// Small file helpers on POSIX calls. Paths use "/".
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace plat {

// The text up to and including the last "/" (empty when there is none).
std::string DirPart(std::string_view path);
// The text after the last "/".
std::string NamePart(std::string_view path);

bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
bool Exists(const std::string& path);

// Reads at most maxBytes of a file; false when it cannot be opened or read.
bool ReadFilePrefix(const std::string& path, size_t maxBytes, std::string& out);
// Writes content to a new file beside path and renames it over path, so the
// old file stays whole unless the new one was written completely. The new
// file is made with mode (less the umask).
bool ReplaceFile(const std::string& path, std::string_view content, unsigned mode = 0644);
// Copies one file (contents and mode), replacing the target.
bool CopyFile(const std::string& from, const std::string& to);
// Last-write time of a file or folder; false when it does not exist.
bool LastWriteTime(const std::string& path, std::time_t& when);

}  // namespace plat
