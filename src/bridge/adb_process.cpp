// Tool processes counted and ended by name: any of the machine (servers and
// phone managers in the way), or the program's own copies.
#include <vector>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "platform/clock.h"
#include "platform/proc_list.h"

int AdbCommand::CountProcessesByName(const std::string& name) {
    return plat::CountProcessesByName(name);
}

void AdbCommand::KillProcessByName(const std::string& name) {
    if (name.empty()) return;
    auto pids = plat::FindProcessesByName(name, true);
    if (!pids.empty()) plat::KillProcess(pids.front());
}

void AdbCommand::KillProcessByNameChecked(const std::string& name) {
    KillProcessByName(name);
    for (int i = 0; i < 3 && CountProcessesByName(name) != 0; ++i) {
        plat::SleepMs(50);
        KillProcessByName(name);
    }
}

namespace {
// The program's tool copies run from its own adbfile folder. Copies of the
// same name from another program folder (another user, a second install)
// belong to that program's runs and are left alone.
std::vector<pid_t> OwnToolPids(const std::string& name, bool ignoreCase) {
    auto pids = plat::FindProcessesByName(name, ignoreCase);
    const std::string folder = GetWorkPath() + "/adbfile";
    std::erase_if(pids, [&folder](pid_t pid) { return !plat::ProcessRunsFrom(pid, folder); });
    return pids;
}

std::vector<pid_t> CopyPids(const std::string& name, bool ignoreCase) {
    auto pids = OwnToolPids(name, ignoreCase);
    std::erase_if(pids, [](pid_t pid) { return plat::ProcessHasArg(pid, "fork-server"); });
    return pids;
}

void KillFirstCopy(const std::string& name) {
    auto pids = CopyPids(name, true);
    if (!pids.empty()) plat::KillProcess(pids.front());
}
}  // namespace

int AdbCommand::CountAdbCopy(int slot) {
    return static_cast<int>(CopyPids(SlotAdbName(slot), false).size());
}

void AdbCommand::KillAdbCopy(int slot) {
    KillFirstCopy(SlotAdbName(slot));
}

void AdbCommand::KillOwnTool(const std::string& name) {
    if (name.empty()) return;
    auto pids = OwnToolPids(name, true);
    if (!pids.empty()) plat::KillProcess(pids.front());
}

int AdbCommand::CountOwnTool(const std::string& name) {
    return static_cast<int>(OwnToolPids(name, false).size());
}

void AdbCommand::KillOwnToolChecked(const std::string& name) {
    KillOwnTool(name);
    for (int i = 0; i < 3 && CountOwnTool(name) != 0; ++i) {
        plat::SleepMs(50);
        KillOwnTool(name);
    }
}

void AdbCommand::KillAdbCopyChecked(const std::string& name) {
    KillFirstCopy(name);
    for (int i = 0; i < 3 && !CopyPids(name, false).empty(); ++i) {
        plat::SleepMs(50);
        KillFirstCopy(name);
    }
}
