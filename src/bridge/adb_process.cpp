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
std::vector<pid_t> CopyPids(const std::string& name, bool ignoreCase) {
    auto pids = plat::FindProcessesByName(name, ignoreCase);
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

void AdbCommand::KillAdbCopyChecked(const std::string& name) {
    KillFirstCopy(name);
    for (int i = 0; i < 3 && !CopyPids(name, false).empty(); ++i) {
        plat::SleepMs(50);
        KillFirstCopy(name);
    }
}
