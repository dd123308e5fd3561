#pragma once
// Small file helpers the tests share.
#include <filesystem>
#include <string>

namespace testsupport {

// The whole file as bytes; "" when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

// Writes the bytes as the whole file, making its folders first.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
