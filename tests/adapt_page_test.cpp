// The adaptation page's widget: its rectangles for two sizes, what the page's
// logic shows landing in the right cells and tree items, and whole runs on
// three simulated phones against the reference service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <map>

#include "adaptation/evidence.h"
#include "adaptation/ravlin_report.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/own_processes.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"
#include "ui/evidence_dlg.h"
#include "ui/message_box.h"
#include "ui/qt_page_host.h"
#include "ui/test_list_ctrl.h"
#include "ui/velmora_dlg.h"
#include "ui/velmora_layout.h"

namespace fs = std::filesystem;
using adaptlayout::Rect;
using namespace std::chrono_literals;

namespace {

const std::string kMarkName = "VELMORA_ADAPT_PAGE_TEST_OWNER";

void MarkOwnProcesses() {
    testsupport::MarkOwnProcesses(kMarkName);
}

void WriteApks(const fs::path& folder, const std::vector<std::string>& names) {
    testsupport::WriteApks(folder, names, "com.velmora.page");
}

// A program folder with the tools, the companion package and its settings.
void StageProgram(const fs::path& prog, const std::string& apkFolder, const std::string& serviceHost) {
    ASSERT_TRUE(StageAdbFile(prog.string()));
    fs::create_directories(prog / "appfile");
    plat::OverrideProgramDir(prog.string());
    testsupport::WriteFile(prog / "data" / "start.conf",
                           "[default]\ntestTimes=2\nspaceTime=0\nwaitInstall=6\nrunTime=2\nworkPath=" +
                               apkFolder + "\nserviceHost=" + serviceHost + "\n");
    SetSettingsFilePath((prog / "data" / "start.conf").string());
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

// Processes of this test named so (adb copies of a slot, aapt), without the
// adb server they may have had to start.
int CountTools(const std::string& name) {
    int n = 0;
    for (pid_t pid : plat::FindProcessesByName(name, false))
        if (!plat::ProcessHasArg(pid, "fork-server")) ++n;
    return n;
}

int SlotTools(int slotCount) {
    int n = CountTools("aapt") + CountTools("aapt_1");
    for (int s = 0; s < slotCount; ++s)
        n += CountTools(AdbCommand::SlotAdbName(s)) + CountTools(AdbCommand::MonkeyAdbName(s));
    return n;
}

std::vector<std::string> Column(const CTestListCtrl* list, int column) {
    std::vector<std::string> texts;
    for (int r = 0; r < list->GetItemCount(); ++r)
        texts.push_back(list->GetItemText(r, column).toStdString());
    return texts;
}

// Every row of the column shows something.
bool ColumnFilled(const CTestListCtrl* list, int column) {
    const auto cells = Column(list, column);
    return std::none_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); });
}

}  // namespace

TEST(AdaptPageLayout, RectanglesFollowTheDesignArea) {
    struct Case {
        int w, h, id;
        Rect rect;
    };
    const Case cases[] = {
        {1024, 700, adaptlayout::kEmblem, {40, 12, 74, 46}},
        {1024, 700, adaptlayout::kGroupBox, {40, 51, 644, 191}},
        {1024, 700, adaptlayout::kTreeTitle, {666, 5, 984, 25}},
        {1024, 700, adaptlayout::kTab, {666, 28, 801, 48}},
        {1024, 700, adaptlayout::kApkTree, {664, 53, 984, 191}},
        {1024, 700, adaptlayout::kStop, {554, 22, 634, 47}},
        {1024, 700, adaptlayout::kStart, {454, 22, 534, 47}},
        {1024, 700, adaptlayout::kTaskLabel, {88, 206, 168, 226}},
        {1024, 700, adaptlayout::kTaskIcon, {40, 200, 76, 226}},
        {1024, 700, adaptlayout::kTaskList, {40, 236, 984, 371}},
        {1024, 700, adaptlayout::kDeviceLabel, {88, 391, 168, 411}},
        {1024, 700, adaptlayout::kDeviceList, {40, 421, 984, 555}},
        {1024, 700, adaptlayout::kBottom, {0, 555, 1024, 700}},
        {1024, 700, adaptlayout::kMakerName, {40, 563, 250, 583}},
        {1024, 700, adaptlayout::kVersion, {270, 563, 470, 583}},
        {1024, 700, adaptlayout::kMakerLink, {492, 563, 767, 584}},
        {1600, 870, adaptlayout::kGroupBox, {40, 51, 1220, 191}},
        {1600, 870, adaptlayout::kApkTree, {1240, 53, 1560, 191}},
        {1600, 870, adaptlayout::kStart, {1030, 22, 1110, 47}},
        {1600, 870, adaptlayout::kTaskList, {40, 236, 1560, 456}},
        {1600, 870, adaptlayout::kDeviceList, {40, 506, 1560, 725}},
        {1600, 870, adaptlayout::kBottom, {0, 725, 1600, 870}},
    };
    for (const Case& c : cases) {
        const auto layout = adaptlayout::Compute(c.w, c.h);
        ASSERT_TRUE(layout.rects.count(c.id)) << c.id;
        EXPECT_EQ(layout.rects.at(c.id), c.rect) << c.id << " at " << c.w << "x" << c.h;
    }
    const auto normal = adaptlayout::Compute(1024, 700);
    EXPECT_EQ(normal.taskColumns, (std::array<int, 4>{75, 280, 280, 280}));
    EXPECT_EQ(normal.deviceColumns[0], 75);
    EXPECT_EQ(normal.deviceColumns[1], 83);
    EXPECT_EQ(normal.deviceColumns[6], 108);
    const auto wide = adaptlayout::Compute(1600, 870);
    EXPECT_EQ(wide.taskColumns[1], 472);
    EXPECT_EQ(wide.deviceColumns[10], 141);
}

// The page without phones: what the logic tells the view lands where the
// tester sees it, and what the tester typed or ticked is what the logic reads.
TEST(AdaptPageView, CellsTreesAndEditsMapOntoTheWidgets) {
    MarkOwnProcesses();
    testsupport::TempDir dir("velmora-page-view");
    StageProgram(dir / "prog", (dir / "apks").string(), "127.0.0.1:9");
    WriteApks(dir / "apks", {"alpha.apk", "beta.apk", "gamma.apk"});
    std::vector<std::string> messages;
    ui::SetMessageBoxHook(
        [&](const QString& text, const QString&) { messages.push_back(text.toStdString()); });
    {
        CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
        EXPECT_EQ(page.RoundsText(), "2");
        EXPECT_EQ(page.FolderText(), (dir / "apks").string());
        EXPECT_EQ(page.DeviceList()->Header()->count(), 11);
        EXPECT_EQ(page.TaskList()->Header()->count(), 4);

        page.InsertDeviceRow(0, "1");
        page.InsertDeviceRow(1, "2");
        page.SetDeviceCell(1, 10, "统计完毕");
        page.SetDeviceCell(0, 4, "已连接");
        EXPECT_EQ(Column(page.DeviceList(), 0), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(Column(page.DeviceList(), 10), (std::vector<std::string>{"", "统计完毕"}));
        EXPECT_TRUE(page.DeviceList()->item(1, 10)->toolTip().isEmpty());
        EXPECT_EQ(Column(page.DeviceList(), 4), (std::vector<std::string>{"已连接", ""}));
        page.InsertTaskRow(0, "1");
        page.SetTaskCell(0, 2, "排队中");
        EXPECT_EQ(page.TaskList()->GetItemText(0, 2).toStdString(), "排队中");
        page.DeleteAllTaskRows();
        EXPECT_EQ(page.TaskList()->GetItemCount(), 0);

        // The rounds box takes two digits and nothing else.
        auto* rounds = qobject_cast<QLineEdit*>(page.Control(adaptlayout::kRounds));
        ASSERT_NE(rounds, nullptr);
        rounds->clear();
        QTest::keyClicks(rounds, "1a23");
        EXPECT_EQ(page.RoundsText(), "12");

        // The scan's tree: ticked items come back as their scan indexes, in tree order.
        page.Core().GetApkProcess();
        ASSERT_TRUE(WaitUntil(
            [&] { return !page.Core().ScanRunning() && page.ApkTree()->topLevelItemCount() == 3; }, 20s));
        page.Core().RunPendingEvents();
        ASSERT_TRUE(page.TickApk("gamma.apk"));
        ASSERT_TRUE(page.TickApk("alpha.apk"));
        const auto ticked = page.CheckedApkItems();
        ASSERT_EQ(ticked.size(), 2u);
        EXPECT_EQ(page.ApkTree()->topLevelItem(0)->data(0, Qt::UserRole).toInt(), ticked[0]);
        EXPECT_EQ(page.Core().ApkFiles().at(static_cast<std::size_t>(ticked[1])).name, u"gamma.apk");

        // The network tree shows on its tab.
        page.AddNetTaskTreeItem("任务一");
        page.OnTabChanged(1);
        EXPECT_TRUE(page.NetTree()->isVisibleTo(&page));
        EXPECT_FALSE(page.ApkTree()->isVisibleTo(&page));

        // A refusal reaches a message box: rounds of 11.
        rounds->setText("11");
        page.OnStart();
        ASSERT_TRUE(WaitUntil([&] { return !messages.empty(); }, 5s));
        EXPECT_EQ(messages.back(), "最大测试次数为10,请重新选择");
    }
    // Closing the page saved the boxes.
    EXPECT_EQ(ReadSetting("testTimes"), "11");
    ui::SetMessageBoxHook(nullptr);
    plat::OverrideProgramDir("");
    SetSettingsFilePath("");
}

namespace {

// A package's rounds as a worker hands them over: per round the stages' kinds
// and causes, with what was kept at each failure.
struct StageSpec {
    int round, stage;
    outcome::Kind kind;
    std::string cause;
};
PackageRounds Rounds(int rounds, const std::vector<StageSpec>& stages) {
    PackageRounds r;
    r.Reset(rounds);
    for (auto& round : r.outcomes)
        for (auto& stage : round) stage = {outcome::Kind::Passed, ""};
    for (const StageSpec& s : stages) {
        auto& round = r.outcomes[static_cast<std::size_t>(s.round)];
        round[static_cast<std::size_t>(s.stage)] = {s.kind, s.cause};
        // A failed stage ends its round's later steps but the uninstall.
        for (int later = s.stage + 1; later < outcome::kUninstall; ++later)
            round[static_cast<std::size_t>(later)] = {};
    }
    return r;
}
FailureEvidence Kept(int round, int stage, evidence::FailureKind kind, const std::string& cause,
                     const std::string& excerpt, const std::string& signature, const std::string& png) {
    FailureEvidence f;
    f.round = round;
    f.stage = stage;
    f.failure.kind = kind;
    f.failure.cause = cause;
    f.failure.excerpt = excerpt;
    f.signature.id = signature;
    f.signature.text = std::string(evidence::KindName(kind)) + " " + cause;
    f.screenshot = png;
    return f;
}

// What a window shows in its labels and text boxes.
QString ShownText(const QWidget* w) {
    QString text;
    for (const QLabel* l : w->findChildren<QLabel*>()) text += l->text() + "\n";
    for (const QPlainTextEdit* e : w->findChildren<QPlainTextEdit*>()) text += e->toPlainText() + "\n";
    return text;
}

// The tooltip the pointer resting on the cell brings up, "" when none shows.
QString HoverTip(CTestListCtrl* list, int row, int column) {
    QToolTip::hideText();  // goes after a short delay
    if (!WaitUntil([] { return !QToolTip::isVisible(); }, 5s)) return QStringLiteral("(the last tip stayed)");
    const QRect cell = list->visualRect(list->model()->index(row, column));
    QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(list->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

}  // namespace

// With the mouse: the result cell's tooltip tells every round of every package
// on the phone, kept current as the logic writes the row; a double click on
// the row opens the phone's evidence (causes, signature, excerpt, the
// screenshot at full size, its folder), or says that nothing failed.
TEST(AdaptPageView, ResultTooltipAndDoubleClickShowThePhonesOutcomes) {
    MarkOwnProcesses();
    testsupport::TempDir dir("velmora-page-evidence");
    StageProgram(dir / "prog", (dir / "apks").string(), "127.0.0.1:9");
    const fs::path folder = dir / "prog" / "evidence" / "run" / "02_HUAWEI_P30_com.velmora.page.alpha";
    fs::create_directories(folder);
    const std::string png = (folder / "round1_install.png").string();
    QImage screen(270, 585, QImage::Format_RGB32);
    screen.fill(QColor(200, 30, 30));
    ASSERT_TRUE(screen.save(QString::fromStdString(png)));
    std::vector<QString> opened;
    CEvidenceDlg::SetOpenFolderHook([&](const QString& f) { opened.push_back(f); });
    {
        CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        CTestListCtrl* list = page.DeviceList();
        for (int row = 0; row < 3; ++row) page.InsertDeviceRow(row, std::to_string(row + 1));
        COutcomeModel& outcomes = page.Core().Outcomes();
        outcomes.SetPlan(
            {{"alpha.apk", "com.velmora.page.alpha", "1.0"}, {"beta.apk", "com.velmora.page.beta", "2.0"}},
            2);

        // Slot 1 refuses alpha in both rounds; slot 2 passes it.
        const std::string refusal = "Failure [INSTALL_FAILED_TEST_ONLY]";
        PackageRounds alpha = Rounds(2, {{0, outcome::kInstall, outcome::Kind::InstallRefused, refusal},
                                         {1, outcome::kInstall, outcome::Kind::InstallRefused, refusal}});
        alpha.evidence.folder = folder.string();
        alpha.evidence.failures.push_back(
            Kept(0, kEvInstall, evidence::FailureKind::InstallRefusal, "INSTALL_FAILED_TEST_ONLY",
                 "pkg: /data/local/tmp/alpha.apk\n" + refusal, "b2e530accd00", png));
        outcomes.OnPackageRounds(1, 0, 0, alpha);
        outcomes.OnPackageRounds(2, 0, 0, Rounds(2, {}));
        page.SetDeviceCell(1, pagecol::kDeviceResult, "测试失败");
        page.SetDeviceCell(2, pagecol::kDeviceResult, "测试成功");

        EXPECT_TRUE(HoverTip(list, 0, pagecol::kDeviceResult).isEmpty());  // nothing ran there
        QString tip = HoverTip(list, 1, pagecol::kDeviceResult);
        EXPECT_EQ(tip.count(QString::fromStdString(refusal)), 2) << tip.toStdString();
        EXPECT_TRUE(tip.contains("b2e530accd00")) << tip.toStdString();
        EXPECT_FALSE(tip.contains("IllegalStateException")) << tip.toStdString();
        EXPECT_TRUE(HoverTip(list, 2, pagecol::kDeviceResult).contains("passed"));

        // beta crashes on slot 1's second start: the next write of any cell of
        // the row brings it into the tooltip.
        outcomes.OnPackageRounds(1, 0, 1,
                                 Rounds(2, {{1, outcome::kStart, outcome::Kind::JavaCrash,
                                             "java.lang.IllegalStateException: boom"}}));
        page.SetDeviceCell(1, pagecol::kDeviceProgress, "测试包:2第2次测试");
        tip = HoverTip(list, 1, pagecol::kDeviceResult);
        EXPECT_TRUE(tip.contains("java.lang.IllegalStateException: boom")) << tip.toStdString();
        EXPECT_TRUE(tip.contains("com.velmora.page.beta")) << tip.toStdString();

        // A double click and nothing before it.
        auto doubleClick = [&](int row) {
            const QRect cell = list->visualRect(list->model()->index(row, pagecol::kDeviceResult));
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
            return page.EvidenceDialog();
        };
        CEvidenceDlg* dlg = doubleClick(1);
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(dlg->Slot(), 1);
        const QString shown = ShownText(dlg);
        for (const char* part :
             {"第 1 轮 · 安装 · install-refusal", "第 2 轮 · 安装 · install-refusal",
              "Failure [INSTALL_FAILED_TEST_ONLY]", "签名 [b2e530accd00]", "pkg: /data/local/tmp/alpha.apk",
              "第 2 轮 · 启动 · java-crash", "java.lang.IllegalStateException: boom"})
            EXPECT_TRUE(shown.contains(QString::fromUtf8(part))) << part << "\n" << shown.toStdString();
        // The screenshot scaled into the list, whole after a click; the folder in the file manager.
        QLabel* thumb = nullptr;
        for (QLabel* l : dlg->findChildren<QLabel*>())
            if (!l->pixmap().isNull()) thumb = l;
        ASSERT_NE(thumb, nullptr);
        EXPECT_EQ(thumb->pixmap().height(), 220);
        QTest::mouseClick(thumb, Qt::LeftButton);
        auto* viewer = dlg->findChild<QDialog*>("screenshotViewer");
        ASSERT_NE(viewer, nullptr);
        QLabel* full = nullptr;
        for (QLabel* l : viewer->findChildren<QLabel*>())
            if (!l->pixmap().isNull()) full = l;
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(full->pixmap().size(), QSize(270, 585));
        const auto buttons = dlg->findChildren<QPushButton*>("openFolder");
        ASSERT_EQ(buttons.size(), 1u);  // beta kept nothing: no folder to open
        QTest::mouseClick(buttons.front(), Qt::LeftButton);
        EXPECT_EQ(opened, (std::vector<QString>{QString::fromStdString(folder.string())}));

        // One window follows the rows double-clicked: a passed phone, one with no run.
        EXPECT_EQ(doubleClick(2), dlg);
        EXPECT_TRUE(ShownText(dlg).contains(QStringLiteral("没有失败"))) << ShownText(dlg).toStdString();
        EXPECT_TRUE(dlg->findChildren<QPushButton*>("openFolder").isEmpty());
        doubleClick(0);
        EXPECT_TRUE(ShownText(dlg).contains(QStringLiteral("还没有结果"))) << ShownText(dlg).toStdString();
        QToolTip::hideText();
    }
    CEvidenceDlg::SetOpenFolderHook(nullptr);
    plat::OverrideProgramDir("");
    SetSettingsFilePath("");
}

// At 1024 x 700 a cell too narrow for its text shows it cut with "…" and the
// pointer brings it up whole; the result cell keeps the page's own tooltip.
TEST(AdaptPageView, CellsTooNarrowForTheirTextShowItWholeUnderThePointer) {
    MarkOwnProcesses();
    testsupport::TempDir dir("velmora-page-cut");
    StageProgram(dir / "prog", (dir / "apks").string(), "127.0.0.1:9");
    {
        CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
        page.resize(1024, 700);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        CTestListCtrl* list = page.DeviceList();
        page.InsertDeviceRow(0, "1");
        COutcomeModel& outcomes = page.Core().Outcomes();
        outcomes.SetPlan({{"alpha.apk", "com.velmora.page.alpha", "1.0"}}, 1);
        outcomes.OnPackageRounds(0, 0, 0, Rounds(1, {}));
        struct Case {
            int column;
            const char* text;
            const char* tip;  // "": none; a part of the page's tooltip otherwise
        };
        const Case cases[] = {
            {7, "Ravlin安装执行中", "Ravlin安装执行中"},  // 安装
            {pagecol::kDeviceLine, "已连接", ""},
            {pagecol::kDeviceResult, "测试失败4/4测试失败4/4", "双击查看证据"},
        };
        for (const Case& c : cases) page.SetDeviceCell(0, c.column, c.text);
        for (const Case& c : cases) {
            const QString tip = HoverTip(list, 0, c.column);
            if (*c.tip == 0) {
                EXPECT_TRUE(tip.isEmpty()) << c.column << ": " << tip.toStdString();
            } else {
                EXPECT_TRUE(tip.contains(QString::fromUtf8(c.tip))) << c.column << ": " << tip.toStdString();
            }
        }
        EXPECT_TRUE(list->IsCellElided(0, 7));
        EXPECT_EQ(list->columnWidth(7), (1024 - 185) / 10) << "the layout's width stays";
        QToolTip::hideText();
    }
    plat::OverrideProgramDir("");
    SetSettingsFilePath("");
}

// The folder a file dialog opened by open() shows, the dialog closed at once.
QString DialogFolder(const std::function<void()>& open) {
    QString seen;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr && ++ticks < 1000) return;
        if (auto* files = qobject_cast<QFileDialog*>(dialog)) seen = files->directory().absolutePath();
        if (dialog != nullptr) dialog->reject();
        poll.stop();
    });
    poll.start(10);
    open();
    return seen;
}

TEST(AdaptPageView, ChooseOpensInTheApkFolderOrTheNearestOneThatExists) {
    MarkOwnProcesses();
    testsupport::TempDir dir("velmora-page-choose");
    StageProgram(dir / "prog", (dir / "apks").string(), "127.0.0.1:9");
    fs::create_directories(dir / "apks");
    const QString apks = QString::fromStdString((dir / "apks").string());
    {
        CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        struct Case {
            QString folder;
            QString opens;
        };
        const Case cases[] = {
            {apks, apks},
            {apks + "/gone/deeper", apks},
            {QString(), QString::fromStdString((dir / "prog").string())},  // the program folder
        };
        for (const Case& c : cases) {
            page.SetFolderText(c.folder.toStdString());
            EXPECT_EQ(DialogFolder([&] { page.OnChoose(); }), c.opens) << c.folder.toStdString();
        }
        EXPECT_EQ(page.FolderText(), "") << "a cancelled dialog changes nothing";
    }
    plat::OverrideProgramDir("");
    SetSettingsFilePath("");
}

class AdaptPageRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        MarkOwnProcesses();
        std::vector<testsupport::PhoneSpec> phones(3);
        phones[0].Brand("HUAWEI").Model("P30").Release("9");
        phones[1].Brand("Xiaomi").Model("Redmi Note 8").Release("10");
        phones[2].Brand("vivo").Model("X9").Release("7.1.2");
        for (auto& p : phones) p.InstallMs(200);
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
    }
    static void TearDownTestSuite() {
        delete s_service;
        s_service = nullptr;
        delete s_farm;
        s_farm = nullptr;
        plat::OverrideProgramDir("");
        SetSettingsFilePath("");
    }
    void SetUp() override {
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        m_prog = s_farm->Dir() / "velmora prog";
        StageProgram(m_prog, (m_prog / "apks").string(), s_service->HostPort());
        ASSERT_TRUE(testsupport::WriteRavlinApk(m_prog.string()));
        WriteApks(m_prog / "apks", {"first game.apk", "second.apk"});
        ::m_httpReq.SetServiceHost(s_service->HostPort());
        SetLoginUser(s_service->User(), s_service->Password());
        ASSERT_EQ(::m_httpReq.LoginRequest(), 0);
        ui::SetMessageBoxHook(
            [this](const QString& text, const QString&) { m_messages.push_back(text.toStdString()); });
    }
    void TearDown() override { ui::SetMessageBoxHook(nullptr); }

    // Login start-up: devices, companion phase, scan; then both APKs ticked.
    void StartUp(CVelmoraDlg& page, int phones = 3) {
        page.Core().OnPrintLoginSucessMsg();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return page.Core().InitState() == 0 && page.DeviceList()->GetItemCount() == phones &&
                       !page.Core().ScanRunning() && page.ApkTree()->topLevelItemCount() == 2 &&
                       page.Core().AliveSlotThreads() == 0;
            },
            120s))
            << page.Core().InitState() << " " << page.DeviceList()->GetItemCount();
        EXPECT_EQ(Column(page.DeviceList(), 4),
                  (std::vector<std::string>(static_cast<std::size_t>(phones), "已连接")));
        ASSERT_TRUE(page.TickApk("first game.apk"));
        ASSERT_TRUE(page.TickApk("second.apk"));
    }

    static testsupport::PhoneFarm* s_farm;
    static testsupport::ServiceFixture* s_service;
    fs::path m_prog;
    std::vector<std::string> m_messages;
};

testsupport::PhoneFarm* AdaptPageRun::s_farm = nullptr;
testsupport::ServiceFixture* AdaptPageRun::s_service = nullptr;

TEST_F(AdaptPageRun, ARunOnThreePhonesShowsItsProgressAndReachesTheService) {
    CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
    page.show();
    StartUp(page);
    const std::size_t storedBefore = s_service->Results("app_params").size();

    page.OnStart();
    ASSERT_TRUE(WaitUntil([&] { return page.Core().TestState() == 0; }, 60s))
        << testing::PrintToString(m_messages);
    EXPECT_EQ(Column(page.TaskList(), 1), (std::vector<std::string>{"first game.apk", "second.apk"}));
    // Progress shows in both lists while it runs.
    ASSERT_TRUE(WaitUntil([&] { return ColumnFilled(page.DeviceList(), 6); }, 60s));
    ASSERT_TRUE(
        WaitUntil([&] { return page.Core().TestState() == -1 && page.Core().AliveSlotThreads() == 0; }, 300s))
        << page.Core().TestState();
    for (const auto& result : Column(page.DeviceList(), 10)) EXPECT_FALSE(result.empty());
    for (const auto& state : Column(page.TaskList(), 2)) EXPECT_EQ(state, "执行完毕");
    EXPECT_TRUE(WaitUntil([&] { return s_service->Results("app_params").size() >= storedBefore + 6; }, 30s))
        << s_service->Results("app_params").size();
    EXPECT_EQ(SlotTools(3), 0);
}

TEST_F(AdaptPageRun, StopLeavesNoToolAndClosingDuringARunIsQuick) {
    auto page = std::make_unique<CVelmoraDlg>(nullptr, CVelmoraDlg::Options{DefaultSlotWorkers(), false});
    page->show();
    StartUp(*page);
    page->OnStart();
    ASSERT_TRUE(WaitUntil([&] { return page->Core().TestState() == 0; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return ColumnFilled(page->DeviceList(), 7); }, 120s));

    page->OnStop();
    ASSERT_TRUE(WaitUntil([&] { return page->Core().AliveSlotThreads() == 0; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return SlotTools(3) == 0; }, 3s)) << SlotTools(3);
    for (const auto& state : Column(page->TaskList(), 2)) EXPECT_EQ(state, "已停止");

    // Start works again; closing the page in that run ends it within 5 s.
    page->OnStart();
    ASSERT_TRUE(WaitUntil(
        [&] { return page->Core().TestState() == 0 && page->Core().AliveSlotThreads() == 3; }, 60s));
    page->Core().SaveSetting();
    const auto t0 = std::chrono::steady_clock::now();
    page.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(SlotTools(3), 0);
    EXPECT_EQ(ReadSetting("testTimes"), "2");
}

// Its own farm: the phone it pulls never comes back.
class AdaptPagePulled : public AdaptPageRun {};

// A pulled phone is not silent: its adb calls fail at once, so its row shows
// the failed step of each later round instead of waiting to be taken as lost.
TEST_F(AdaptPagePulled, APhonePulledMidRunShowsItsFailedStepsWhileTheOthersFinish) {
    CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
    page.show();
    StartUp(page);
    page.OnStart();
    ASSERT_TRUE(WaitUntil([&] { return page.Core().TestState() == 0; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return ColumnFilled(page.DeviceList(), 7); }, 120s));

    ASSERT_TRUE(s_farm->Unplug(1));  // the Redmi Note 8
    ASSERT_TRUE(s_farm->WaitForState(s_farm->Serial(1), "", 20000));
    ASSERT_TRUE(
        WaitUntil([&] { return page.Core().TestState() == -1 && page.Core().AliveSlotThreads() == 0; }, 300s))
        << page.Core().TestState();
    const auto models = Column(page.DeviceList(), 2);
    ASSERT_EQ(models.size(), 3u);
    for (int row = 0; row < 3; ++row) {
        const bool pulled = models[static_cast<std::size_t>(row)] == "Redmi Note 8";
        std::vector<std::string> steps;
        for (int c = 7; c <= 10; ++c) steps.push_back(page.DeviceList()->GetItemText(row, c).toStdString());
        // The pulled phone's rounds failed for the phone's sake, not the app's.
        const std::vector<std::string> expected =
            pulled ? std::vector<std::string>{"安装失败", "", "", "测试异常"}
                   : std::vector<std::string>{"安装成功", "运行成功", "卸载成功", "测试成功"};
        EXPECT_EQ(steps, expected) << models[static_cast<std::size_t>(row)];
    }
    EXPECT_EQ(SlotTools(3), 0);
}

// Four phones: one clean, one refusing the installs, one whose app crashes,
// one pulled mid-run.
class AdaptPageFaults : public AdaptPageRun {
  protected:
    static void SetUpTestSuite() {
        MarkOwnProcesses();
        std::vector<testsupport::PhoneSpec> phones(4);
        phones[0].Brand("OPPO").Model("Reno5").Release("11");
        phones[1].Brand("HUAWEI").Model("P30").Release("6.0").InstallFailure(
            "INSTALL_FAILED_NO_MATCHING_ABIS");
        phones[2].Brand("vivo").Model("X9").Release("7.1.2").CrashAfterSec(3);
        phones[3].Brand("Xiaomi").Model("Redmi Note 8").Release("10");
        for (auto& p : phones) p.InstallMs(200);
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(4));
        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
    }
    void SetUp() override {
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(4));
        m_prog = s_farm->Dir() / "velmora prog";
        StageProgram(m_prog, (m_prog / "apks").string(), s_service->HostPort());
        ASSERT_TRUE(testsupport::WriteRavlinApk(m_prog.string()));
        WriteApks(m_prog / "apks", {"first game.apk", "second.apk"});
        ::m_httpReq.SetServiceHost(s_service->HostPort());
        SetLoginUser(s_service->User(), s_service->Password());
        ASSERT_EQ(::m_httpReq.LoginRequest(), 0);
        ui::SetMessageBoxHook(
            [this](const QString& text, const QString&) { m_messages.push_back(text.toStdString()); });
    }
};

// At the end each row says what happened on that phone over every package and
// round, its tooltip says why, and a refresh of the list keeps it.
TEST_F(AdaptPageFaults, TheEndRowsTellEachPhonesVerdictAndSurviveARefresh) {
    CVelmoraDlg page(nullptr, {DefaultSlotWorkers(), false});
    page.show();
    StartUp(page, 4);
    page.OnStart();
    ASSERT_TRUE(WaitUntil([&] { return page.Core().TestState() == 0; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return ColumnFilled(page.DeviceList(), 7); }, 120s));
    ASSERT_TRUE(s_farm->Unplug(3));  // the Redmi Note 8
    ASSERT_TRUE(
        WaitUntil([&] { return page.Core().TestState() == -1 && page.Core().AliveSlotThreads() == 0; }, 300s))
        << page.Core().TestState();

    const std::map<std::string, std::string> expected = {
        {"Reno5", "测试成功"},
        {"P30", "测试失败4/4"},
        {"X9", "测试失败4/4"},
        {"Redmi Note 8", "测试异常"},
    };
    auto results = [&page] {
        std::map<std::string, std::string> byModel;
        const auto models = Column(page.DeviceList(), 2), cells = Column(page.DeviceList(), 10);
        for (std::size_t r = 0; r < models.size(); ++r) byModel[models[r]] = cells[r];
        return byModel;
    };
    auto rounds = [&page] {
        std::string all;
        for (int s = 0; s < page.DeviceList()->GetItemCount(); ++s)
            all += page.Core().Outcomes().PhoneTooltip(s) + "\n";
        return all;
    };
    EXPECT_EQ(results(), expected) << rounds();
    const auto models = Column(page.DeviceList(), 2);
    const int p30 = static_cast<int>(std::find(models.begin(), models.end(), "P30") - models.begin());
    const int x9 = static_cast<int>(std::find(models.begin(), models.end(), "X9") - models.begin());
    const QString refusal = HoverTip(page.DeviceList(), p30, 10);
    EXPECT_TRUE(refusal.contains("Failure [INSTALL_FAILED_NO_MATCHING_ABIS]")) << refusal.toStdString();
    EXPECT_FALSE(refusal.contains("Performing Push Install")) << refusal.toStdString();
    const int redmi =
        static_cast<int>(std::find(models.begin(), models.end(), "Redmi Note 8") - models.begin());
    EXPECT_EQ(page.DeviceList()->GetItemText(redmi, 4).toStdString(), "已断开");
    const QString crash = HoverTip(page.DeviceList(), x9, 10);
    EXPECT_TRUE(crash.contains("java.lang.IllegalStateException")) << crash.toStdString();

    // 刷新 finds three phones: the three keep their results, the pulled one is gone.
    page.OnRefresh();
    ASSERT_TRUE(WaitUntil(
        [&] { return page.DeviceList()->GetItemCount() == 3 && !page.Core().DeviceCheckRunning(); }, 60s));
    std::map<std::string, std::string> kept = expected;
    kept.erase("Redmi Note 8");
    EXPECT_EQ(results(), kept);
    EXPECT_EQ(SlotTools(4), 0);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
