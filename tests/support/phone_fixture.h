#pragma once
// Test fixtures for everything that talks to phones: a child-process runner
// with captured output, temporary folders, and the simulated phone farm
// (phonesim plus an isolated adb server).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ToolResult {
    int exitCode = -1;  // -1: not started or killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the given arguments, standard input
// /dev/null, and returns its exit code and output. Ends it after timeoutMs.
ToolResult RunTool(const std::vector<std::string>& argv, int timeoutMs = 60000);

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "velmora");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// One simulated phone and its faults (phonesim's JSON settings).
struct PhoneSpec {
    std::string brand = "Xiaomi";
    std::string model;           // "" -> "SIM-<n>"
    std::string release = "10";  // picks the sdk, the adb features, ps and the shell's terminal
    std::string imei;            // "" -> 15 digits from the position
    int port = 0;                // 0: any free port (the serial is 127.0.0.1:PORT)
    std::map<std::string, std::string> props;
    bool companionInstalled = true;  // com.quorvel.qa.ravlin present from the start
    int installMs = 1000;            // nominal time pm install takes
    // Nominal time of one monkey event: 5000 events end well inside the short
    // run times the tests set (a monkey cut short is no passed round).
    int monkeyEventMs = 3;
    std::optional<std::string> deviceInfo;  // exact deviceinfo.txt text (default "IMEI\n")
    // Faults
    bool offline = false;
    bool unauthorized = false;
    std::string installFailure;  // e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE"
    int crashAfterSec = 0;
    bool missingActivity = false;
    std::vector<std::string> unreadableProps;
    int delayMs = 0;
    bool emptyAnswers = false;
    int disappearAfterSec = 0;

    // Chainable setters: PhoneSpec().Brand("HUAWEI").Unauthorized().
    PhoneSpec& Brand(std::string v) { return brand = std::move(v), *this; }
    PhoneSpec& Model(std::string v) { return model = std::move(v), *this; }
    PhoneSpec& Release(std::string v) { return release = std::move(v), *this; }
    PhoneSpec& Imei(std::string v) { return imei = std::move(v), *this; }
    PhoneSpec& Port(int v) { return port = v, *this; }
    PhoneSpec& Prop(const std::string& name, std::string v) { return props[name] = std::move(v), *this; }
    PhoneSpec& WithoutCompanion() { return companionInstalled = false, *this; }
    PhoneSpec& InstallMs(int ms) { return installMs = ms, *this; }
    PhoneSpec& MonkeyEventMs(int ms) { return monkeyEventMs = ms, *this; }
    PhoneSpec& DeviceInfo(std::string text) { return deviceInfo = std::move(text), *this; }
    PhoneSpec& Offline() { return offline = true, *this; }
    PhoneSpec& Unauthorized() { return unauthorized = true, *this; }
    PhoneSpec& InstallFailure(std::string code) { return installFailure = std::move(code), *this; }
    PhoneSpec& CrashAfterSec(int s) { return crashAfterSec = s, *this; }
    PhoneSpec& MissingActivity() { return missingActivity = true, *this; }
    PhoneSpec& Unreadable(std::string prop) { return unreadableProps.push_back(std::move(prop)), *this; }
    PhoneSpec& DelayMs(int ms) { return delayMs = ms, *this; }
    PhoneSpec& EmptyAnswers() { return emptyAnswers = true, *this; }
    PhoneSpec& DisappearAfterSec(int s) { return disappearAfterSec = s, *this; }
};

// A port of 127.0.0.1 that nothing listens on just now.
int FreePort();

// The JSON config phonesim reads for these phones.
std::string PhoneConfigJson(const std::vector<PhoneSpec>& phones);

// Simulated phones with an isolated adb server. The constructor makes a
// temporary folder, points HOME, TMPDIR and ANDROID_ADB_SERVER_PORT (a free
// port) of this test process at it, so every adb started later uses the
// farm's own server, and starts phonesim (from VELMORA_BIN_DIR, else beside
// the test binary) with VELMORA_TIME_SCALE = the current plat::TimeScale().
// The destructor kills the adb server and phonesim, restores the variables
// and removes the folder.
//
//   PhoneFarm farm({PhoneSpec().Brand("HUAWEI"), PhoneSpec().Unauthorized()});
//   farm.StartAdbServer();
//   farm.WaitForDevices(1);
//   auto r = farm.Adb({"-s", farm.Serial(0), "shell", "getprop", "ro.product.brand"});
class PhoneFarm {
  public:
    explicit PhoneFarm(std::vector<PhoneSpec> phones);
    ~PhoneFarm();
    PhoneFarm(const PhoneFarm&) = delete;
    PhoneFarm& operator=(const PhoneFarm&) = delete;

    size_t Size() const { return serials_.size(); }
    const std::vector<std::string>& Serials() const { return serials_; }
    const std::string& Serial(size_t i) const { return serials_.at(i); }
    int AdbPort() const { return adbPort_; }
    const std::filesystem::path& Dir() const { return dir_->path(); }

    // Runs Debian's adb (found in PATH) with the farm's environment.
    ToolResult Adb(const std::vector<std::string>& args, int timeoutMs = 30000) const;
    bool StartAdbServer() const;
    void KillAdbServer() const;
    // Serial -> state as `adb devices` lists them.
    std::map<std::string, std::string> Devices() const;
    // Waits until at least count phones are listed "device"; false after timeoutMs.
    bool WaitForDevices(size_t count, int timeoutMs = 20000) const;
    // Waits until the serial is listed in the state ("" = not listed at all).
    bool WaitForState(const std::string& serial, const std::string& state, int timeoutMs = 20000) const;

    // The PC file that holds a phone's file (e.g. "/mnt/sdcard/deviceinfo.txt").
    std::filesystem::path PhoneFile(size_t phone, const std::string& phonePath) const;
    // Pulls the phone's cable: it closes everything and leaves the server's list.
    bool Unplug(size_t phone) const;
    // What phonesim wrote to its log (opened services, connects).
    std::string SimLog() const;
    pid_t SimPid() const { return simPid_; }

  private:
    void SetEnv();
    void RestoreEnv();

    std::unique_ptr<TempDir> dir_;
    int adbPort_ = 0;
    pid_t simPid_ = -1;
    std::vector<std::string> serials_;
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

// Parses `adb devices` output into serial -> state.
std::map<std::string, std::string> ParseAdbDevices(const std::string& out);

}  // namespace testsupport
