#pragma once
// The program folder: the folder of the running executable.
#include <string>

namespace plat {

// Folder of /proc/self/exe without trailing "/", or the override; empty when unknown.
std::string ProgramDir();
// Full path of the running executable (empty when unknown).
std::string ExecutablePath();
// Tests run the system in a temporary program folder; empty restores the real one.
void OverrideProgramDir(const std::string& dir);

}  // namespace plat
