#pragma once
// The login window's logic: the remembered login, the checks before a
// request, one login thread at a time, the settings written after success,
// and the bridge server stopped once after the window opens. The window shows
// what this says and hands in what the user typed; tests drive it directly.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "adaptation/page_core.h"  // IPageHost

class ILoginView {
  public:
    virtual ~ILoginView() = default;
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
    // The remember box as it is now.
    virtual bool RememberChecked() const = 0;
    // Login done (message 1125 to the main window) or cancelled (1124).
    virtual void LoginSucceeded() = 0;
    virtual void LoginCancelled() = 0;
};

namespace logintext {
inline const std::string kCaption = "测试Tordex";
inline const std::string kNoUser = "请输入用户名";
inline const std::string kNoPassword = "请输入密码";
inline const std::string kBusy = "登陆中，请不要重复点击";
inline const std::string kFailed = "登录失败";
}  // namespace logintext

// Message 1140's wParam.
inline constexpr int kLoginOk = 1;
inline constexpr int kLoginFailed = 2;

class CLoginCore {
  public:
    struct Deps {
        // On the login thread: the login request; 0 on success.
        std::function<int()> login;
        // On a helper thread, 500 ms after opening: the bridge server and the
        // phone managers are stopped.
        std::function<void(std::stop_token)> killServer;
    };
    static Deps DefaultDeps();

    CLoginCore(IPageHost& host, ILoginView& view, Deps deps = DefaultDeps());
    // A login still running is left to end on its own; its result is dropped.
    ~CLoginCore();
    CLoginCore(const CLoginCore&) = delete;
    CLoginCore& operator=(const CLoginCore&) = delete;

    struct Remembered {
        std::string userName;
        std::string passWord;  // empty unless remember is 1
        bool remember = false;
    };
    // Opening: the settings file in use (the template when none), the
    // remembered login.
    Remembered Open();
    // Timer 0, once.
    void OnOpenTimer();
    // Login button, its image button or Enter. True when a request started.
    bool Login(const std::string& userName, const std::string& passWord);
    void Cancel();
    // Owner's thread: delivers a finished login (message 1140).
    void RunPendingEvents();

    bool LoginRunning() const;
    // Login threads of this process still waiting for an answer (the program
    // does not wait for them when it ends).
    static int ThreadsInFlight();

  private:
    struct Shared;
    void OnLoginResult(int result);

    IPageHost& m_host;
    ILoginView& m_view;
    Deps m_deps;
    int m_rememberAtOpen = 0;
    std::string m_userName;
    std::string m_passWord;
    std::shared_ptr<Shared> m_shared;
    std::jthread m_killThread;
};
