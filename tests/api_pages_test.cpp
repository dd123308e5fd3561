// The API test's pages: the runner page's layout, the "app:" download (names,
// clashes, refused paths), the editor and manager pages of the reference
// service in the real web view, a run from the runner page, the auto test,
// where the file dialog opens, and a service page in a window of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWebEnginePage>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apitest/runner/script_download.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/service_fixture.h"
#include "ui/api_test_dlg.h"
#include "ui/api_test_layout.h"
#include "ui/message_box.h"
#include "ui/page_window.h"

namespace fs = std::filesystem;
using testsupport::ServiceFixture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Records what would have been shown as message boxes while it lives, so a test can check the
// texts and no box waits for a click. The hook is process-wide and its lambda holds this, so keep
// one instance at a time and don't copy or move it.
struct Messages {
    Messages() {
        ui::SetMessageBoxHook([this](const QString& text, const QString& caption) {
            // One string per box, caption first, such as "提示|文件不存在，请重新选择！". The tests compare in
            // this form.
            seen.push_back((caption + "|" + text).toStdString());
        });
    }
    // Without this the hook would keep pointing at a destroyed object, and the next message box
    // would write into it.
    ~Messages() { ui::SetMessageBoxHook(nullptr); }
    std::vector<std::string> seen;
};

// A program folder and a settings file of their own, the hosts on the service.
class PagesEnv {
  public:
    // Both host settings get the same host and port, so the pages and the runner talk to the one
    // test service. The overrides must be in place before the dialog is built, which is why the
    // fixture holds this object as a member.
    explicit PagesEnv(const std::string& host) {
        WriteFile(dir / "start.conf", "[default]\nserviceHost=" + host + "\napiTestHost=" + host + "\n");
        SetSettingsFilePath((dir / "start.conf").string());
        fs::create_directories(dir / "bin");
        plat::OverrideProgramDir((dir / "bin").string());
    }
    ~PagesEnv() {
        SetSettingsFilePath("");
        plat::OverrideProgramDir("");
    }
    fs::path Bin() const { return dir / "bin"; }
    // Members are built before the constructor body and destroyed after the destructor body, so
    // the folder exists while the paths are set and the overrides are cleared before it goes.
    TempDir dir{"velmora-apipages"};
};

// A fixed local time on 7 May 2026, since tm_year counts from 1900 (126) and tm_mon from 0 (4).
// The expected download names start with 2026-05-07 because of this date.
std::tm LocalAt(int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// With VELMORA_SCREENSHOT_DIR set, the widget as drawn goes there as NAME.png
// (scripts/screenshots.sh; a window with a web view cannot be captured from outside).
void SaveShot(QWidget* widget, const char* name) {
    // An unset and an empty variable both mean no screenshot, so ordinary runs also skip the wait
    // below.
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    // Lets the event loop run so that pending painting, above all the web view's, reaches the
    // widget before it is grabbed.
    QTest::qWait(300);
    widget->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

// Sorted names of all entries in the folder. There is no filter on the extension, so a leftover
// temporary file would be counted too. The error_code form makes a missing folder give an empty
// list instead of an exception.
std::vector<fs::path> XmlFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ApiPagesLayout, ControlsFollowTheirEdges) {
    using namespace apipage;
    struct Case {
        int id;
        Rect base;
        Rect grown;  // at 1366 x 738: 342 wider, 168 taller
    };
    // The base size is 1024 x 570, as 1366 - 342 and 738 - 168 show: a 1024 x 600 tab host less
    // the 30 pixels above its pages. A control tied to both edges takes the full difference, so
    // kPath goes from 372 to 372 + 342 = 714 wide.
    const auto base = RunnerLayout(kBaseWidth, kBaseHeight);
    const auto grown = RunnerLayout(1366, 738);
    for (const Case& c : std::vector<Case>{
             {kPath, {80, 12, 372, 24}, {80, 12, 714, 24}},             // widens, left edge stays
             {kSteps, {318, 70, 386, 210}, {318, 70, 728, 210}},        // widens
             {kResults, {10, 290, 1004, 220}, {10, 290, 1346, 388}},    // widens and grows
             {kNoteThreads, {10, 542, 1004, 20}, {10, 710, 1346, 20}},  // widens, keeps to the bottom
             {kStart, {944, 12, 70, 24}, {1286, 12, 70, 24}},           // keeps to the right
             {kKeyValues, {712, 70, 302, 210}, {1054, 70, 302, 210}},   // keeps to the right
             {kStepUrl, {772, 286, 242, 20}, {1114, 286, 242, 20}},     // follows the default values
             {kResultLink, {914, 542, 100, 20}, {1256, 710, 100, 20}},  // right and bottom
             {kFlows, {10, 70, 300, 210}, {10, 70, 300, 210}},          // stays
             {kStatus, {10, 44, 600, 20}, {10, 44, 600, 20}},           // stays
         }) {
        EXPECT_EQ(base.at(c.id), c.base) << c.id;
        EXPECT_EQ(grown.at(c.id), c.grown) << c.id;
    }
    // The right-hand group never overlaps the path box.
    EXPECT_LE(base.at(kPath).x + base.at(kPath).width, base.at(kChoose).x);
}

TEST(AppLink, PathsThatCouldLeaveTheSiteAreRefused) {
    struct Case {
        const char* address;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"app:/apitest/script/7", true},
             {"APP:/apitest/script/7", true},
             {"app:/a%20b", true},
             {"app:", false},
             {"app:x", false},                // no leading "/": "host:port" + "x"
             {"app:@evil.example/x", false},  // would make the host a user name
             {"app://evil.example/x", false},
             {"app:/apitest/../admin", false},
             {"app:/apitest//x", false},
             {"app:/a%2e%2e/b", false},
             {"app:/a%2Fb", false},
             {"app:/a%5cb", false},
             {"app:/a%252e", false},  // encoded twice
             {"app:/a%zz", false},
             {"app:/a\\b", false},
             {"app:/a b", false},
             {"app:/a\r\nHost: x", false},
             {"http:/apitest/script/7", false},
         }) {
        // Only acceptance is compared here, not the path that comes back. The address is printed
        // on failure because the cases share this one line.
        EXPECT_EQ(apirun::AppLinkPath(c.address).has_value(), c.accepted) << c.address;
    }
}

// Percent-encodes byte by byte, so UTF-8 text becomes one group per byte: "下" is sent as
// %E4%B8%8B. A space becomes %20 rather than "+".
std::string FormEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is undefined for isalnum, and shifting it would
    // give a negative index into hex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low half: "<" is 0x3C, so this adds "3" and the next line "C".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Saves a script on the service as the editor page does; its id.
std::string SaveScript(const ServiceFixture& service, const std::string& name, const std::string& xml) {
    auto reply =
        service.Post("/apitest/index/save", "name=" + FormEncode(name) + "&script=" + FormEncode(xml),
                     "application/x-www-form-urlencoded");
    // A non-fatal check, because googletest's ASSERT macros can't be used in a function that
    // returns a value. After a bad status the search below still runs and normally ends in the
    // empty id.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const size_t at = reply.body.find("app:/apitest/script/");
    if (at == std::string::npos) return "";
    // 20 is the length of "app:/apitest/script/", so from stands on the first character of the id,
    // which runs to the closing quote of the link.
    const size_t from = at + 20;
    return reply.body.substr(from, reply.body.find('"', from) - from);
}

TEST(AppLink, DownloadsIntoConfigWithoutOverwriting) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    TempDir program{"velmora-dl"};
    const std::string xml = "<?xml version=\"1.0\"?><script starttime=\"20260101000000\"/>";
    const std::string id = SaveScript(service, "下载", xml);
    ASSERT_FALSE(id.empty());
    const std::string link = "app:/apitest/script/" + id;

    // 13:05:09 and 01:05:09 give the same 12-hour name: the second gets a suffix.
    auto afternoon =
        apirun::DownloadAppLink(link, service.HostPort(), program.path().string(), LocalAt(13, 5, 9));
    ASSERT_EQ(afternoon.code, 0u) << apirun::DownloadFailureText(afternoon);
    EXPECT_EQ(afternoon.path, (program / "config/2026-05-07-010509.xml").string());
    auto night = apirun::DownloadAppLink(link, service.HostPort(), program.path().string(), LocalAt(1, 5, 9));
    ASSERT_EQ(night.code, 0u);
    EXPECT_EQ(night.path, (program / "config/2026-05-07-010509_1.xml").string());
    // Both files are read only after the second download, so this also shows that the first one
    // was left as it was.
    EXPECT_EQ(testsupport::ReadFile(afternoon.path), xml);
    EXPECT_EQ(testsupport::ReadFile(night.path), xml);

    // A download that must fail: the link, the host it is asked from, and the code expected in the
    // result.
    struct Failure {
        std::string address;
        std::string host;
        uint32_t code;
    };
    // The first link would lead back to the real script once ".." is resolved, yet it is refused
    // by its form alone. The last case uses a valid link, so its code comes from the connection to
    // port 1 and not from the link.
    for (const Failure& f : std::vector<Failure>{
             {"app:/apitest/../apitest/script/" + id, service.HostPort(), apirun::kDownloadBadLink},
             {"app:@127.0.0.1:1/x", service.HostPort(), apirun::kDownloadBadLink},
             {link, "", apirun::kDownloadBadLink},                                         // no host set
             {"app:/apitest/script/999999", service.HostPort(), apirun::kDownloadFailed},  // 404
             {link, "127.0.0.1:1", apirun::kDownloadNoConnect},
         }) {
        auto r = apirun::DownloadAppLink(f.address, f.host, program.path().string(), LocalAt(2, 0, 0));
        EXPECT_EQ(r.code, f.code) << f.address << " " << f.host;
        EXPECT_TRUE(r.path.empty());
    }
    // Failed downloads leave nothing behind.
    EXPECT_EQ(XmlFiles(program / "config").size(), 2u);
    // The second field of the result appears in brackets after the hexadecimal code, here the 2.
    EXPECT_EQ(apirun::DownloadFailureText({apirun::kDownloadFailed, 2, ""}),
              "下载文件失败，错误值：0x800c0008（2）！");
}

// The tab host in a window of the page area's size, on the service.
class ApiPagesTest : public ::testing::Test {
  protected:
    // The login must come after the service has started and before the dialog is built, so that
    // the pages find a token. A failed ASSERT here makes googletest skip the test body, which
    // would otherwise use a null dlg.
    void SetUp() override {
        ASSERT_TRUE(service.Started()) << service.Error();
        SetLoginToken(service.Login(), 1);
        window.resize(1024, 600);
        // The window is the parent and deletes the dialog, so dlg is a plain pointer and must not
        // be deleted by a test.
        dlg = new CApiTestDlg(&window);
        dlg->setGeometry(0, 0, 1024, 600);
        window.show();
    }

    // Waits until the view has finished loading a page whose URL holds part.
    static bool WaitForPage(KHtmlBrower* web, const std::string& part) {
        return QTest::qWaitFor(
            [&] {
                return web != nullptr && web->View() != nullptr &&
                       web->View()->url().toString().toStdString().find(part) != std::string::npos &&
                       !web->View()->page()->isLoading();
            },
            20000);
    }
    // The web engine answers through a callback, so this spins the event loop until the answer
    // arrives. A timeout and a script without a value both give an empty string; use it in a
    // polling loop where the page may still be loading.
    static QString RunJs(KHtmlBrower* web, const QString& js) {
        QVariant result;
        bool done = false;
        web->View()->page()->runJavaScript(js, [&](const QVariant& r) {
            result = r;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 5000)) return {};
        return result.toString();
    }
    CApiTestExDlg* Runner() const { return dlg->RunnerPage(); }
    // Reads labels and line edits alike. Another kind of control gives an empty string, which
    // looks the same as an empty box.
    QString Text(int id) const {
        QWidget* w = Runner()->Control(id);
        if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
        return {};
    }
    QTreeWidget* List(int id) const { return qobject_cast<QTreeWidget*>(Runner()->Control(id)); }
    void Click(int id) {
        QTest::mouseClick(qobject_cast<QAbstractButton*>(Runner()->Control(id)), Qt::LeftButton);
    }

    // The order of these members matters. env needs the service's address while it is being built,
    // and destruction runs backwards: the window with its pages goes first, then the message hook,
    // the settings and the service they used.
    ServiceFixture service;
    PagesEnv env{service.HostPort()};
    Messages messages;
    QWidget window;
    CApiTestDlg* dlg = nullptr;
};

TEST_F(ApiPagesTest, WebViewsStartWhenShownAndTabsSwitchPages) {
    EXPECT_EQ(dlg->EditorWeb(), nullptr) << "no web engine before the page is shown";
    EXPECT_EQ(dlg->ManagerPage()->Web(), nullptr);
    ASSERT_EQ(dlg->Tabs()->count(), 3);
    EXPECT_EQ(dlg->Tabs()->tabText(0).toStdString(), "  脚  本  编  辑  ");
    EXPECT_EQ(dlg->Tabs()->tabText(2).toStdString(), "  脚  本  测  试  ");
    dlg->OnShown();
    ASSERT_TRUE(WaitForPage(dlg->EditorWeb(), "/apitest/index"));
    // The pages begin 30 pixels down, below the tabs, which leaves 600 - 30 = 570 for them.
    EXPECT_EQ(dlg->EditorWeb()->View()->geometry(), QRect(0, 30, 1024, 570));
    EXPECT_EQ(dlg->LastAddress().toStdString(), service.BaseUrl() + "/apitest/index");
    // The manager's view loads as well although its tab has not been chosen: one OnShown starts
    // both.
    ASSERT_TRUE(WaitForPage(dlg->ManagerPage()->Web(), "/apitest/index/manage"));

    dlg->Tabs()->setCurrentIndex(2);
    EXPECT_TRUE(Runner()->isVisible());
    EXPECT_FALSE(dlg->EditorWeb()->View()->isVisible());
    dlg->Tabs()->setCurrentIndex(0);
    // Back on the editor, a resize keeps the editor shown.
    dlg->resize(1200, 700);
    EXPECT_TRUE(dlg->EditorWeb()->View()->isVisible());
    EXPECT_EQ(dlg->EditorWeb()->View()->geometry(), QRect(0, 30, 1200, 670));
    EXPECT_FALSE(Runner()->isVisible());
    // A hidden page is resized along with the shown one, so it already has the right size when its
    // tab is chosen.
    EXPECT_EQ(Runner()->geometry(), QRect(0, 30, 1200, 670));
    EXPECT_FALSE(dlg->ManagerPage()->isVisible());
}

TEST_F(ApiPagesTest, ScriptFromTheEditorRunsFromTheRunnerPage) {
    dlg->OnShown();
    KHtmlBrower* editor = dlg->EditorWeb();
    ASSERT_TRUE(WaitForPage(editor, "/apitest/index"));
    SaveShot(&window, "api-editor");
    // Written in the editor page and saved.
    ASSERT_EQ(editor->SetFormValue("name", "登录脚本"), 0);
    // The name is the only field the test fills in. The script is the text the editor page offers
    // by default, kept here to compare with the downloaded file and as the source of the counts
    // expected further down.
    std::string script;
    ASSERT_EQ(editor->GetFormValue("script", script), 0);
    EXPECT_NE(script.find("threadcount=\"10\""), std::string::npos);
    RunJs(editor, "document.forms[0].querySelector('button').click()");
    ASSERT_TRUE(WaitForPage(editor, "/apitest/index/save"));

    // The manager lists it with its "app:" link; the link downloads it for the runner.
    dlg->ShowPage(1);
    KHtmlBrower* manager = dlg->ManagerPage()->Web();
    // The manager was loaded by OnShown, before the script was saved, so it must be fetched again.
    // Its address doesn't change, so WaitForPage could pass on the old page; the wait below looks
    // for the script's name in the text.
    manager->Navigate((service.BaseUrl() + "/apitest/index/manage").c_str());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return RunJs(manager, "document.body.innerText").contains("登录脚本"); }, 20000));
    SaveShot(&window, "api-manager");
    RunJs(manager, "document.querySelector('a[href^=\"app:\"]').click()");
    // The runner coming into view is the sign that the download is done; only then does its path
    // box hold the new file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Runner()->isVisible(); }, 20000)) << "the runner is shown";
    const std::string path = Text(apipage::kPath).toStdString();
    EXPECT_EQ(fs::path(path).parent_path(), env.Bin() / "config");
    ASSERT_TRUE(fs::exists(path));
    std::string saved = testsupport::ReadFile(path);
    std::erase(saved, '\r');  // a submitted text area ends its lines with CR LF
    EXPECT_EQ(saved, script);
    EXPECT_TRUE(messages.seen.empty());
    // The "app:" link was handled by the program, so the manager's view stays on its own page.
    EXPECT_NE(RunJs(manager, "location.href").toStdString().find("/manage"), std::string::npos);

    // Load, prepare, start.
    EXPECT_EQ(Text(apipage::kMaxThreads).toStdString(), "4000");
    Click(apipage::kLoad);
    // Loading fills the list later from the event loop, so the row is awaited rather than read
    // right after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return List(apipage::kFlows)->topLevelItemCount() == 1; }, 5000));
    QTreeWidgetItem* flow = List(apipage::kFlows)->topLevelItem(0);
    EXPECT_EQ(flow->text(1).toStdString(), "登录");
    EXPECT_EQ(flow->text(2).toStdString(), "10");
    // Selecting a flow is what fills the step list; the key values are awaited separately because
    // they may arrive after the steps.
    List(apipage::kFlows)->setCurrentItem(flow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return List(apipage::kSteps)->topLevelItemCount() == 3; }, 5000));
    EXPECT_NE(List(apipage::kSteps)->topLevelItem(0)->text(0).toStdString().find("/user/login"),
              std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return List(apipage::kKeyValues)->topLevelItemCount() >= 3; }, 5000));

    // Pressed before Prepare on purpose: the runner must answer with a status text and start
    // nothing.
    Click(apipage::kStart);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return Text(apipage::kStatus).toStdString() == "请先准备线程！"; }, 2000));
    Click(apipage::kPrepare);
    // Prepare stays disabled from here until the run is over, which is checked again after the
    // final status.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Runner()->Control(apipage::kPrepare)->isEnabled(); }, 2000));
    Click(apipage::kStart);
    // The script gets the "_old" suffix when its run is finished, so the renamed file marks the
    // end. The status text follows separately and has its own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(path + "_old"); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(apipage::kStatus).toStdString() == "测试完毕！"; }, 5000));
    EXPECT_TRUE(Runner()->Control(apipage::kPrepare)->isEnabled());
    SaveShot(&window, "api-runner");
    EXPECT_EQ(flow->text(4).toStdString(), "10") << "every thread ended";
    // 10 threads with 3 steps each give 30 rows.
    EXPECT_EQ(List(apipage::kResults)->topLevelItemCount(), 30);
    EXPECT_NE(List(apipage::kResults)->topLevelItem(0)->text(5).toStdString().find(service.BaseUrl()),
              std::string::npos);
    // The report is sent apart from the status change, so it must be awaited before the results
    // are read.
    ASSERT_TRUE(service.WaitForRequests("/auto/apitest/uploadLog", "", 1));
    auto reports = service.Results("countData");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].doc["params"]["taskName"].asString(), "登录");
    EXPECT_EQ(service.Uploads("apitest_log").size(), 1u);

    // The tested script now carries "_old": loading its path again fails.
    Click(apipage::kLoad);
    ASSERT_EQ(messages.seen.size(), 1u);
    // rfind with position 0 is a prefix test: the message may go on after this text.
    EXPECT_EQ(messages.seen[0].rfind("提示|文件不存在，请重新选择！", 0), 0u);
}

TEST_F(ApiPagesTest, FailedDownloadsLeaveTheRunnerAlone) {
    dlg->OnShown();
    ASSERT_TRUE(WaitForPage(dlg->EditorWeb(), "/apitest/index"));
    const QString before = Text(apipage::kPath);
    // The handlers are called directly and have put up their messages by the time they return, so
    // no waiting is needed. The first link is well formed but unknown to the service; the second
    // is refused by its form, hence the different codes.
    dlg->OnBeforeNavigate("app:/apitest/script/999999", "");
    dlg->ManagerPage()->OnBeforeNavigate("app:/../x", "");
    ASSERT_EQ(messages.seen.size(), 2u);
    EXPECT_EQ(messages.seen[0].rfind("错误|下载文件失败，错误值：0x800c0008", 0), 0u);
    EXPECT_EQ(messages.seen[1].rfind("错误|下载文件失败，错误值：0x80070057", 0), 0u);
    EXPECT_EQ(Text(apipage::kPath), before);
    EXPECT_FALSE(Runner()->isVisible());
    // The failed link is still recorded as the last address, and the manager page's later link
    // doesn't replace it.
    EXPECT_EQ(dlg->LastAddress().toStdString(), "app:/apitest/script/999999");
}

TEST_F(ApiPagesTest, RunnerButtonsWithoutScriptAndTheAutoTestBox) {
    Click(apipage::kPrepare);
    ASSERT_EQ(messages.seen.size(), 1u);
    EXPECT_EQ(messages.seen[0], "提示|没有可执行的任务，请检查是否已加载脚本文件！");
    auto* box = qobject_cast<QCheckBox*>(Runner()->Control(apipage::kAutoTest));
    // Auto test works on a folder, so the path box changes from a script to the config folder, and
    // the two buttons for a single run are switched off.
    box->setChecked(true);
    EXPECT_EQ(Text(apipage::kPathLabel).toStdString(), "脚本目录：");
    EXPECT_EQ(Text(apipage::kPath).toStdString(), (env.Bin() / "config").string());
    EXPECT_FALSE(Runner()->Control(apipage::kPrepare)->isEnabled());
    EXPECT_FALSE(Runner()->Control(apipage::kStart)->isEnabled());
    box->setChecked(false);
    EXPECT_EQ(Text(apipage::kPathLabel).toStdString(), "脚本文件：");
    // Clearing the box puts the default script's path back. That file doesn't exist in this test;
    // the path is only a suggestion.
    EXPECT_EQ(Text(apipage::kPath).toStdString(), (env.Bin() / "config/test.xml").string());
    EXPECT_TRUE(Runner()->Control(apipage::kStart)->isEnabled());
}

TEST_F(ApiPagesTest, ManyThreadsFillTheListsThroughFewRefreshes) {
    const fs::path script = env.Bin() / "config" / "many.xml";
    // One step per thread, so 300 threads make 300 results, well over the 100 that the runner
    // keeps.
    WriteFile(script, "<script><flow id=\"7\" name=\"many\" threadcount=\"300\" url=\"" + service.BaseUrl() +
                          "\"><step action=\"post\" page=\"*url*/echo\" hparam=\"x\"/></flow></script>");
    Runner()->PathEdit()->setText(QString::fromStdString(script.string()));
    Click(apipage::kLoad);
    ASSERT_TRUE(QTest::qWaitFor([&] { return List(apipage::kFlows)->topLevelItemCount() == 1; }, 5000));
    // Taken after loading, so the refreshes caused by filling the flow list don't count against
    // the run.
    const int64_t refreshesBefore = Runner()->Host().Refreshes();
    const auto started = std::chrono::steady_clock::now();
    // Start pressed at once, while the threads are still being made.
    Click(apipage::kPrepare);
    Click(apipage::kStart);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(apipage::kStatus).toStdString() == "测试完毕！"; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Runner()->Control(apipage::kPrepare)->isEnabled(); }, 5000));
    // Gives a refresh still held back by the 100 ms limit time to happen, and it is part of the
    // measured time, so the limit below covers it.
    QTest::qWait(250);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // 600 changes from the run's threads, at most one refresh each 100 ms (and a retry each).
    EXPECT_LE(Runner()->Host().Refreshes() - refreshesBefore, 2 * (tookMs / 100 + 2));
    // The count of ended threads covers the whole run, although the result list is cut to the
    // newest 100.
    EXPECT_EQ(List(apipage::kFlows)->topLevelItem(0)->text(4).toStdString(), "300");

    // The list built from new rows only shows what the runner holds: the newest 100, newest first.
    const auto rows = Runner()->Runner().ResultRows();
    QTreeWidget* results = List(apipage::kResults);
    ASSERT_EQ(rows.size(), 100u);
    ASSERT_EQ(results->topLevelItemCount(), 100);
    // Comparing thread and start time row by row catches a list that has the right length but has
    // lost, doubled or reordered rows.
    for (int i = 0; i < 100; ++i) {
        const auto& r = rows[static_cast<size_t>(i)];
        ASSERT_EQ(results->topLevelItem(i)->text(1).toStdString(), r.threadId) << i;
        ASSERT_EQ(results->topLevelItem(i)->text(2).toStdString(), r.start) << i;
        ASSERT_EQ(results->topLevelItem(i)->text(6).toStdString(), "200") << i;
    }
    EXPECT_TRUE(messages.seen.empty());

    // The times show whole at the page's size and wider, the URL takes what is
    // left; a URL too long for it is cut and the pointer on it shows it whole.
    dlg->ShowPage(2);
    auto cell = [&](int column) { return results->model()->index(0, column); };
    for (int width : {1024, 1366}) {
        dlg->resize(width, 600);
        // Lets the resize and the new column widths take effect before the cells are measured.
        QApplication::processEvents();
        for (int column : {2, 3})
            EXPECT_FALSE(ui::CellTextCut(results, cell(column))) << width << " " << column;
        // The columns together must fit the visible width, otherwise the list would need to scroll
        // sideways.
        EXPECT_LE(results->header()->length(), results->viewport()->width()) << width;
    }
    const QString longUrl = results->topLevelItem(0)->text(5) + "?q=" + QString(300, 'x');
    // Shows that the URL fits before it is lengthened, so the cut found next comes from the added
    // 300 characters.
    EXPECT_FALSE(ui::CellTextCut(results, cell(5)));
    results->topLevelItem(0)->setText(5, longUrl);
    ASSERT_TRUE(ui::CellTextCut(results, cell(5)));
    const QRect url = results->visualRect(cell(5));
    // Item views handle tooltips through their viewport, so the event goes there, with the
    // position in viewport coordinates and again in screen coordinates.
    QHelpEvent help(QEvent::ToolTip, url.center(), results->viewport()->mapToGlobal(url.center()));
    QApplication::sendEvent(results->viewport(), &help);
    // Without a visible tooltip this compares an empty string, so a leftover text can't make the
    // check pass.
    EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), longUrl);
    QToolTip::hideText();
}

// The folder a file dialog opened by open() shows, the dialog closed at once.
QString DialogFolder(const std::function<void()>& open) {
    QString seen;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Gives up after 1000 ticks of 10 ms, about 10 seconds, when no dialog appears.
        if (dialog == nullptr && ++ticks < 1000) return;
        if (auto* files = qobject_cast<QFileDialog*>(dialog)) seen = files->directory().absolutePath();
        // Another kind of dialog, such as an error box, is closed as well, so the test fails on
        // the empty folder instead of hanging.
        if (dialog != nullptr) dialog->reject();
        poll.stop();
    });
    poll.start(10);
    open();
    return seen;
}

TEST_F(ApiPagesTest, ChooseFileOpensWhereTheScriptsAre) {
    const QString config = QString::fromStdString((env.Bin() / "config").string());
    const fs::path other = env.dir / "elsewhere";
    WriteFile(other / "mine.xml", "<script/>");
    struct Case {
        QString box;
        QString opens;
    };
    // The folder of the path in the box wins when it exists, even if the file itself is gone. An
    // empty box or a relative path falls back to the config folder.
    const Case cases[] = {
        {config + "/test.xml", config},  // the default script, not there yet
        {QString::fromStdString((other / "mine.xml").string()), QString::fromStdString(other.string())},
        {QString::fromStdString((other / "gone.xml").string()), QString::fromStdString(other.string())},
        {QString(), config},
        {QStringLiteral("relative/x.xml"), config},
    };
    for (const Case& c : cases) {
        Runner()->PathEdit()->setText(c.box);
        EXPECT_EQ(DialogFolder([&] { Runner()->OnChooseFile(); }), c.opens) << c.box.toStdString();
        EXPECT_EQ(Runner()->PathEdit()->text(), c.box) << "a cancelled dialog changes nothing";
    }
}

TEST_F(ApiPagesTest, APageWithoutABrowserOpensInAWindowOfItsOwn) {
    const QString url =
        QString::fromStdString(service.BaseUrl() + "/auto/service/data_report/token/" + GetLoginData().token);
    std::vector<QUrl> asked;
    // The callback is offered the address first. Returning true means it has taken the page, so no
    // window is made and the result is null.
    EXPECT_EQ(ui::OpenPage(&window, url, "数据报告",
                           [&](const QUrl& u) {
                               asked.push_back(u);
                               return true;
                           }),
              nullptr);
    EXPECT_EQ(asked, (std::vector<QUrl>{QUrl(url)}));
    EXPECT_EQ(window.findChild<CPageWindow*>(), nullptr);

    // A callback that returns false stands for a system without a browser, and the page then gets
    // a window.
    CPageWindow* page = ui::OpenPage(&window, url, "数据报告", [](const QUrl&) { return false; });
    ASSERT_NE(page, nullptr);
    // It has a parent and is still a top-level window: the parent decides its lifetime, not where
    // it is drawn.
    EXPECT_TRUE(page->isWindow());
    EXPECT_EQ(page->parentWidget(), &window) << "closed with the window it came from";
    EXPECT_EQ(page->windowTitle(), "数据报告");
    ASSERT_TRUE(WaitForPage(page->Web(), "/data_report/token/"));
    const QString shown = RunJs(page->Web(), "document.body.innerText");
    EXPECT_TRUE(shown.contains(QString::fromStdString("用户：" + service.User()))) << shown.toStdString();
    // The address stands above the page, read-only, and the button copies it.
    EXPECT_EQ(page->AddressEdit()->text(), url);
    EXPECT_TRUE(page->AddressEdit()->isReadOnly());
    EXPECT_GE(page->Web()->View()->geometry().top(), page->AddressEdit()->geometry().bottom());
    // Emptied first, so that the address found afterwards can only come from the button.
    QApplication::clipboard()->clear();
    QTest::mouseClick(page->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), url);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(page->frameGeometry()));
    page->close();
    // Closing must delete the window, not just hide it. The deletion may need another turn of the
    // event loop, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChild<CPageWindow*>() == nullptr; }, 5000));
}

// Local time as 14 digits, the form of a script's starttime: 13:05:09 on 7 May 2026 gives
// "20260507130509".
std::string Stamp(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

TEST_F(ApiPagesTest, AutoTestRunsAFolderOfScriptsOneAfterTheOther) {
    const auto now = std::chrono::system_clock::now();
    const fs::path folder = env.Bin() / "config";
    int n = 0;
    // Both start times are already past, so the scripts are due at once and the test doesn't wait
    // for the clock.
    for (auto start : {now - std::chrono::minutes(2), now - std::chrono::minutes(1)}) {
        ++n;
        WriteFile(folder / ("auto" + std::to_string(n) + ".xml"),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<script starttime=\"" + Stamp(start) +
                      "\"><flow id=\"" + std::to_string(n) + "\" name=\"自动" + std::to_string(n) +
                      "\" threadcount=\"3\" datatype=\"json\" url=\"" + service.BaseUrl() +
                      "\"><step action=\"post\" page=\"*url*/echo\" param=\"delay_ms=20\" "
                      "hparam=\"\"/></flow></script>\n");
    }
    // Lies among the scripts and must not be run; a third report would break the count below.
    WriteFile(folder / "notes.txt", "not a script");
    // The box must be ticked before Load is clicked, because it makes Load take the path as a
    // folder of scripts.
    qobject_cast<QCheckBox*>(Runner()->Control(apipage::kAutoTest))->setChecked(true);
    Click(apipage::kLoad);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return fs::exists(folder / "auto1.xml_old") && fs::exists(folder / "auto2.xml_old"); }, 60000));
    ASSERT_TRUE(service.WaitForRequests("/auto/apitest/uploadLog", "", 2));
    auto reports = service.Results("countData");
    ASSERT_EQ(reports.size(), 2u);
    std::vector<std::string> names{reports[0].doc["params"]["taskName"].asString(),
                                   reports[1].doc["params"]["taskName"].asString()};
    // Sorted because this check is about which scripts reported, not the order in which the
    // reports are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"自动1", "自动2"}));
    // The second run began after the first one's report: its calls were counted apart.
    for (const auto& r : reports) EXPECT_EQ(r.doc["params"]["countData"][0]["runNumber"].asInt(), 3);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt WebEngine requires custom URL schemes to be registered before the application object is
    // created, so this has to stay first.
    ui::RegisterAppScheme();
    // Must outlive the tests, since their widgets need it. It also removes Qt's own options from
    // argv before googletest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
