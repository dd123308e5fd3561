#include "app/login_core.h"

#include <atomic>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "service/service_request.h"

namespace {
std::atomic<int> g_inFlight{0};
}

// What the login thread shares with the window's logic: the logic may be gone
// before the answer comes, so the delivery is cleared under the lock first.
struct CLoginCore::Shared {
    std::mutex mutex;
    std::function<void(int)> deliver;
    std::deque<int> results;
    bool running = false;
};

CLoginCore::Deps CLoginCore::DefaultDeps() {
    Deps d;
    d.login = [] {
        SetToolVersionText(GetOwnVersion());
        return m_httpReq.LoginRequest() == 0 && !GetLoginData().token.empty() ? 0 : -1;
    };
    d.killServer = [](std::stop_token stop) {
        AdbCommand adb;
        adb.SetStopToken(stop);
        adb.KillServer();
    };
    return d;
}

CLoginCore::CLoginCore(IPageHost& host, ILoginView& view, Deps deps)
    : m_host(host), m_view(view), m_deps(std::move(deps)), m_shared(std::make_shared<Shared>()) {
    m_shared->deliver = [this](int result) {
        // Called under the shared lock.
        m_shared->results.push_back(result);
        m_host.WakeOwner();
    };
}

CLoginCore::~CLoginCore() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->deliver = nullptr;
}

CLoginCore::Remembered CLoginCore::Open() {
    UseTemplateIfUnset();
    const LoginCredentials c = ReadLoginCredentials();
    m_rememberAtOpen = c.remember;
    Remembered r;
    r.userName = AnsiToUtf8(c.userName);
    r.remember = c.remember == 1;
    if (r.remember) r.passWord = AnsiToUtf8(c.passWord);
    return r;
}

void CLoginCore::OnOpenTimer() {
    if (m_killThread.joinable() || !m_deps.killServer) return;
    m_killThread = std::jthread([fn = m_deps.killServer](std::stop_token stop) { fn(stop); });
}

bool CLoginCore::Login(const std::string& userName, const std::string& passWord) {
    if (userName.empty()) {
        m_view.ShowMessage(logintext::kNoUser, logintext::kCaption);
        return false;
    }
    if (passWord.empty()) {
        m_view.ShowMessage(logintext::kNoPassword, logintext::kCaption);
        return false;
    }
    // A second click while the first request waits changes nothing.
    if (LoginRunning()) {
        DebugLog(" 登录中 .....");
        m_view.ShowMessage(logintext::kBusy, "");
        return false;
    }
    m_userName = userName;
    m_passWord = passWord;
    SetLoginUser(Utf8ToAnsi(userName), Utf8ToAnsi(passWord));
    DebugLog("login.......");
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->running = true;
    }
    ++g_inFlight;
    // Detached: a request that never answers must not hold up closing the
    // window; its answer is dropped when the logic is gone.
    std::thread([shared = m_shared, login = m_deps.login] {
        const int code = login ? login() : -1;
        {
            std::lock_guard lock(shared->mutex);
            shared->running = false;
            if (shared->deliver) shared->deliver(code == 0 ? kLoginOk : kLoginFailed);
        }
        --g_inFlight;
    }).detach();
    return true;
}

void CLoginCore::Cancel() {
    DebugLog("CLoginDlg----取消登陆");
    m_view.LoginCancelled();
}

void CLoginCore::RunPendingEvents() {
    std::deque<int> results;
    {
        std::lock_guard lock(m_shared->mutex);
        results.swap(m_shared->results);
    }
    for (int r : results) OnLoginResult(r);
}

void CLoginCore::OnLoginResult(int result) {
    if (result != kLoginOk) {
        m_view.ShowMessage(logintext::kFailed, logintext::kCaption);
        DebugLog("login......fail");
        return;
    }
    SaveLoginCredentials(Utf8ToAnsi(m_userName), Utf8ToAnsi(m_passWord), m_view.RememberChecked(),
                         m_rememberAtOpen);
    DebugLog("login......OK");
    m_view.LoginSucceeded();
}

bool CLoginCore::LoginRunning() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

int CLoginCore::ThreadsInFlight() {
    return g_inFlight.load();
}
