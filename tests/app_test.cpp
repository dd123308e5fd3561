// The window program: geometry tables, the start-up order, the login logic and
// window, the main window against the reference service, and the
// single-instance rule with two real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/browser_probe.h"
#include "app/login_core.h"
#include "app/login_dlg.h"
#include "app/main_layout.h"
#include "app/page_opener.h"
#include "app/startup.h"
#include "app/table_control_dlg.h"
#include "foundation/settings.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"
#include "ui/message_box.h"

namespace fs = std::filesystem;
using mainwnd::Rect;

namespace {

// Every message box the code under test shows, instead of a window.
struct MessageRecorder {
    MessageRecorder() {
        ui::SetMessageBoxHook([this](const QString& text, const QString& caption) {
            messages.push_back((caption + "|" + text).toStdString());
        });
    }
    ~MessageRecorder() { ui::SetMessageBoxHook(nullptr); }
    std::vector<std::string> messages;
};

// A settings file of its own in a temporary folder.
class SettingsFile {
  public:
    explicit SettingsFile(const std::string& body = "[default]\n") {
        testsupport::WriteFile(path(), body);
        SetSettingsFilePath(path().string());
    }
    ~SettingsFile() { SetSettingsFilePath(""); }
    fs::path path() const { return dir_ / "start.conf"; }

  private:
    testsupport::TempDir dir_{"velmora-app"};
};

// A login that waits until the test lets it answer.
struct GatedLogin {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int answer = 0;
    std::atomic<int> calls{0};
    CLoginCore::Deps Deps() {
        CLoginCore::Deps d;
        d.login = [this] {
            ++calls;
            std::unique_lock lock(mutex);
            cv.wait(lock, [this] { return open; });
            return answer;
        };
        d.killServer = [](std::stop_token) {};
        return d;
    }
    void Release(int code) {
        std::lock_guard lock(mutex);
        answer = code;
        open = true;
        cv.notify_all();
    }
};

class RecordingLoginView : public ILoginView {
  public:
    void ShowMessage(const std::string& text, const std::string&) override { messages.push_back(text); }
    bool RememberChecked() const override { return remember; }
    void LoginSucceeded() override { ++succeeded; }
    void LoginCancelled() override { ++cancelled; }
    std::vector<std::string> messages;
    bool remember = false;
    int succeeded = 0;
    int cancelled = 0;
};

// Runs queued events at once.
class DirectHost : public IPageHost {
  public:
    void WakeOwner() override { ++wakes; }
    std::atomic<int> wakes{0};
};

bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
}

}  // namespace

// ---- Geometry ----

TEST(MainLayout, BannerPositionsFollowTheWidth) {
    struct Case {
        int width;
        int id;
        Rect rect;
    };
    const Case cases[] = {
        {1024, mainwnd::kBanner, {0, 0, 1024, 70}},       {1024, mainwnd::kLogo, {0, 0, 235, 52}},
        {1024, mainwnd::kClose, {1001, 2, 1022, 23}},     {1024, mainwnd::kMaximise, {970, 2, 991, 23}},
        {1024, mainwnd::kRestore, {970, 2, 991, 23}},     {1024, mainwnd::kMinimise, {939, 2, 960, 23}},
        {1024, mainwnd::kUserIcon, {814, 28, 840, 54}},   {1024, mainwnd::kHelp, {715, 28, 784, 54}},
        {1024, mainwnd::kDataReport, {626, 28, 695, 54}}, {1024, mainwnd::kUserName, {845, 33, 1014, 61}},
        {1600, mainwnd::kBanner, {0, 0, 1600, 70}},       {1600, mainwnd::kLogo, {0, 0, 235, 52}},
        {1600, mainwnd::kClose, {1577, 2, 1598, 23}},     {1600, mainwnd::kMinimise, {1515, 2, 1536, 23}},
        {1600, mainwnd::kHelp, {1291, 28, 1360, 54}},     {1600, mainwnd::kUserName, {1421, 33, 1590, 61}},
    };
    for (const Case& c : cases) {
        bool found = false;
        for (const mainwnd::Placed& p : mainwnd::BannerLayout(c.width)) {
            if (p.id != c.id) continue;
            found = true;
            EXPECT_EQ(p.rect, c.rect) << "id " << c.id << " at width " << c.width;
        }
        EXPECT_TRUE(found) << c.id;
    }
}

TEST(MainLayout, MaximiseThenRestoreReturnsThePages) {
    mainwnd::CWindowState state;
    EXPECT_EQ(state.State(), 1);
    auto max = state.Toggle(1600, 870);
    EXPECT_TRUE(max.maximise);
    EXPECT_EQ(max.pages, (Rect{0, 100, 1600, 870}));
    EXPECT_EQ(max.bannerWidth, 1600);
    EXPECT_TRUE(max.showRestore);
    EXPECT_FALSE(max.showMaximise);
    EXPECT_EQ(state.State(), 0);
    auto back = state.Toggle(1600, 870);
    EXPECT_FALSE(back.maximise);
    EXPECT_EQ(back.pages, (Rect{0, 100, 1024, 700}));
    EXPECT_EQ(back.bannerWidth, 1024);
    EXPECT_TRUE(back.showMaximise);
    EXPECT_EQ(state.State(), 1);
    // The pages start where the page buttons end.
    for (const auto& p : mainwnd::PageButtonLayout()) EXPECT_EQ(p.rect.bottom, mainwnd::kPageTop);
}

// ---- Start-up order ----

TEST(Startup, ChecksRunInOrderAndStopWhereTheyMust) {
    struct Case {
        int running;
        int staged;
        startup::Outcome outcome;
        std::string calls;
    };
    const Case cases[] = {
        {1, 0, startup::Outcome::Run, "count locate staged clean "},
        {2, 0, startup::Outcome::SecondInstance, "count "},
        {3, -1, startup::Outcome::SecondInstance, "count "},
        {1, -1, startup::Outcome::StagedInstall, "count locate staged run:/s/tordex.run "},
    };
    for (const Case& c : cases) {
        std::string calls;
        startup::Steps steps;
        steps.countProcesses = [&](std::string_view name) {
            EXPECT_EQ(name, "velmora");
            calls += "count ";
            return c.running;
        };
        steps.locateSettings = [&] { calls += "locate "; };
        steps.checkStaged = [&](std::string& installer) {
            calls += "staged ";
            installer = "/s/tordex.run";
            return c.staged;
        };
        steps.runInstaller = [&](const std::string& installer) {
            calls += "run:" + installer + " ";
            return pid_t{42};
        };
        steps.cleanUp = [&] { calls += "clean "; };
        const startup::Result r = startup::RunChecks(steps);
        EXPECT_EQ(r.outcome, c.outcome) << c.calls;
        EXPECT_EQ(calls, c.calls);
        if (c.outcome == startup::Outcome::SecondInstance) {
            EXPECT_EQ(r.message, startup::kSecondInstanceText);
        }
        if (c.outcome == startup::Outcome::StagedInstall) {
            EXPECT_EQ(r.message, startup::kInstallNewText);
        }
    }
}

TEST(Startup, RootTurnsTheWebEngineSandboxOffUnlessAlreadyOff) {
    struct Case {
        uid_t euid;
        const char* disable;  // QTWEBENGINE_DISABLE_SANDBOX
        const char* flags;    // QTWEBENGINE_CHROMIUM_FLAGS
        bool set;
    };
    const Case cases[] = {
        {0, nullptr, nullptr, true},
        {0, nullptr, "--disable-gpu --no-sandboxing", true},  // a longer flag is not the switch
        {0, nullptr, "--disable-gpu --no-sandbox", false},
        {0, nullptr, "--no-sandbox", false},
        {0, "", nullptr, false},  // the engine takes the variable being set, whatever its value
        {0, "1", nullptr, false},
        {1000, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        const startup::SandboxSwitch s = startup::WebEngineSandboxSwitch(c.euid, c.disable, c.flags);
        EXPECT_EQ(s.set, c.set) << c.euid << " " << (c.disable ? c.disable : "-") << " "
                                << (c.flags ? c.flags : "-");
        EXPECT_EQ(s.reason.empty(), !c.set);
    }
}

// ---- Browser ----

TEST(BrowserProbe, KnownOnlyWhenSomethingCanShowAnHttpPage) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> executables;
        std::map<std::string, std::string> files;
        bool known;
    };
    const std::string handler = "[Default Applications]\nx-scheme-handler/http=firefox-esr.desktop\n";
    const Case cases[] = {
        {"nothing at all", {}, {}, {}, false},
        {"xdg-open without a handler", {}, {"/usr/bin/xdg-open"}, {}, false},
        {"a handler in the user's list",
         {{"HOME", "/home/t"}},
         {"/usr/bin/xdg-open"},
         {{"/home/t/.config/mimeapps.list", handler}},
         true},
        {"a handler in the system's cache",
         {},
         {"/usr/bin/xdg-open"},
         {{"/usr/share/applications/mimeinfo.cache",
           "[MIME Cache]\nx-scheme-handler/http=chromium.desktop;\n"}},
         true},
        {"a handler under XDG_DATA_DIRS",
         {{"XDG_DATA_DIRS", "/opt/d"}},
         {"/usr/bin/xdg-open"},
         {{"/opt/d/applications/defaults.list", handler}},
         true},
        {"a removed handler",
         {{"HOME", "/home/t"}},
         {"/usr/bin/xdg-open"},
         {{"/home/t/.config/mimeapps.list",
           "[Removed Associations]\nx-scheme-handler/http=firefox.desktop\n"}},
         false},
        {"an empty handler",
         {{"HOME", "/home/t"}},
         {"/usr/bin/xdg-open"},
         {{"/home/t/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=\n"}},
         false},
        {"a handler but no xdg-open",
         {{"HOME", "/home/t"}},
         {},
         {{"/home/t/.config/mimeapps.list", handler}},
         false},
        {"Debian's browser alternative", {}, {"/usr/bin/x-www-browser"}, {}, true},
        {"a browser on PATH", {{"PATH", "/opt/b"}}, {"/opt/b/firefox"}, {}, true},
        {"BROWSER naming a program there", {{"BROWSER", "/opt/x/surf %s"}}, {"/opt/x/surf"}, {}, true},
        {"BROWSER naming nothing there", {{"BROWSER", "surf:netsurf"}}, {}, {}, false},
    };
    for (const Case& c : cases) {
        browser::Env env;
        env.getenv = [&](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        env.runnable = [&](const std::string& path) {
            return std::find(c.executables.begin(), c.executables.end(), path) != c.executables.end();
        };
        env.readFile = [&](const std::string& path) {
            auto it = c.files.find(path);
            return it == c.files.end() ? std::string() : it->second;
        };
        EXPECT_EQ(browser::BrowserKnown(env), c.known) << c.what;
    }
}

// ---- Login logic ----

TEST(LoginCore, OpeningFillsWhatIsRemembered) {
    struct Case {
        std::string settings;
        std::string user, password;
        bool remember;
    };
    const Case cases[] = {
        {"[default]\nuserName=alice\nremember=1\npassWord=pw1\n", "alice", "pw1", true},
        {"[default]\nuserName=alice\nremember=0\npassWord=pw1\n", "alice", "", false},
        {"[default]\n", "", "", false},
    };
    for (const Case& c : cases) {
        SettingsFile settings(c.settings);
        RecordingLoginView view;
        DirectHost host;
        CLoginCore core(host, view, GatedLogin{}.Deps());
        const auto r = core.Open();
        EXPECT_EQ(r.userName, c.user);
        EXPECT_EQ(r.passWord, c.password);
        EXPECT_EQ(r.remember, c.remember);
    }
}

TEST(LoginCore, EmptyFieldsAndASecondClickSendNothingMore) {
    SettingsFile settings;
    GatedLogin gate;
    RecordingLoginView view;
    DirectHost host;
    CLoginCore core(host, view, gate.Deps());
    core.Open();
    EXPECT_FALSE(core.Login("", "pw"));
    EXPECT_FALSE(core.Login("bob", ""));
    EXPECT_TRUE(core.Login("bob", "pw"));
    EXPECT_FALSE(core.Login("bob", "pw"));
    EXPECT_EQ(view.messages,
              (std::vector<std::string>{logintext::kNoUser, logintext::kNoPassword, logintext::kBusy}));
    gate.Release(0);
    for (int i = 0; i < 500 && core.LoginRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core.RunPendingEvents();
    EXPECT_EQ(gate.calls.load(), 1);
    EXPECT_EQ(view.succeeded, 1);
    EXPECT_GE(host.wakes.load(), 1);
}

TEST(LoginCore, SuccessWritesTheSettingsAndFailureWritesNothing) {
    struct Case {
        std::string settings;
        bool rememberNow;
        int answer;
        std::string user, password, remember;
    };
    const Case cases[] = {
        // Unchecked after a remembered login: the password goes, remember becomes 0.
        {"[default]\nuserName=old\nremember=1\npassWord=keep\n", false, 0, "bob", "", "0"},
        // Checked: the password is kept protected (not as typed), remember 1.
        {"[default]\nremember=0\n", true, 0, "bob", "*", "1"},
        // A failure changes nothing.
        {"[default]\nuserName=old\nremember=1\npassWord=keep\n", false, -1, "old", "keep", "1"},
    };
    for (const Case& c : cases) {
        SettingsFile settings(c.settings);
        GatedLogin gate;
        RecordingLoginView view;
        view.remember = c.rememberNow;
        DirectHost host;
        CLoginCore core(host, view, gate.Deps());
        core.Open();
        ASSERT_TRUE(core.Login("bob", "pw-typed"));
        gate.Release(c.answer);
        for (int i = 0; i < 500 && core.LoginRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        core.RunPendingEvents();
        EXPECT_EQ(ReadSetting("userName"), c.user);
        EXPECT_EQ(ReadSetting("remember"), c.remember);
        if (c.password == "*") {
            EXPECT_NE(ReadSetting("passWord"), "pw-typed");
            EXPECT_EQ(ReadLoginCredentials().passWord, "pw-typed");
        } else {
            EXPECT_EQ(ReadSetting("passWord"), c.password);
        }
        EXPECT_EQ(view.succeeded, c.answer == 0 ? 1 : 0);
        if (c.answer != 0) {
            EXPECT_EQ(view.messages, std::vector<std::string>{logintext::kFailed});
        }
    }
}

TEST(LoginCore, AnAnswerAfterTheWindowIsGoneIsDropped) {
    SettingsFile settings;
    GatedLogin gate;
    RecordingLoginView view;
    DirectHost host;
    {
        CLoginCore core(host, view, gate.Deps());
        core.Open();
        ASSERT_TRUE(core.Login("bob", "pw"));
    }
    gate.Release(0);
    for (int i = 0; i < 500 && CLoginCore::ThreadsInFlight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CLoginCore::ThreadsInFlight(), 0);
    EXPECT_EQ(host.wakes.load(), 0);
    EXPECT_EQ(view.succeeded, 0);
}

// ---- Login window ----

TEST(LoginWindow, KeysAndButtonsDoWhatTheWindowPromises) {
    SettingsFile settings("[default]\nuserName=carol\nremember=1\npassWord=pw\n");
    MessageRecorder recorder;
    GatedLogin gate;
    CLoginDlg dlg(nullptr, gate.Deps());
    int cancelled = 0;
    QObject::connect(&dlg, &CLoginDlg::loginCancelled, [&] { ++cancelled; });
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(dlg.UserEdit()->text(), "carol");
    EXPECT_EQ(dlg.PasswordEdit()->text(), "pw");
    EXPECT_TRUE(dlg.RememberBox()->isChecked());
    EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);

    // Escape leaves the window open; Enter in the user edit logs in, a second
    // Enter from the check box is refused while the first waits.
    QTest::keyClick(dlg.UserEdit(), Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
    QTest::keyClick(dlg.UserEdit(), Qt::Key_Return);
    EXPECT_TRUE(WaitUntil([&] { return gate.calls.load() == 1; }));
    QTest::keyClick(dlg.RememberBox(), Qt::Key_Enter);
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_NE(recorder.messages[0].find(logintext::kBusy), std::string::npos);

    // A failure keeps the texts and the window.
    gate.Release(-1);
    EXPECT_TRUE(WaitUntil([&] { return recorder.messages.size() == 2; }));
    EXPECT_EQ(recorder.messages[1], "测试Tordex|" + logintext::kFailed);
    EXPECT_EQ(dlg.UserEdit()->text(), "carol");
    EXPECT_EQ(dlg.PasswordEdit()->text(), "pw");
    EXPECT_TRUE(dlg.isVisible());

    // The close image button cancels.
    auto* close = qobject_cast<QAbstractButton*>(dlg.Control(10008));
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(dlg.isVisible());
}

// ---- Main window ----

namespace {
class RecordingAdaptPage : public IAdaptPage {
  public:
    explicit RecordingAdaptPage(QWidget* parent) : m_widget(new QWidget(parent)) {}
    QWidget* Widget() override { return m_widget; }
    void LayoutFor(int width, int height, bool maximised) override {
        layouts.push_back({width, height, maximised});
    }
    void OnPrintLoginSucessMsg() override { ++loginStarts; }
    struct Layout {
        int w, h;
        bool maximised;
    };
    std::vector<Layout> layouts;
    int loginStarts = 0;

  private:
    QWidget* m_widget;
};

struct TestWindow {
    explicit TestWindow(CLoginCore::Deps login) {
        MainPageFactories pages;
        pages.adapt = [this](QWidget* parent) {
            auto page = std::make_unique<RecordingAdaptPage>(parent);
            adapt = page.get();
            return page;
        };
        pages.api = DefaultPageFactories().api;
        startup::Steps steps = startup::DefaultSteps();
        steps.countProcesses = [](std::string_view) { return 1; };
        steps.locateSettings = [] {};
        steps.checkStaged = [](std::string&) { return 0; };
        steps.cleanUp = [] {};
        window = std::make_unique<CTableControlDlg>(std::move(pages), std::move(steps), std::move(login));
    }
    RecordingAdaptPage* adapt = nullptr;
    std::unique_ptr<CTableControlDlg> window;
};
}  // namespace

TEST(MainWindow, LogsInAgainstTheServiceAndShowsTheUser) {
    testsupport::ServiceFixture service;
    ASSERT_TRUE(service.Started());
    SettingsFile settings("[default]\nserviceHost=" + service.HostPort() + "\nuserName=" + service.User() +
                          "\nremember=1\npassWord=wrong\n");
    m_httpReq.SetServiceHost(service.HostPort());
    MessageRecorder recorder;
    CLoginCore::Deps login = CLoginCore::DefaultDeps();
    login.killServer = [](std::stop_token) {};
    TestWindow t(login);
    ASSERT_TRUE(t.window->Init());
    t.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.window.get()));
    EXPECT_EQ(t.window->size(), QSize(1024, 700));
    EXPECT_EQ(t.window->PageRect(), QRect(0, 100, 1024, 600));
    EXPECT_EQ(t.window->Control(mainwnd::kClose)->geometry(), QRect(1001, 2, 21, 21));
    EXPECT_FALSE(t.window->Control(mainwnd::kRestore)->isVisible());

    // The login window comes by itself with the remembered login.
    ASSERT_TRUE(WaitUntil([&] { return t.window->LoginWindow() != nullptr; }));
    CLoginDlg* dlg = t.window->LoginWindow();
    EXPECT_EQ(dlg->UserEdit()->text().toStdString(), service.User());
    dlg->OnLogin();
    ASSERT_TRUE(WaitUntil([&] { return !recorder.messages.empty(); }));
    EXPECT_EQ(recorder.messages[0], "测试Tordex|" + logintext::kFailed);
    EXPECT_EQ(dlg->PasswordEdit()->text(), "wrong");

    dlg->PasswordEdit()->setText(QString::fromStdString(service.Password()));
    dlg->OnLogin();
    ASSERT_TRUE(WaitUntil([&] { return t.adapt->loginStarts == 1; }));
    auto* name = qobject_cast<QLabel*>(t.window->Control(mainwnd::kUserName));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text().toStdString(), service.User());
    EXPECT_TRUE(WaitUntil(
        [&] { return t.window->LoginWindow() == nullptr || !t.window->LoginWindow()->isVisible(); }));
    EXPECT_EQ(ReadLoginCredentials().passWord, service.Password());

    // Maximise fills the work area, restore brings back the normal rectangles.
    t.window->ToggleMaximise();
    const QRect area = CTableControlDlg::WorkArea(t.window.get());
    EXPECT_EQ(t.window->WindowState(), 0);
    EXPECT_EQ(t.window->PageRect(), QRect(0, 100, area.width(), area.height() - 100));
    EXPECT_EQ(t.window->Control(mainwnd::kClose)->geometry().right(), area.width() - 3);
    EXPECT_TRUE(t.window->Control(mainwnd::kRestore)->isVisible());
    t.window->ToggleMaximise();
    EXPECT_EQ(t.window->WindowState(), 1);
    EXPECT_EQ(t.window->PageRect(), QRect(0, 100, 1024, 600));
    ASSERT_EQ(t.adapt->layouts.size(), 2u);
    EXPECT_TRUE(t.adapt->layouts[0].maximised);
    EXPECT_EQ(t.adapt->layouts[1].w, 1024);
}

TEST(MainWindow, ASlowLoginLeavesTheWindowResponsiveAndCancelCloses) {
    SettingsFile settings("[default]\nuserName=dave\n");
    MessageRecorder recorder;
    GatedLogin gate;
    TestWindow t(gate.Deps());
    ASSERT_TRUE(t.window->Init());
    t.window->show();
    ASSERT_TRUE(WaitUntil([&] { return t.window->LoginWindow() != nullptr; }));
    CLoginDlg* dlg = t.window->LoginWindow();
    dlg->PasswordEdit()->setText("pw");
    dlg->OnLogin();
    ASSERT_TRUE(WaitUntil([&] { return gate.calls.load() == 1; }));
    // While the request waits the GUI thread keeps running its timers.
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(10);
    QTest::qWait(500);
    EXPECT_GT(ticks, 20);
    auto* close = qobject_cast<QAbstractButton*>(dlg->Control(10008));
    close->click();
    EXPECT_TRUE(WaitUntil([&] { return !t.window->isVisible(); }));
    gate.Release(0);
    EXPECT_TRUE(WaitUntil([] { return CLoginCore::ThreadsInFlight() == 0; }));
}

namespace {
// A mouse event on window as the window system would deliver it, at a screen point.
void SendMouse(QWidget* window, QEvent::Type type, QPoint global, Qt::MouseButton button,
               Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(window->mapFromGlobal(global)), QPointF(global), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(window, &event);
    QApplication::processEvents();
}
}  // namespace

TEST(MainWindow, AFreeSpotMovesTheWindowOnlyWhileItIsDragged) {
    SettingsFile settings("[default]\nuserName=erin\n");
    GatedLogin gate;
    TestWindow t(gate.Deps());
    ASSERT_TRUE(t.window->Init());
    t.window->move(40, 30);
    t.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.window.get()));
    CTableControlDlg* w = t.window.get();
    QWidget other;  // where a release can go instead
    other.setGeometry(0, 0, 50, 50);
    other.show();
    const int far = QApplication::startDragDistance() * 3;
    // Right of the page buttons: the window's own free background.
    auto spot = [&] { return w->mapToGlobal(QPoint(700, 88)); };
    ASSERT_EQ(w->childAt(700, 88), nullptr);

    // A click without motion, and one that shakes less than the drag distance, leave it.
    QPoint start = w->pos();
    SendMouse(w, QEvent::MouseButtonPress, spot(), Qt::LeftButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseButtonRelease, spot(), Qt::LeftButton, Qt::NoButton);
    SendMouse(w, QEvent::MouseButtonPress, spot(), Qt::LeftButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseMove, spot() + QPoint(2, 1), Qt::NoButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseButtonRelease, spot() + QPoint(2, 1), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(w->pos(), start);

    // A drag moves it with the pointer and ends on the release.
    const QPoint grab = spot();
    SendMouse(w, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    SendMouse(w, QEvent::MouseMove, grab + QPoint(far, far / 2), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->pos() == start + QPoint(far, far / 2); }, 2000))
        << w->pos().x();
    SendMouse(w, QEvent::MouseButtonRelease, grab + QPoint(far, far / 2), Qt::LeftButton, Qt::NoButton);
    start = w->pos();
    SendMouse(w, QEvent::MouseMove, spot() + QPoint(far, far), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), start) << "a move after the release";

    // The release went to another window: the next move without the button
    // ends the drag, and a later one with it held does not take it up again.
    SendMouse(w, QEvent::MouseButtonPress, spot(), Qt::LeftButton, Qt::LeftButton);
    SendMouse(&other, QEvent::MouseButtonRelease, other.mapToGlobal(QPoint(5, 5)), Qt::LeftButton,
              Qt::NoButton);
    SendMouse(w, QEvent::MouseMove, spot() + QPoint(far, 0), Qt::NoButton, Qt::NoButton);
    SendMouse(w, QEvent::MouseMove, spot() + QPoint(far, far), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), start);
    w->close();
}

TEST(MainWindow, HelpAndDataReportGoToTheBrowserWithTheirAddresses) {
    SettingsFile settings("[default]\nuserName=frank\n");
    GatedLogin gate;
    TestWindow t(gate.Deps());
    ASSERT_TRUE(t.window->Init());
    m_httpReq.SetServiceHost("127.0.0.1:9");
    SetLoginToken("tok42", 1);
    std::vector<std::string> opened;
    apppage::SetBrowserOpener([&](const QUrl& url) {
        opened.push_back(url.toString().toStdString());
        return true;
    });
    t.window->OpenHelp();
    t.window->OpenDataReport();
    apppage::SetBrowserOpener(nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:9/auto/service/help_info",
                                                "http://127.0.0.1:9/auto/service/data_report/token/tok42"}));
    // The browser had them: no window of the program's own.
    EXPECT_EQ(t.window->findChild<CPageWindow*>(), nullptr);
    t.window->close();
}

// ---- Two real processes ----

TEST(Program, ASecondInstanceSaysSoAndLeavesTheFirstRunningWhichEndsCleanlyOnTerm) {
    testsupport::TempDir dir("velmora-two");
    const std::string bin = std::getenv("VELMORA_BIN_DIR");
    const std::string data = (dir / "first").string() + ":" + (dir / "second").string();
    const std::string log = (dir / "messages.txt").string();
    fs::create_directories(dir / "first");
    testsupport::WriteFile(dir / "first" / "start.conf", "[default]\nserviceHost=127.0.0.1:9\n");
    // A slow clock: the first one stays before its login window (which would
    // stop every adb server of the machine) for the whole test.
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "VELMORA_TIME_SCALE=100",
                                    "QUORVEL_DATA_DIRS=" + data, "VELMORA_MESSAGE_LOG=" + log};
    auto start = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            execl((bin + "/velmora").c_str(), "velmora", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    const std::size_t logStart = testsupport::ReadFile(bin + "/debug.log").size();
    const pid_t first = start();
    ASSERT_GT(first, 0);
    // Up when its debug log says the interpreter step ran.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string debugLog = testsupport::ReadFile(bin + "/debug.log");
        up = debugLog.size() > logStart && debugLog.find("检测系统", logStart) != std::string::npos;
    }
    ASSERT_TRUE(up);
    const pid_t second = start();
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(second, &status, WNOHANG) == second;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended);
    if (!ended) kill(second, SIGKILL), waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first one must keep running";
    EXPECT_EQ(testsupport::ReadFile(log), "测试Tordex\t" + startup::kSecondInstanceText + "\n");
    // A TERM closes the window as its close button does, and the program ends cleanly.
    kill(first, SIGTERM);
    bool firstEnded = false;
    for (int i = 0; i < 600 && !firstEnded; ++i) {
        firstEnded = waitpid(first, &status, WNOHANG) == first;
        if (!firstEnded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(firstEnded);
    if (!firstEnded) {
        kill(first, SIGKILL);
        waitpid(first, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
