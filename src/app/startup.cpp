#include "app/startup.h"

#include <algorithm>

#include "adaptation/startup_cleanup.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/version.h"
#include "platform/proc_list.h"
#include "service/service_request.h"

namespace startup {

Steps DefaultSteps() {
    Steps s;
    s.countProcesses = [](std::string_view name) { return plat::CountProcessesByName(name); };
    s.locateSettings = [] { LocateSettingsFile(); };
    s.checkStaged = [](std::string& installer) { return CheckStagedInstall(installer); };
    s.runInstaller = [](const std::string& installer) { return RunStagedInstaller(installer); };
    s.cleanUp = [] { StartupCleanup(); };
    // A 64-bit build can only run on a 64-bit system.
    s.is64BitSystem = [] { return sizeof(void*) == 8 || IsWow64(); };
    return s;
}

Result RunChecks(const Steps& steps) {
    // The running one counts itself: a second start sees two.
    if (steps.countProcesses(kProgramName) >= 2) {
        DebugLog("CTableControlDlg----已有实例在运行");
        return {Outcome::SecondInstance, kSecondInstanceText};
    }
    steps.locateSettings();
    std::string installer;
    if (steps.checkStaged(installer) == -1) {
        const pid_t pid = steps.runInstaller(installer);
        DebugLog("CTableControlDlg----安装新版本 %s %d", installer.c_str(), static_cast<int>(pid));
        return {Outcome::StagedInstall, kInstallNewText};
    }
    if (steps.cleanUp) steps.cleanUp();
    InitServiceClient();
    return {};
}

void LogInterpreterStep(const Steps& steps) {
    DebugLog("检测系统:");
    if (steps.is64BitSystem()) {
        DebugLog("64位系统:");
    } else {
        // The scripts run with /bin/sh whatever the word size: nothing to copy.
        DebugLog("32位系统:%d", 0);
    }
}

SandboxSwitch WebEngineSandboxSwitch(uid_t euid, const char* disableSandbox, const char* chromiumFlags) {
    if (euid != 0) return {};
    // The engine takes the variable being there, whatever its value, as "off".
    if (disableSandbox != nullptr) return {};
    const std::string_view flags = chromiumFlags != nullptr ? chromiumFlags : "";
    for (size_t at = 0; at < flags.size();) {
        const size_t end = std::min(flags.find(' ', at), flags.size());
        if (flags.substr(at, end - at) == "--no-sandbox") return {};
        at = end + 1;
    }
    return {true, "以root身份运行：网页视图的沙箱无法在root下启动，已设置QTWEBENGINE_DISABLE_SANDBOX=1"};
}

}  // namespace startup
