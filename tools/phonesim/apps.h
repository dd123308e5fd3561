#pragma once
// The Android commands a phone answers: pm, am, ps, monkey, logcat.
#include <stop_token>
#include <string>
#include <vector>

namespace phonesim {

class Phone;
class Sink;

// Processes below this id belong to the system and cannot be killed.
inline constexpr int kFirstUserPid = 3000;

struct ShellEnv {
    Phone& phone;
    Sink& out;
    std::stop_token stop;
    int shPid;  // the pid of the shell running the command
};

// The aapt used to read pushed APKs (Debian's by default).
void SetAaptPath(std::string path);

int RunPm(ShellEnv& env, const std::vector<std::string>& args);
// "cmd package …" (Android 7 on): pm's answers; "install -S SIZE" without a
// path reads the APK from the service's input (adb's streamed install).
int RunCmd(ShellEnv& env, const std::vector<std::string>& args);
int RunAm(ShellEnv& env, const std::vector<std::string>& args);
int RunPs(ShellEnv& env, const std::vector<std::string>& args);
int RunMonkey(ShellEnv& env, const std::vector<std::string>& args);
int RunLogcat(ShellEnv& env, const std::vector<std::string>& args);
// "dumpsys meminfo PKG" by Android version; "screencap -p": a PNG of the screen.
int RunDumpsys(ShellEnv& env, const std::vector<std::string>& args);
int RunScreencap(ShellEnv& env, const std::vector<std::string>& args);

// The fields of `aapt dump badging` output this phone needs.
struct Badging {
    std::string package, versionCode, versionName, activity;
};
bool ParseBadging(const std::string& text, Badging& out);

}  // namespace phonesim
