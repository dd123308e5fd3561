#include "foundation/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/debug_log.h"
#include "foundation/profile.h"
#include "foundation/secret.h"
#include "foundation/version.h"
#include "platform/data_dirs.h"
#include "platform/fs.h"

namespace {

constexpr char kSection[] = "default";
constexpr char kFileName[] = "start.conf";
// A protected password is longer than the plain one; its read is not cut at 127.
constexpr size_t kProtectedChars = 1024;

std::mutex g_mutex;
std::string g_path;
TestSettings g_test;

// The copy will hold the user name and the protected password: its new
// folders and the file itself are the user's alone.
bool CopyTemplate(const std::string& templatePath, const std::string& target) {
    return plat::MakePrivateDirs(plat::DirPart(target)) && plat::CopyFile(templatePath, target) &&
           ::chmod(target.c_str(), 0600) == 0;
}

}  // namespace

std::string SettingsTemplatePath() {
    return GetWorkPath() + "/data/" + kFileName;
}

std::string SettingsFilePath() {
    std::lock_guard lock(g_mutex);
    return g_path;
}

void SetSettingsFilePath(const std::string& path) {
    std::lock_guard lock(g_mutex);
    g_path = path;
}

void UseTemplateIfUnset() {
    std::lock_guard lock(g_mutex);
    if (g_path.empty()) g_path = SettingsTemplatePath();
}

std::string SettingsFolder() {
    return plat::DirPart(SettingsFilePath());
}

void LocateSettingsFile() {
    std::string templatePath = SettingsTemplatePath();
    SetSettingsFilePath("");
    std::vector<std::string> dirs = plat::SettingsDirs();
    std::string first = dirs[0] + "/" + kFileName;
    std::string second = dirs[1] + "/" + kFileName;
    if (plat::IsRegularFile(first)) {
        SetSettingsFilePath(first);
    } else if (plat::IsRegularFile(second)) {
        SetSettingsFilePath(second);
    } else {
        bool copied = CopyTemplate(templatePath, first);
        SetSettingsFilePath(first);
        if (!copied) {
            DebugLog("复制配置文件失败: %s -> %s", templatePath.c_str(), first.c_str());
            if (CopyTemplate(templatePath, second)) {
                SetSettingsFilePath(second);
            } else {
                DebugLog("复制配置文件失败: %s -> %s", templatePath.c_str(), second.c_str());
            }
        }
    }
    if (SettingsFolder() == plat::UserSettingsDir() + "/") plat::MakeOwnDirPrivate(plat::UserSettingsDir());
    DebugLog("配置文件: %s", SettingsFilePath().c_str());
}

namespace {
std::mutex g_memoryMutex;
std::map<std::string, std::optional<std::string>> g_inMemory;  // key -> value written (none yet)
}  // namespace

void KeepSettingsInMemory(const std::vector<std::string>& keys) {
    std::lock_guard lock(g_memoryMutex);
    for (const std::string& key : keys) g_inMemory.try_emplace(key);
}

std::string ReadSetting(const std::string& key) {
    {
        std::lock_guard lock(g_memoryMutex);
        auto it = g_inMemory.find(key);
        if (it != g_inMemory.end() && it->second) return *it->second;
    }
    return GetProfileText(kSection, key, SettingsFilePath());
}

int ReadSettingNumber(const std::string& key) {
    return ProfileNumber(ReadSetting(key));
}

bool WriteSetting(const std::string& key, const std::string& value) {
    {
        std::lock_guard lock(g_memoryMutex);
        auto it = g_inMemory.find(key);
        if (it != g_inMemory.end()) {
            it->second = value;
            return true;
        }
    }
    std::string path = SettingsFilePath();
    bool ok = WriteProfileText(kSection, key, value, path);
    if (!ok) DebugLog("写配置文件失败: %s %s", path.c_str(), key.c_str());
    return ok;
}

TestSettings GetTestSettings() {
    std::lock_guard lock(g_mutex);
    return g_test;
}

void SetTestSettings(const TestSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_test = settings;
}

void InitSetting(ISettingView& view) {
    DebugLog(" 检测配置文件是否存在---start");
    DebugLog("InitSetting---start\n");
    UseTemplateIfUnset();
    TestSettings s = GetTestSettings();
    int rounds = ReadSettingNumber("testTimes");
    if (rounds >= 0) {
        s.testTimes = rounds;
        s.spaceTime = ReadSettingNumber("spaceTime");
        s.waitInstall = ReadSettingNumber("waitInstall");
        s.runTime = ReadSettingNumber("runTime");
        s.workPath = ReadSetting("workPath");
        if (s.workPath.empty()) s.workPath = GetWorkPath() + "/appfile";
        SetTestSettings(s);
        view.SetFolderText(s.workPath);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d", s.testTimes);
    view.SetRoundsText(text);
    view.SetVersionText("版本: " + GetOwnVersion());
    DebugLog("InitSetting---end");
}

void SaveSetting(const ISettingView& view) {
    DebugLog("SaveSetting start");
    std::string rounds = view.RoundsText();
    std::string folder = view.FolderText();
    TestSettings s = GetTestSettings();
    s.testTimes = ProfileNumber(rounds);
    s.workPath = folder;
    SetTestSettings(s);
    WriteSetting("testTimes", rounds);
    WriteSetting("workPath", folder);
    DebugLog("SaveSetting end");
}

LoginCredentials ReadLoginCredentials() {
    UseTemplateIfUnset();
    LoginCredentials c;
    c.userName = ReadSetting("userName");
    c.remember = ReadSettingNumber("remember");
    if (c.remember == 1) {
        std::string stored = GetProfileText(kSection, "passWord", SettingsFilePath(), kProtectedChars);
        c.passWord = UnprotectSecret(stored);
        if (c.passWord.size() > 127) c.passWord.resize(127);
    }
    return c;
}

LoginSaved SaveLoginCredentials(const std::string& userName, const std::string& passWord, bool rememberNow,
                                int rememberAtOpen) {
    bool written = WriteSetting("userName", userName);
    // A password that cannot be protected is not stored at all (never in the clear).
    const std::string stored = rememberNow ? ProtectSecret(passWord) : std::string();
    written = WriteSetting("passWord", stored) && written;
    int state = rememberNow ? 1 : 0;
    if (state != rememberAtOpen) written = WriteSetting("remember", std::to_string(state)) && written;
    if (!written) return LoginSaved::NotWritten;
    return rememberNow && stored.empty() ? LoginSaved::PasswordUnprotected : LoginSaved::Saved;
}

std::string ServiceHost() {
    return ReadSetting("serviceHost");
}
std::string ApiTestHost() {
    return ReadSetting("apiTestHost");
}
std::string StaticHost() {
    return ReadSetting("staticHost");
}
std::string MakerSite() {
    return ReadSetting("makerSite");
}
std::string UpdatePublicKey() {
    return ReadSetting("updatePublicKey");
}
