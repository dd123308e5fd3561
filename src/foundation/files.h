#pragma once
// File and folder helpers. Paths use "/".
#include <string>
#include <vector>

bool IsDirectory(const std::string& path);
// Every missing folder of path that ends before a "/"; the last component only
// when path ends with "/". Existing folders count as success; false at the
// first folder that cannot be created (the ones made so far stay).
bool CreateDirectories(const std::string& path);
bool DeleteFileByName(const std::string& path);
bool DeleteFileByName(const std::u16string& path);
bool PathExists(const std::string& path);
bool PathExists(const std::u16string& path);
// Copies files and folders (recursively), answering every question with yes and
// creating missing folders. A single source copied to a path that does not exist
// is copied under that name; otherwise the sources go into the folder to.
bool CopyFolder(const std::vector<std::string>& from, const std::string& to);
// Appends text and "\n"; 1 on success, 0 (and a log line) when the file cannot be opened.
int AppendLine(const std::string& fileName, const std::string& text);
// Appends the whole of source to target in 4,096-byte pieces; 1 on success, 0 on failure.
int AppendFile(const std::string& source, const std::string& target);
