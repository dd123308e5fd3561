#pragma once
// Test programs that start phone tools share the machine with other test
// programs: only the processes a test program started itself may count for
// the name scans and kills of the code under test.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Marks this process's environment (inherited by every tool it starts) with
// markName=<pid> and limits the process-name functions to processes with
// that mark; the debug log's console echo is turned off.
void MarkOwnProcesses(const std::string& markName);

// Small real APKs named so in folder, packages prefix1, prefix2, ... each
// with the launch activity <package>.MainActivity.
void WriteApks(const std::filesystem::path& folder, const std::vector<std::string>& names,
               const std::string& packagePrefix);

}  // namespace testsupport
