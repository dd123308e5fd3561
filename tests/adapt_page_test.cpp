// The adaptation page's widget: its rectangles for two sizes, what the page's
// logic shows landing in the right cells and tree items, and whole runs on
// three simulated phones against the reference service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>

#include "adaptation/evidence.h"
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
        // A failed row's result names its signature and evidence folder; a passed one nothing.
        TheEvidenceBoard().Set(
            1, {"a1b2c3", "round 1 start: java-crash java.lang.IllegalStateException [a1b2c3]",
                "/tmp/evidence/x"});
        page.SetDeviceCell(1, 10, "测试失败");
        page.SetDeviceCell(0, 10, "测试成功");
        EXPECT_NE(page.DeviceList()->item(1, 10)->toolTip().indexOf("IllegalStateException [a1b2c3]"), -1);
        EXPECT_NE(page.DeviceList()->item(1, 10)->toolTip().indexOf("/tmp/evidence/x"), -1);
        EXPECT_TRUE(page.DeviceList()->item(0, 10)->toolTip().isEmpty());
        TheEvidenceBoard().Clear();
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
    void StartUp(CVelmoraDlg& page) {
        page.Core().OnPrintLoginSucessMsg();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return page.Core().InitState() == 0 && page.DeviceList()->GetItemCount() == 3 &&
                       !page.Core().ScanRunning() && page.ApkTree()->topLevelItemCount() == 2 &&
                       page.Core().AliveSlotThreads() == 0;
            },
            120s))
            << page.Core().InitState() << " " << page.DeviceList()->GetItemCount();
        EXPECT_EQ(Column(page.DeviceList(), 4), (std::vector<std::string>(3, "已连接")));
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
        const std::vector<std::string> expected =
            pulled ? std::vector<std::string>{"安装失败", "", "", "测试成功"}
                   : std::vector<std::string>{"安装成功", "运行成功", "卸载成功", "测试成功"};
        EXPECT_EQ(steps, expected) << models[static_cast<std::size_t>(row)];
    }
    EXPECT_EQ(SlotTools(3), 0);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
