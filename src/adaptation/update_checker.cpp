#include "adaptation/update_checker.h"

#include <sys/stat.h>

#include <mutex>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "service/download.h"
#include "service/update_check.h"

namespace {

std::mutex g_stagedLock;
std::string g_staged;
bool g_stagedSet = false;

constexpr std::size_t kSignatureLimit = 1024;

void DeleteStaged(const std::string& installer) {
    DeleteFileByName(installer);
    DeleteFileByName(SignaturePath(installer));
}

}  // namespace

std::string StagedInstaller() {
    std::lock_guard<std::mutex> lock(g_stagedLock);
    if (!g_stagedSet) return StagedInstallerPath(SettingsFilePath());
    return g_staged;
}

void SetStagedInstaller(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_stagedLock);
    g_staged = path;
    g_stagedSet = true;
}

int CheckStagedInstall(std::string& installer) {
    installer = StagedInstallerPath(SettingsFilePath());
    SetStagedInstaller(installer);
    if (installer.empty()) return 0;
    const std::string staged = GetFileVersionString(installer);
    if (staged.empty()) return 0;
    const std::string own = GetOwnVersion();
    DebugLog("版本相同 0000删除文件");
    switch (DecideStagedInstaller(staged, own)) {
        case StagedAction::kIgnore:
            return 0;
        case StagedAction::kDelete:
            if (staged == own) DebugLog("版本相同 0000删除文件");
            DeleteStaged(installer);
            return 0;
        case StagedAction::kVerify:
            break;
    }
    if (!VerifyInstallerSignature(installer, SignaturePath(installer), UpdatePublicKey())) {
        DebugLog("Tordex 安装包签名无效----删除文件:%s", installer.c_str());
        DeleteStaged(installer);
        return 0;
    }
    return -1;
}

pid_t RunStagedInstaller(const std::string& installer) {
    // Downloads arrive without the execute bit; the signature was checked first.
    ::chmod(installer.c_str(), 0755);
    return plat::StartDetached({installer});
}

CUpdateChecker::CUpdateChecker(Deps deps) : m_deps(std::move(deps)) {
    if (!m_deps.request) m_deps.request = &m_httpReq;
}

CUpdateChecker::~CUpdateChecker() {
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
}

std::string CUpdateChecker::ProgramDir() const {
    return m_deps.programDir.empty() ? plat::ProgramDir() : m_deps.programDir;
}

std::string CUpdateChecker::Staged() const {
    return m_deps.staged.empty() ? StagedInstaller() : m_deps.staged;
}

bool CUpdateChecker::Running() const {
    return m_thread.joinable() && m_done && !m_done->load();
}

bool CUpdateChecker::Start(Hooks hooks) {
    if (Running()) {
        DebugLog("检测更新线程运行中----不再启动");
        return false;
    }
    if (m_thread.joinable()) m_thread.join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_done = done;
    m_thread = std::jthread([this, hooks = std::move(hooks), done](std::stop_token stop) {
        // A stopped check (the page is closing) hands nothing back.
        CompanionPart(stop);
        if (hooks.companionDone && !stop.stop_requested()) hooks.companionDone();
        if (!stop.stop_requested()) ProgramPart(stop);
        if (hooks.programDone && !stop.stop_requested()) hooks.programDone();
        done->store(true);
    });
    return true;
}

int CUpdateChecker::ReplaceRavlin(const std::string& url, const std::string& target, std::stop_token stop) {
    // The old package stays until a complete one that inspects is in place.
    const std::string part = target + ".part";
    int result = DownloadFile(url, part, stop);
    if (result == 0) {
        AdbCommand adb;
        adb.workPath = ProgramDir();
        adb.SetStopToken(stop);
        APP_STRUCT info = NewApp();
        if (adb.GetApkInfo2(AnsiToWide(part), info, 0) != 0) {
            DebugLog("下载的Ravlin---获取包信息失败----不替换");
            result = -1;
        } else if (!ReplaceFile(part, target)) {
            result = -1;
        }
    }
    if (result != 0) DeleteFileByName(part);
    return result;
}

int CUpdateChecker::CompanionPart(std::stop_token stop) {
    DebugLog("启动检测更新---Tordex和Ravlin");
    std::string service;
    std::string url;
    if (m_deps.request->UpdateVersionRequest(2, service, url) != 0) return -1;
    const std::string ravlin = ProgramDir() + "/ravlin.apk";
    if (!PathExists(ravlin)) {
        const int r = ReplaceRavlin(url, ravlin, stop);
        DebugLog("Ravlin不存在 -----直接 下载:%d ：%s", r, ravlin.c_str());
        return r == 0 ? 0 : -1;
    }
    AdbCommand adb;
    adb.workPath = ProgramDir();
    adb.SetStopToken(stop);
    APP_STRUCT info = NewApp();
    const bool inspected = adb.GetApkInfo2(AnsiToWide(ravlin), info, 0) == 0;
    const std::string local = inspected ? info.versionName : "";
    DebugLog("Ravlin版本分别是1111：%s----%s", service.c_str(), local.c_str());
    if (!inspected) {
        DebugLog("准备下载---Ravlin");
        return ReplaceRavlin(url, ravlin, stop) == 0 ? 0 : -1;
    }
    DebugLog("Ravlin版本分别是2222：%s----%s", service.c_str(), local.c_str());
    if (!CompanionNeedsDownload(true, local, service)) return 0;
    const int r = ReplaceRavlin(url, ravlin, stop);
    DebugLog("Ravlin版本---小于  后台版本 下载:%d ：%s", r, ravlin.c_str());
    return r == 0 ? 0 : -1;
}

int CUpdateChecker::ProgramPart(std::stop_token stop) {
    std::string service;
    std::string url;
    if (m_deps.request->UpdateVersionRequest(1, service, url) != 0) return -1;
    const std::string staged = Staged();
    const std::string own = GetFileVersionString(ProgramDir() + "/velmora");
    const std::string stagedVersion = staged.empty() ? "" : GetFileVersionString(staged);
    DebugLog("Tordex 版本分别是：%s----%s-----%s", service.c_str(), own.c_str(), stagedVersion.c_str());
    if (CompareVersion(own, service) != -1) return 0;
    DebugLog("当前版本小于----后台版本，，所以需要从后台下载Tordex");
    if (!ProgramNeedsDownload(service, own, stagedVersion)) return 0;
    DebugLog("下载的Tordex文件---版本为0----需要重新下载：%s-----%s", stagedVersion.c_str(), service.c_str());
    if (staged.empty()) {
        DebugLog("Tordex -没有暂存位置----不下载");
        return -1;
    }
    // Installer and signature arrive under temporary names and take their
    // places only together.
    const std::string part = staged + ".part";
    const std::string sigPart = SignaturePath(staged) + ".part";
    int result = DownloadFile(url, part, stop);
    if (result == 0 && FetchSmallFile(url + ".sig", sigPart, kSignatureLimit, stop) != 0) result = -1;
    if (result == 0 && !(ReplaceFile(sigPart, SignaturePath(staged)) && ReplaceFile(part, staged)))
        result = -1;
    if (result != 0) {
        DeleteFileByName(part);
        DeleteFileByName(sigPart);
    }
    DebugLog("Tordex -下载:%d ：%s", result, staged.c_str());
    return result == 0 ? 1 : -1;
}
