#pragma once
// Running processes found by their kernel name and ended with SIGKILL.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Running processes (zombies excluded) whose kernel name (/proc/<pid>/comm)
// equals name; a name longer than the kernel's 15 characters is compared on
// those 15 and on the base name of the program's first argument.
// In ascending pid order.
std::vector<pid_t> FindProcessesByName(std::string_view name, bool ignoreCase);
int CountProcessesByName(std::string_view name);  // case-sensitive
// SIGKILL; true when the signal was delivered.
bool KillProcess(pid_t pid);

// Limits the processes the name functions see (tests on a shared machine keep
// to their own processes). An empty function lifts the limit.
void SetProcessFilter(std::function<bool(pid_t)> filter);
// Whether one word of the process's command line equals word.
bool ProcessHasArg(pid_t pid, std::string_view word);
// Whether the process's program file lies directly in folder (also when the
// file has been deleted since it started).
bool ProcessRunsFrom(pid_t pid, const std::string& folder);
// Whether the process's initial environment holds name=value.
bool ProcessHasEnv(pid_t pid, std::string_view name, std::string_view value);

// Pure parsers of /proc files, exposed for tests.
// The state letter of a /proc/<pid>/stat line ("123 (name) S ..."), or nullopt.
std::optional<char> ParseProcStatState(std::string_view statLine);
// The base name of the first NUL-separated word of /proc/<pid>/cmdline.
std::string ParseCmdlineBaseName(std::string_view cmdline);

}  // namespace plat
