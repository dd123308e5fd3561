#pragma once
// The settings file start.conf (section "default") in the settings location,
// the in-memory test settings, the login credentials and the service hosts.
#include <string>
#include <vector>

// Finds the settings file (first location, then second) or copies the template
// <program dir>/data/start.conf there, and makes it the path in use. Logs the outcome.
void LocateSettingsFile();
// The settings file in use (empty before LocateSettingsFile).
std::string SettingsFilePath();
// Tests and the login window: sets the path in use directly.
void SetSettingsFilePath(const std::string& path);
// <program dir>/data/start.conf.
std::string SettingsTemplatePath();
// Sets the path in use to the template when none has been chosen yet.
void UseTemplateIfUnset();
// The folder of the settings file in use, with trailing "/" (empty when none).
std::string SettingsFolder();

// One value of section "default" of the file in use (127-character cut).
std::string ReadSetting(const std::string& key);
int ReadSettingNumber(const std::string& key);
bool WriteSetting(const std::string& key, const std::string& value);
// From now on, for the rest of the process, writes of these keys stay in
// memory and reads give them back: a command-line run's own rounds and folder
// never reach the file, so no end of the run (killed or not) can leave them there.
void KeepSettingsInMemory(const std::vector<std::string>& keys);

// The test settings every worker copies when it starts.
struct TestSettings {
    int testTimes = 3;     // rounds per APK
    int spaceTime = 2;     // s, pause after a successful uninstall
    int waitInstall = 40;  // s, how long an install step waits
    int runTime = 20;      // s, how long a started app runs
    std::string workPath;  // folder of the local APKs
};
TestSettings GetTestSettings();
void SetTestSettings(const TestSettings& settings);

// The edit boxes of the adaptation-test page that the settings fill and read.
class ISettingView {
  public:
    virtual ~ISettingView() = default;
    virtual void SetRoundsText(const std::string& text) = 0;
    virtual void SetFolderText(const std::string& text) = 0;
    virtual void SetVersionText(const std::string& text) = 0;
    virtual std::string RoundsText() const = 0;
    virtual std::string FolderText() const = 0;
};

// Reads testTimes, spaceTime, waitInstall, runTime and workPath into the test
// settings and shows rounds, folder and "版本: <version>" in the view. A negative
// testTimes keeps the values in memory and leaves the folder box untouched.
// The page limits the rounds box to 2 characters and resets its run state itself.
void InitSetting(ISettingView& view);
// Writes the rounds box text unchanged as testTimes and the folder box as workPath
// (and takes both into the test settings).
void SaveSetting(const ISettingView& view);

// Login credentials. passWord is read only when remember is 1; a stored value
// that does not decode as a protected one is taken as a plain password.
struct LoginCredentials {
    std::string userName;
    int remember = 0;
    std::string passWord;
};
LoginCredentials ReadLoginCredentials();
// After a successful login: userName always; passWord protected when rememberNow,
// else cleared; remember only when rememberNow differs from rememberAtOpen.
enum class LoginSaved {
    Saved,
    NotWritten,           // the settings file in use could not be written (all or part of it)
    PasswordUnprotected,  // written, but the password could not be protected, so it was not kept
};
LoginSaved SaveLoginCredentials(const std::string& userName, const std::string& passWord, bool rememberNow,
                                int rememberAtOpen);

// The hosts the system calls settings ("127.0.0.1:8090" style, no scheme).
std::string ServiceHost();
std::string ApiTestHost();
std::string StaticHost();
std::string MakerSite();
std::string UpdatePublicKey();
