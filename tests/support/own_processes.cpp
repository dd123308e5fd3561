/*
 * Tags this process's environment so its children can be told from other processes, and writes
 * numbered sample APKs.
 */
#include "support/own_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "apkgen/apkgen.h"
#include "foundation/debug_log.h"
#include "platform/proc_list.h"

namespace testsupport {

void MarkOwnProcesses(const std::string& markName) {
    // Static, so the lambda below can use it without a capture for as long as the filter stays
    // installed.
    static const std::string mark = std::to_string(getpid());
    setenv(markName.c_str(), mark.c_str(), 1);
    plat::SetProcessFilter([markName](pid_t pid) { return plat::ProcessHasEnv(pid, markName, mark); });
    SetDebugLogEcho(nullptr);
}

void WriteApks(const std::filesystem::path& folder, const std::vector<std::string>& names,
               const std::string& packagePrefix) {
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const std::string& name : names) {
        apkgen::ApkSpec desc;
        desc.packageName = packagePrefix + std::to_string(++n);
        desc.launchableActivity = desc.packageName + ".MainActivity";
        // A failure returns from WriteApks at once, leaving the remaining names unwritten.
        ASSERT_TRUE(apkgen::WriteApk((folder / name).string(), desc)) << name;
    }
}

}  // namespace testsupport
