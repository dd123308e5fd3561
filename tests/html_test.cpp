// KHtmlBrower on real pages: the navigation hook, refused addresses, showing
// and hiding, form fields of every kind, new windows, page alerts, "app:" links.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/phone_fixture.h"
#include "ui/html_brower.h"
#include "ui/message_box.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

struct Navigation {
    std::string address;
    std::string query;
};

class RecordingNotify : public IHtmlBrowerNotify {
  public:
    int32_t OnBeforeNavigate(const char* address, const char* query) override {
        seen.push_back({address, query});
        return answer(address);
    }
    std::vector<Navigation> seen;
    std::function<int32_t(const std::string&)> answer = [](const std::string&) { return 1; };
};

constexpr char kFormPage[] =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>forms</title></head><body>
<p id="outside"><input name="loose" value="not in a form"></p>
<form id="f1">
 <input type="text" name="user" value="张三">
 <input type="password" name="pw" value="secret">
 <input type="checkbox" name="agree" value="yes">
 <input type="checkbox" name="news" value="weekly" checked>
 <input type="radio" name="color" value="red">
 <input type="radio" name="color" value="blue" checked>
 <input type="hidden" name="token" value="t0">
 <textarea name="note">line</textarea>
 <select name="city"><option value="bj">北京</option><option value="sh" selected>上海</option></select>
 <input type="submit" name="go" value="Go">
</form>
<form id="f2"><input type="text" name="user" value="second form"><input type="text" name="extra" value="x"></form>
</body></html>)";

class HtmlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::SetMessageBoxHook([this](const QString& text, const QString& caption) {
            messages.push_back((caption + "|" + text).toStdString());
        });
        host.resize(800, 600);
        host.show();
        view = CreateHtmlBrower(&notify, &host, 0, 30, 0, 0);
        ASSERT_NE(view->View(), nullptr);
        WriteFile(dir / "form.html", kFormPage);
        WriteFile(dir / "plain.html",
                  "<!DOCTYPE html><html><body><p>no form</p>"
                  "<a id=\"q\" href=\"form.html?a=1&b=%E4%B8%AD\">with query</a>"
                  "<a id=\"blank\" href=\"form.html\" target=\"_blank\">new window</a>"
                  "<a id=\"app\" href=\"app:/apitest/script/7?x=1\">app link</a>"
                  "<button id=\"open\" onclick=\"window.open('form.html?opened=1')\">open</button>"
                  "<button id=\"alert\" onclick=\"alert('页面提示')\">alert</button></body></html>");
        WriteFile(dir / "data.xml", "<?xml version=\"1.0\"?><script><flow id=\"1\"/></script>");
    }
    void TearDown() override { ui::SetMessageBoxHook(nullptr); }

    std::string FileUrl(const std::string& name) const { return "file://" + (dir / name).string(); }
    QWebEnginePage* Page() const { return view->View()->page(); }

    // Navigates and waits for the load to finish; false when it did not.
    bool Load(const std::string& url) {
        QSignalSpy finished(Page(), &QWebEnginePage::loadFinished);
        view->Navigate(url.c_str());
        return finished.wait(20000) && finished.first().first().toBool();
    }
    // Runs script in the page (as a click would) and waits for a load to finish.
    bool ClickAndWaitForLoad(const QString& script) {
        QSignalSpy finished(Page(), &QWebEnginePage::loadFinished);
        Page()->runJavaScript(script);
        return finished.wait(20000);
    }
    std::string Url() const { return Page()->url().toString().toStdString(); }

    TempDir dir{"velmora-html"};
    QWidget host;
    RecordingNotify notify;
    std::unique_ptr<KHtmlBrower> view;
    std::vector<std::string> messages;
};

TEST_F(HtmlTest, NavigateTakesOnlyHttpAndFileInAnyCase) {
    ASSERT_TRUE(Load(FileUrl("plain.html")));
    const std::string before = Url();
    for (const char* refused : {"ftp://127.0.0.1/x", "javascript:alert(1)", "about:blank", "app:/apitest/x",
                                "  http://127.0.0.1/", "file:/etc/passwd", "", "https://127.0.0.1/"}) {
        notify.seen.clear();
        view->Navigate(refused);
        QTest::qWait(150);
        EXPECT_TRUE(notify.seen.empty()) << refused;
        EXPECT_EQ(Url(), before) << refused;
    }
    std::string upper = FileUrl("form.html");
    upper.replace(0, 7, "FILE://");
    EXPECT_TRUE(Load(upper));
    EXPECT_NE(Url().find("form.html"), std::string::npos);
}

TEST_F(HtmlTest, HookGetsAddressAndQueryAndCanCancel) {
    ASSERT_TRUE(Load(FileUrl("plain.html")));
    ASSERT_FALSE(notify.seen.empty());
    EXPECT_EQ(notify.seen.back().address, FileUrl("plain.html"));
    EXPECT_EQ(notify.seen.back().query, "");

    notify.seen.clear();
    ASSERT_TRUE(ClickAndWaitForLoad("document.getElementById('q').click()"));
    ASSERT_EQ(notify.seen.size(), 1u);
    EXPECT_EQ(notify.seen[0].address, FileUrl("form.html"));
    EXPECT_EQ(notify.seen[0].query, "a=1&b=%E4%B8%AD");

    // Anything but 1 cancels: the page stays.
    notify.answer = [](const std::string& address) {
        return address.find("plain") != std::string::npos ? 0 : 1;
    };
    const std::string before = Url();
    view->Navigate(FileUrl("plain.html").c_str());
    QTest::qWait(500);
    EXPECT_EQ(Url(), before);
    std::string value;
    EXPECT_EQ(view->GetFormValue("token", value), 0) << "the form page is still there";
}

TEST_F(HtmlTest, ShowHidesAndBringsBackThePageWithoutReloading) {
    ASSERT_TRUE(Load(FileUrl("form.html")));
    EXPECT_EQ(view->View()->geometry(), QRect(0, 30, 800, 570));
    ASSERT_EQ(view->SetFormValue("user", "typed"), 0);
    QSignalSpy started(Page(), &QWebEnginePage::loadStarted);
    view->Show(0);
    EXPECT_FALSE(view->View()->isVisible());
    host.resize(640, 480);
    view->Show(1);
    QTest::qWait(200);
    EXPECT_TRUE(view->View()->isVisible());
    EXPECT_EQ(view->View()->geometry(), QRect(0, 30, 640, 450));
    EXPECT_EQ(started.count(), 0);
    std::string value;
    EXPECT_EQ(view->GetFormValue("user", value), 0);
    EXPECT_EQ(value, "typed");
}

TEST_F(HtmlTest, FormFieldsOfEveryKind) {
    ASSERT_TRUE(Load(FileUrl("form.html")));
    struct Get {
        const char* name;
        int32_t code;
        const char* value;
    };
    // Reads of the page as loaded.
    for (const Get& c : std::vector<Get>{
             {"user", 0, "张三"},          // the first form's field wins
             {"pw", 0, "secret"},          // a password box is a text input
             {"agree", kFormNoMatch, ""},  // a check box not ticked gives nothing
             {"news", 0, "weekly"},
             {"color", 0, "blue"},  // the ticked radio button
             {"token", 0, "t0"},
             {"note", 0, "line"},
             {"city", 0, "sh"},
             {"extra", 0, "x"},            // a later form is walked too
             {"go", kFormNoMatch, ""},     // buttons hold no value
             {"loose", kFormNoMatch, ""},  // outside every form
             {"User", kFormNoMatch, ""},   // names compare exactly
         }) {
        std::string value = "stale";
        EXPECT_EQ(view->GetFormValue(c.name, value), c.code) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }

    struct Set {
        const char* name;
        const char* value;
        int32_t code;
        const char* js;      // checked in the page afterwards
        const char* expect;  // its result as text
    };
    const char* hostile =
        "\"); document.title='pwned'; (\"</script><script>document.title='pwned'</script>'\\";
    for (const Set& c : std::vector<Set>{
             {"user", hostile, 0, "document.forms[0].user.value", hostile},
             {"user", "DISABLE", 0, "String(document.forms[0].user.disabled)", "true"},
             {"user", "enable", 0, "String(document.forms[0].user.disabled)", "false"},
             {"user", "readonly", 0, "String(document.forms[0].user.readOnly)", "true"},
             {"user", "ReadWrite", 0, "String(document.forms[0].user.readOnly)", "false"},
             {"agree", "on", 0, "String(document.forms[0].agree.checked)", "true"},
             {"news", "OFF", 0, "String(document.forms[0].news.checked)", "false"},
             {"agree", "disable", 0, "String(document.forms[0].agree.disabled)", "true"},
             {"agree", "maybe", 0, "document.forms[0].agree.value", "maybe"},
             {"color", "whatever", 0,
              "document.forms[0].color[0].checked + '/' + document.forms[0].color[1].checked",
              "true/false"},  // the first button of the group is ticked
             {"token", "新值 \"q\"", 0, "document.forms[0].token.value", "新值 \"q\""},
             {"note", "a\nb</textarea>", 0, "document.forms[0].note.value", "a\nb</textarea>"},
             {"city", "bj", 0, "document.forms[0].city.value", "bj"},
             {"nothing", "x", kFormNoMatch, "document.title", "forms"},
         }) {
        EXPECT_EQ(view->SetFormValue(c.name, c.value), c.code) << c.name << " " << c.value;
        QVariant result;
        bool done = false;
        Page()->runJavaScript(QString::fromUtf8(c.js), [&](const QVariant& r) {
            result = r;
            done = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        EXPECT_EQ(result.toString().toStdString(), c.expect) << c.name << " " << c.value;
    }
    std::string value;
    EXPECT_EQ(view->GetFormValue("user", value), 0);
    EXPECT_EQ(value, hostile) << "read back as written";
    EXPECT_EQ(Page()->title().toStdString(), "forms") << "no value ran as code";
}

TEST_F(HtmlTest, FormResultCodesWithoutFormsOrDocument) {
    std::string value;
    QWidget other;
    KHtmlBrower bare(&other);  // never created in place
    EXPECT_EQ(bare.GetFormValue("user", value), kFormNoControl);
    EXPECT_EQ(bare.SetFormValue("user", "x"), kFormNoControl);
    KHtmlBrower empty(&other);
    ASSERT_TRUE(empty.Create(0, 0, 0, 0));
    EXPECT_EQ(empty.GetFormValue("user", value), kFormNoDocument);

    ASSERT_TRUE(Load(FileUrl("plain.html")));
    EXPECT_EQ(view->GetFormValue("user", value), kFormNoForm);
    EXPECT_EQ(view->SetFormValue("user", "x"), kFormNoForm);
    ASSERT_TRUE(Load(FileUrl("data.xml")));
    EXPECT_EQ(view->GetFormValue("user", value), kFormNotHtml);
}

TEST_F(HtmlTest, NewWindowsOpenInTheViewThroughTheHook) {
    for (const char* click :
         {"document.getElementById('blank').click()", "document.getElementById('open').click()"}) {
        ASSERT_TRUE(Load(FileUrl("plain.html")));
        notify.seen.clear();
        ASSERT_TRUE(ClickAndWaitForLoad(QString::fromLatin1(click))) << click;
        EXPECT_NE(Url().find("form.html"), std::string::npos) << click;
        ASSERT_FALSE(notify.seen.empty()) << click;
        EXPECT_EQ(notify.seen.back().address, FileUrl("form.html")) << click;
    }
}

TEST_F(HtmlTest, AppLinksReachTheHookAndLeaveThePage) {
    ASSERT_TRUE(Load(FileUrl("plain.html")));
    notify.seen.clear();
    Page()->runJavaScript("document.getElementById('app').click()");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notify.seen.empty(); }, 5000));
    EXPECT_EQ(notify.seen[0].address, "app:/apitest/script/7");
    EXPECT_EQ(notify.seen[0].query, "x=1");
    QTest::qWait(300);
    EXPECT_NE(Url().find("plain.html"), std::string::npos);
    EXPECT_EQ(notify.seen.size(), 1u);
}

TEST_F(HtmlTest, PageAlertsAreMessageBoxes) {
    ASSERT_TRUE(Load(FileUrl("plain.html")));
    Page()->runJavaScript("document.getElementById('alert').click()");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, 5000));
    EXPECT_EQ(messages[0], "来自网页的消息|页面提示");
}

}  // namespace

int main(int argc, char** argv) {
    // The scheme must be known before the application exists.
    ui::RegisterAppScheme();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
