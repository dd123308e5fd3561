// Tool processes of this machine counted and ended by name.
#include <vector>

#include "bridge/adb_command.h"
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
std::vector<pid_t> AdbCopyPids(int slot, bool ignoreCase) {
    auto pids = plat::FindProcessesByName(AdbCommand::SlotAdbName(slot), ignoreCase);
    std::erase_if(pids, [](pid_t pid) { return plat::ProcessHasArg(pid, "fork-server"); });
    return pids;
}
}  // namespace

int AdbCommand::CountAdbCopy(int slot) {
    return static_cast<int>(AdbCopyPids(slot, false).size());
}

void AdbCommand::KillAdbCopy(int slot) {
    auto pids = AdbCopyPids(slot, true);
    if (!pids.empty()) plat::KillProcess(pids.front());
}
