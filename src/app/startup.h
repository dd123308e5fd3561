#pragma once
// The main window's checks on its way up, before it creates its pages:
// one instance per machine, the settings file, a staged newer installer, the
// command interpreter. Each outside step is a replaceable function so tests
// can run the order without a second program or an installer.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace startup {

inline const std::string kCaption = "测试Tordex";
inline const std::string kProgramName = "velmora";
inline const std::string kSecondInstanceText = "亲，为了测试准确，一台电脑只允许开一个Tordex哦~~";
inline const std::string kInstallNewText = "请安装新版本Tordex";

struct Steps {
    std::function<int(std::string_view name)> countProcesses;
    std::function<void()> locateSettings;
    // 0 go on; -1 a newer signed installer waits at the path.
    std::function<int(std::string& installer)> checkStaged;
    std::function<pid_t(const std::string& installer)> runInstaller;
    // What a killed earlier run left (files, tools) is cleared before the
    // first tool starts.
    std::function<void()> cleanUp;
    std::function<bool()> is64BitSystem;
};
// The program's own steps.
Steps DefaultSteps();

enum class Outcome {
    Run,             // go on: create the pages, log in
    SecondInstance,  // another velmora runs: say so and close
    StagedInstall,   // the staged installer was started: say so and close
};
struct Result {
    Outcome outcome = Outcome::Run;
    std::string message;  // the message box text when not Run
};

// Single instance, settings file, staged installer. The service client is
// set up from the settings when the program goes on.
Result RunChecks(const Steps& steps);
// The command interpreter step: nothing to copy here, only logged.
void LogInterpreterStep(const Steps& steps);

// Qt WebEngine refuses to run as root with its sandbox, and the program would
// end at its first web view. Decided before the QApplication is made, from the
// effective user and the two variables the engine reads.
struct SandboxSwitch {
    bool set = false;    // set QTWEBENGINE_DISABLE_SANDBOX=1
    std::string reason;  // the log line, empty when nothing is done
};
SandboxSwitch WebEngineSandboxSwitch(uid_t euid, const char* disableSandbox, const char* chromiumFlags);

}  // namespace startup
