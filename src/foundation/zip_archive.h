#pragma once
// Zip archives of log files and result folders (minizip, deflate level 9).
// Every archive is written as "<zipPath>.part" and renamed once complete; an
// archive that fails is removed.
#include <string>
#include <vector>

// Creates (or replaces) zipPath holding what source names: a file, a folder
// (entry "name/" before its content) or a pattern such as "folder/*".
// 1 when everything was stored; 0 when the archive cannot be created, nothing
// matches or any entry fails (then no archive is left).
int ZipPath(const std::string& source, const std::string& zipPath);
int ZipPath(const std::u16string& source, const std::u16string& zipPath);

// Creates zipPath and stores every path of the list at the archive's root.
// 0 for an empty list or when the archive cannot be created, else 1; failures of
// single paths are ignored.
int ZipPathList(const std::string& zipPath, const std::vector<std::string>& paths);

// The MS-DOS date (high 16 bits) and time of a local time; years before 1980 give 1980-01-01.
unsigned long DosDateTime(int year, int month, int day, int hour, int minute, int second);
