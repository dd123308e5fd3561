#pragma once
// Versions of executables ("a.b.c.d") and whether the process is 32-bit on 64-bit.
#include <string>

// The file version of an executable as "%d.%d.%d.%d"; empty when it has none.
std::string GetFileVersionString(const std::string& exePath);
// The version of "velmora" in the program folder.
std::string GetOwnVersion();
// -1 when version a is lower than version b, 0 otherwise (also when either
// text is not four numbers).
int CompareVersion(const std::string& a, const std::string& b);
// True when the process is 32-bit code on a 64-bit system.
bool IsWow64();
