// Tool processes of this machine counted and ended by name.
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

void AdbCommand::KillAdbCopy(int slot) {
    KillProcessByName(SlotAdbName(slot));
}
