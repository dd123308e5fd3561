#pragma once
// What a program run that was killed (SIGKILL, power cut, crash) leaves
// behind, cleared at the next start: half-written records and zips, orphan
// sending marks, slot copies of scripts and result files, step, monkey and
// companion logs of cut-short packages, staging folders, and the tools the
// killed run had started. Only this program folder's own things are touched.
//
// Call StartupCleanup once at start-up, before the first tool is started
// (the window: right after the settings file is located; velmora-cli adapt
// and resend do it themselves). It marks this run's tools (environment
// VELMORA_RUN and VELMORA_HOME, inherited by everything started later) so the
// next start can find them, and holds a shared lock on the program folder
// for the rest of the process so another program of the same folder leaves
// its files alone.
#include <sys/types.h>

#include <string>
#include <vector>

namespace startup {

struct CleanupReport {
    std::vector<std::string> removed;  // paths removed
    std::vector<pid_t> ended;          // processes of killed runs that were ended
    bool othersRunning = false;        // another program of this folder runs: its files were left
};

// The environment names of the mark.
inline constexpr const char* kRunEnv = "VELMORA_RUN";
inline constexpr const char* kHomeEnv = "VELMORA_HOME";

// "<pid>:<start time in clock ticks>" of a process, "" when it is gone.
std::string RunMarkOf(pid_t pid);
// Whether the run the mark names is still alive.
bool RunAlive(const std::string& mark);

// Cleans programDir (default: the program folder) and this machine's
// processes and staging folders of killed runs of that folder. Logs every
// removal. Idempotent within a process: later calls only clean again.
CleanupReport StartupCleanup(const std::string& programDir = "");

// A staging folder for a run's APK links in the temporary folder, marked with
// its owner so StartupCleanup removes it when the owner was killed. "" on failure.
std::string MakeStagingFolder(const std::string& programDir = "");
// The temporary folder staging folders live in ($TMPDIR, else /tmp).
std::string TempFolder();

// Pure: whether a file name in one of the program folder's working folders
// ("logfile", "monkeylog", "ravlinlog", "run", "adbfile") is something a
// killed run leaves and the next start removes, when no other program of the
// folder runs.
bool IsLeftover(const std::string& folder, const std::string& name);

}  // namespace startup
