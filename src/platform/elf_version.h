#pragma once
// The version stamp of an executable: the ELF section ".fileversion" holding
// "FILEVER\0" and four little-endian 16-bit numbers (major, minor, patch, build).
#include <array>
#include <cstdint>
#include <string>

namespace plat {

using FileVersion = std::array<std::uint16_t, 4>;

// False when the file cannot be read, is not ELF or has no valid stamp.
bool ReadFileVersion(const std::string& path, FileVersion& version);

}  // namespace plat
