#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "bridge/companion_app.h"
#include "bridge/device_answers.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "support/files.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"

using testsupport::ReadFile;

namespace {

// Recorded listings: Android 8+ toybox ps (CR LF from a pty) and Android 6 toolbox ps.
constexpr const char* kPsToybox =
    "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME                       \r\n"
    "root             1     0   65504   2300 SyS_epoll_wait      0 S init\r\n"
    "system        1022   590 4318164 169740 SyS_epoll_wait      0 S system_server\r\n"
    "u0_a123       4567   590 3910236 101232 SyS_epoll_wait      0 S com.example.game\r\n"
    "u0_a88        5120   590 3810452  88712 SyS_epoll_wait      0 S com.quorvel.qa.ravlin\r\n"
    "shell         6001  5990 1028700  40300 futex_wait_queue_me 0 S com.android.commands.monkey\r\n"
    "shell         6210  6200   10788   2988 0                   0 R ps";
constexpr const char* kPsToolbox =
    "USER     PID   PPID  VSZ    RSS   WCHAN    PC         NAME\n"
    "root      1     0     2216   1000  ffffffff 00000000 S /init\n"
    "u0_a57    2412  188   1532312 48016 ffffffff 00000000 S com.example.game\n";

}  // namespace

// ---------------------------------------------------------------- answers of the phone

TEST(GetProcessPid, ReadsThePidColumnOfTheFirstMatchingLine) {
    struct Case {
        const char* listing;
        const char* name;
        int pid;
    };
    const Case cases[] = {
        {kPsToybox, "com.example.game", 4567},
        {kPsToybox, "com.quorvel.qa.ravlin", 5120},
        {kPsToybox, "com.android.commands.monkey", 6001},  // CR LF line ends
        {kPsToybox, "system", 1022},                       // found after the user column
        {kPsToolbox, "com.example.game", 2412},
        {kPsToybox, "com.absent", -1},
        {"", "com.example.game", -1},
        // A name at the very start of a line is not taken; a later line is.
        {"com.example.game 77 1\nu0_a1 88 1 com.example.game", "com.example.game", 88},
        {"com.example.game 77 1", "com.example.game", -1},
        {"u0_a1 4567 1 0 0 0 0 S com.example.game", "com.example.game", 4567},  // no final newline
        {"u0_a1 PID 1 com.example.game\n", "com.example.game", -1},             // not a number
        {"u0_a1\n", "a1", -1},                                                  // no second column
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge::ParseProcessPid(c.listing, c.name), c.pid) << c.name << " in\n" << c.listing;
    }
}

TEST(DeviceAnswers, SuccessErrorAndTheCut) {
    EXPECT_TRUE(bridge::IsSuccessAnswer("Performing Push Install\r\nSuccess\r\n"));
    EXPECT_FALSE(bridge::IsSuccessAnswer("Failure [INSTALL_FAILED_INVALID_APK]"));
    EXPECT_FALSE(bridge::IsSuccessAnswer(""));
    EXPECT_TRUE(bridge::IsErrorAnswer("Error: Activity class {a/b} does not exist."));
    EXPECT_TRUE(bridge::IsErrorAnswer("error: device offline"));
    EXPECT_FALSE(bridge::IsErrorAnswer("Starting: Intent { cmp=a/b }"));

    EXPECT_EQ(bridge::CutAnswer(std::string(1023, 'x')).size(), 1023u);
    EXPECT_EQ(bridge::CutAnswer(std::string(5000, 'x')), std::string(1023, 'x'));
    // A three-byte character across the limit is dropped whole.
    std::string text = std::string(1021, 'x') + "\xE5\xAE\x89" + "tail";
    EXPECT_EQ(bridge::CutAnswer(text), std::string(1021, 'x'));
}

TEST(ParseBadging, ADebugBuildKeepsItsLaunchableActivity) {
    // aapt's output for an APK with android:debuggable, LF and CR LF line ends.
    const std::string lf =
        "package: name='com.ex.debug' versionCode='4' versionName='1.2'\n"
        "sdkVersion:'21'\ntargetSdkVersion:'29'\napplication: label='' icon=''\n"
        "application-debuggable\n"
        "launchable-activity: name='com.ex.debug.Main'  label='' icon=''\nmain\ndensities: '160'\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {lf, crlf}) {
        APP_STRUCT info = NewApp();
        ASSERT_EQ(ParseBadging(text, info), 0);
        EXPECT_STREQ(info.packageName, "com.ex.debug");
        EXPECT_STREQ(info.launchableActivity, "com.ex.debug.Main");
    }
    // The marker inside a line (a label's text) is no activity.
    APP_STRUCT info = NewApp();
    ASSERT_EQ(ParseBadging("package: name='a' versionCode='1' versionName='2'\n"
                           "application: label='x launchable-activity: name=' icon='y'\n",
                           info),
              0);
    EXPECT_STREQ(info.launchableActivity, "");
}

// ---------------------------------------------------------------- against simulated phones

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSamplePackage = "com.velmora.sample";
constexpr const char* kSampleActivity = "com.velmora.sample.MainActivity";

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Whether text holds a line of logcat's thread format: "I(  600:  621) message".
bool HasThreadLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        char prio = 0, close = 0;
        int pid = 0, tid = 0;
        if (std::sscanf(line.c_str(), "%c(%d:%d%c", &prio, &pid, &tid, &close) == 4 && close == ')' &&
            std::string_view("VDIWEF").find(prio) != std::string_view::npos)
            return true;
    }
    return false;
}

// Runs the bodies at once, one thread each (each on its own slot, as the workers do).
void RunTogether(const std::vector<std::function<void()>>& bodies) {
    std::vector<std::thread> threads;
    for (const auto& body : bodies) threads.emplace_back(body);
    for (auto& t : threads) t.join();
}

// Nominal milliseconds a call took.
template <typename F>
std::int64_t Timed(F&& f) {
    const std::int64_t start = plat::NowNominalMs();
    f();
    return plat::NowNominalMs() - start;
}

// Slots of the farm; each phone's position is its slot.
enum Slot : int {
    kNormal = 0,
    kInstallFails = 1,
    kMissingActivity = 2,
    kCrashes = 3,
    kLogs = 4,
    kLongInfo = 5,
    kEmptyInfo = 6,
    kSafety = 7,
    kMarshmallow = 8,   // Android 6: no adb features, a pty shell, toolbox ps
    kNougat = 9,        // Android 7.1: shell_v2 and cmd, still toolbox ps
    kSlowMonkey = 10,   // monkey's 5,000 events take 100 s
    kSlowAnswers = 11,  // every shell answer 1.5 s late, after the old read of the start answer
    kSlotCount = 12,
};

std::vector<testsupport::PhoneSpec> FarmPhones() {
    std::vector<testsupport::PhoneSpec> phones(kSlotCount);
    // The simulator's own monkey pace (30 s for 5000 events): some steps here
    // are timed against a monkey still running.
    for (auto& p : phones) p.monkeyEventMs = 6;
    phones[kInstallFails].installFailure = "INSTALL_FAILED_INSUFFICIENT_STORAGE";
    phones[kMissingActivity].missingActivity = true;
    phones[kCrashes].crashAfterSec = 5;
    phones[kLongInfo].deviceInfo = "86912345678901234567\n";
    phones[kEmptyInfo].deviceInfo = "";
    phones[kMarshmallow].release = "6.0.1";
    phones[kNougat].release = "7.1.2";
    phones[kSlowMonkey].monkeyEventMs = 20;
    phones[kSlowAnswers].delayMs = 1500;
    for (auto& p : phones) p.installMs = 300;
    return phones;
}

// One phone farm and one program folder for the whole file: the adb server,
// phonesim and the slot copies live across the tests. The name functions see
// only processes of this test program (they inherit its mark).
class DeviceOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const std::string mark = std::to_string(getpid());
        setenv("VELMORA_OPS_TEST_OWNER", mark.c_str(), 1);
        plat::SetProcessFilter(
            [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_OPS_TEST_OWNER", mark); });
        SetDebugLogEcho(nullptr);

        s_farm = new testsupport::PhoneFarm(FarmPhones());
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(kSlotCount));

        s_prog = new fs::path(s_farm->Dir() / "velmora prog");  // a blank in every path
        ASSERT_TRUE(StageAdbFile(s_prog->string()));
        fs::create_directories(*s_prog / "appfile");
        ASSERT_TRUE(testsupport::WriteRavlinApk(s_prog->string()));
        plat::OverrideProgramDir(s_prog->string());
        AdbCommand().PrepareAdbCopies(kSlotCount);

        apkgen::ApkSpec sample;
        sample.packageName = kSamplePackage;
        sample.launchableActivity = kSampleActivity;
        ASSERT_TRUE(apkgen::WriteApk(SampleApk(), sample));
    }

    static void TearDownTestSuite() {
        delete s_farm;
        s_farm = nullptr;
        plat::OverrideProgramDir("");
        delete s_prog;
        s_prog = nullptr;
    }

    static std::string SampleApk() { return (*s_prog / "appfile" / "sample game.apk").string(); }
    static std::u16string SampleApkWide() { return AnsiToWide(SampleApk()); }
    static fs::path Prog(const std::string& relative) { return *s_prog / relative; }

    // The slot's bridge object as a worker sets it up, with the sample APK as the package under test.
    static std::unique_ptr<AdbCommand> ForSlot(int slot) {
        auto adb = std::make_unique<AdbCommand>();
        SetField(adb->device.deviceId, s_farm->Serial(static_cast<size_t>(slot)));
        adb->deviceNo = slot + 1;
        adb->installWaitSeconds = 6;
        SetField(adb->apkInfo.apkName, "sample game.apk");
        SetField(adb->apkInfo.packageName, kSamplePackage);
        SetField(adb->apkInfo.launchableActivity, kSampleActivity);
        return adb;
    }

    static void RoundOnAPhone();
    static void RoundOnAnUnreachablePhone();
    static void RoundWithALongMonkey();

    static bool PhoneHas(int slot, const std::string& phonePath) {
        return fs::exists(s_farm->PhoneFile(static_cast<size_t>(slot), phonePath));
    }

    static testsupport::PhoneFarm* s_farm;
    static fs::path* s_prog;
};

testsupport::PhoneFarm* DeviceOps::s_farm = nullptr;
fs::path* DeviceOps::s_prog = nullptr;

}  // namespace

TEST_F(DeviceOps, TheProgramFoldersRavlinApkIsTheCompanionPackage) {
    AdbCommand adb;
    APP_STRUCT info = NewApp();
    ASSERT_EQ(adb.GetApkInfo2(AnsiToWide(Prog("ravlin.apk").string()), info, 0), 0);
    EXPECT_STREQ(info.packageName, bridge::kRavlinPackage);
    EXPECT_STREQ(info.launchableActivity, bridge::kRavlinActivity);
    std::vector<std::string> parts;
    SplitString(info.versionName, ".", parts);
    ASSERT_EQ(parts.size(), 4u) << info.versionName;
    for (const auto& p : parts) EXPECT_EQ(p.find_first_not_of("0123456789"), std::string::npos) << p;
}

TEST_F(DeviceOps, BothInspectionsFindTheActivityOfADebugBuild) {
    apkgen::ApkSpec desc;
    desc.packageName = "com.velmora.debug";
    desc.launchableActivity = "com.velmora.debug.Main";
    desc.debuggable = true;
    const std::string apk = Prog("appfile/debug build.apk").string();
    ASSERT_TRUE(apkgen::WriteApk(apk, desc));
    AdbCommand adb;
    APP_STRUCT piped = NewApp();
    APP_STRUCT scripted = NewApp();
    ASSERT_EQ(adb.GetApkInfo(AnsiToWide(apk), piped), 0);
    ASSERT_EQ(adb.GetApkInfo2(AnsiToWide(apk), scripted, 1), 0);
    for (const APP_STRUCT* info : {&piped, &scripted}) {
        EXPECT_STREQ(info->packageName, "com.velmora.debug");
        EXPECT_STREQ(info->launchableActivity, "com.velmora.debug.Main");
    }
}

TEST_F(DeviceOps, InstallAndUninstallAnswerSuccessOrKeepTheFailure) {
    struct Case {
        int slot;
        int install;
        const char* installText;
        int uninstall;
    };
    // Android 7 and later stream the APK, and adb reports a failure on
    // standard error; Android 6 gets it pushed and answers through pm on a pty.
    const Case cases[] = {
        {kNormal, 0, "Success", 0},
        {kInstallFails, -1, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", -1},
        {kNougat, 0, "Success", 0},
        {kMarshmallow, 0, "Success", 0},
    };
    std::vector<std::function<void()>> bodies;
    for (const Case& c : cases) {
        bodies.push_back([c] {
            auto adb = ForSlot(c.slot);
            std::string out;
            // Not installed yet: the uninstall's answer holds no "Success".
            EXPECT_EQ(adb->InstallApk(u"", out), -1) << c.slot;
            EXPECT_NE(out.find("Failure"), std::string::npos) << out;

            std::int64_t took = Timed([&] { EXPECT_EQ(adb->InstallApk(SampleApkWide(), out), c.install); });
            EXPECT_GE(took, 6000);
            EXPECT_NE(out.find(c.installText), std::string::npos) << out;
            // The answer stays in the step's result file for the caller's result log.
            EXPECT_EQ(ReadFile(Prog("run/" + std::to_string(c.slot + 1) + ".txt")).find(c.installText) !=
                          std::string::npos,
                      true);

            took = Timed([&] { EXPECT_EQ(adb->InstallApk(u"", out), c.uninstall); });
            EXPECT_GE(took, 20000);
        });
    }
    // The companion app through its own files, on a third phone at the same time.
    bodies.push_back([] {
        auto adb = ForSlot(kLongInfo);
        std::string out;
        EXPECT_EQ(adb->InstallRavlin(u"", bridge::kRavlinPackage, out, kLongInfo), 0) << out;
        EXPECT_EQ(adb->InstallRavlin(AnsiToWide(Prog("ravlin.apk").string()), bridge::kRavlinPackage, out,
                                     kLongInfo),
                  0)
            << out;
        EXPECT_NE(ReadFile(Prog("run/ravlin_" + std::to_string(+kLongInfo) + ".txt")).find("Success"),
                  std::string::npos);
    });
    RunTogether(bodies);
}

TEST_F(DeviceOps, StartIsCheckedByItsAnswerAndByPsFourteenSecondsLater) {
    struct Case {
        int slot;
        int result;
        std::int64_t minMs, maxMs;  // nominal time of the start
        const char* answer;
    };
    // ps must list the app on Android 10 (where plain ps shows only the
    // shell), on Android 7 and 6 (where "ps -A" shows nothing) alike.
    const Case cases[] = {
        {kNormal, 0, 20600, 40000, "Starting: Intent"},
        {kNougat, 0, 20600, 40000, "Starting: Intent"},
        {kMarshmallow, 0, 20600, 40000, "Starting: Intent"},
        // Refused by its answer after 5.3 s, without the ps check.
        {kMissingActivity, -1, 5300, 14000, "Error: Activity class"},
        // Started, then gone when ps looks.
        {kCrashes, -1, 20600, 40000, "Starting: Intent"},
    };
    std::vector<std::function<void()>> bodies;
    for (const Case& c : cases) {
        bodies.push_back([c] {
            auto adb = ForSlot(c.slot);
            std::string out;
            ASSERT_EQ(adb->InstallApk(SampleApkWide(), out), 0) << out;
            const std::int64_t took = Timed([&] { EXPECT_EQ(adb->StartApp2(out), c.result) << c.slot; });
            EXPECT_GE(took, c.minMs) << c.slot;
            EXPECT_LT(took, c.maxMs) << c.slot;
            EXPECT_NE(out.find(c.answer), std::string::npos) << out;
            adb->ForceStop(c.slot, kSamplePackage);
        });
    }
    RunTogether(bodies);
}

TEST_F(DeviceOps, CompanionAppStartsPullsAndStops) {
    struct Case {
        int slot;
        int pull;
        std::string imei;
    };
    const Case cases[] = {
        {kNormal, 0, "860000001000000"},
        {kLongInfo, 0, "869123456789012"},  // the first 15 of 20 characters
        {kEmptyInfo, -1, ""},
        {kMarshmallow, 0, "860000001000008"},
    };
    std::vector<std::function<void()>> bodies;
    for (const Case& c : cases) {
        bodies.push_back([c] {
            auto adb = ForSlot(c.slot);
            ASSERT_EQ(adb->StartRavlin(c.slot), 0);
            EXPECT_GT(adb->ravlinPid, 0);
            std::string imei;
            EXPECT_EQ(adb->PullDeviceInfo(c.slot, imei), c.pull);
            EXPECT_EQ(imei, c.imei);
            adb->ForceStop(c.slot, bridge::kRavlinPackage);
            EXPECT_EQ(adb->CheckProcessExists(bridge::kRavlinPackage), 0);
        });
    }
    RunTogether(bodies);
}

void DeviceOps::RoundOnAPhone() {
    auto adb = ForSlot(kNormal);
    std::string out;
    ASSERT_EQ(adb->InstallApk(SampleApkWide(), out), 0) << out;

    ASSERT_EQ(adb->StartRavlinWithData(1, out), 0) << out;
    EXPECT_NE(out.find("dat=com.velmora.sample#2"), std::string::npos) << out;
    EXPECT_GT(adb->ravlinPid, 0);
    EXPECT_TRUE(PhoneHas(kNormal, "/mnt/sdcard/ravlin/log/com.velmora.sample_2.csv"));

    ASSERT_EQ(adb->StartMonkey("GUID-1", 1), 0);
    EXPECT_GT(adb->monkeyPid, 0);
    EXPECT_NE(adb->monkeyPid, adb->ravlinPid);
    // Monkey runs on, on the slot's monkey copy, writing its log.
    const std::string monkeyCopy = AdbCommand::MonkeyAdbName(kNormal);
    EXPECT_EQ(plat::CountProcessesByName(monkeyCopy), 1);
    EXPECT_NE(ReadFile(Prog("monkeylog/GUID-1_2.log")).find(":Monkey: seed=10 count=5000"),
              std::string::npos);

    // Monkey reads no option after the count, so its 5,000 events run
    // without the throttle (30 s on this phone) and it ends by itself while
    // the stop checks. The companion app is not the shell's to kill; the stop
    // still ends it.
    EXPECT_EQ(adb->StopMonkeyAndRavlin(), 0);
    const std::string log = ReadFile(Prog("monkeylog/GUID-1_2.log"));
    EXPECT_NE(log.find("Events injected: 5000"), std::string::npos);
    EXPECT_NE(log.find("// Monkey finished"), std::string::npos);
    EXPECT_EQ(adb->CheckProcessExists(bridge::kMonkeyProcess), 0);
    EXPECT_EQ(adb->CheckProcessExists(bridge::kRavlinPackage), 0);
    EXPECT_TRUE(WaitUntil([&] { return plat::CountProcessesByName(monkeyCopy) == 0; }));

    // The round's CSV comes to ravlinlog under the caller's name.
    EXPECT_EQ(adb->PullRavlinLog("GUID-1", 1, out), 0);
    EXPECT_NE(ReadFile(Prog("ravlinlog/GUID-1_2.csv")).find("time,package,round"), std::string::npos);
    // A round the app never logged: the answer is read all the same, and no file comes.
    EXPECT_EQ(adb->PullRavlinLog("GUID-1", 6, out), 0);
    EXPECT_FALSE(fs::exists(Prog("ravlinlog/GUID-1_7.csv")));
    EXPECT_EQ(adb->InstallApk(u"", out), 0) << out;
}

void DeviceOps::RoundWithALongMonkey() {
    auto adb = ForSlot(kSlowMonkey);
    std::string out;
    ASSERT_EQ(adb->InstallApk(SampleApkWide(), out), 0) << out;
    ASSERT_EQ(adb->StartMonkey("GUID-6", 0), 0);
    // Still running after five checks: the stop waits its full 25 s, then kills it by id.
    EXPECT_GE(Timed([&] { EXPECT_EQ(adb->StopMonkeyAndRavlin(), 0); }), 25000);
    EXPECT_EQ(adb->CheckProcessExists(bridge::kMonkeyProcess), 0);
    EXPECT_EQ(ReadFile(Prog("monkeylog/GUID-6_1.log")).find("// Monkey finished"), std::string::npos);
    EXPECT_TRUE(
        WaitUntil([&] { return plat::CountProcessesByName(AdbCommand::MonkeyAdbName(kSlowMonkey)) == 0; }));
    EXPECT_EQ(adb->InstallApk(u"", out), 0) << out;
}

void DeviceOps::RoundOnAnUnreachablePhone() {
    auto adb = ForSlot(kSafety);
    SetField(adb->device.deviceId, "127.0.0.1:1");  // no phone there
    adb->monkeyPid = 4321;
    adb->ravlinPid = 4322;
    std::string out;
    EXPECT_EQ(adb->StartRavlinWithData(0, out), -1);
    EXPECT_EQ(adb->ravlinPid, -1);
    EXPECT_EQ(adb->CheckProcessExists(bridge::kMonkeyProcess), -1);
    EXPECT_EQ(adb->StartRavlin(kSafety), -1);
    EXPECT_EQ(adb->PullDeviceInfo(kSafety, out), -1);
    // ps never answers: all five checks fail, so the stop waits 25 s.
    EXPECT_GE(Timed([&] { EXPECT_EQ(adb->StopMonkeyAndRavlin(), 0); }), 25000);
}

// A phone whose shell answers come 1.5 s late: the companion's start answer is
// awaited rather than read empty, and an error in it still counts; the step
// keeps its time.
TEST_F(DeviceOps, CompanionStartOnASlowPhoneWaitsForItsAnswer) {
    auto adb = ForSlot(kSlowAnswers);
    std::string out;
    std::int64_t took = Timed([&] { EXPECT_EQ(adb->StartRavlinWithData(0, out), 0) << out; });
    EXPECT_NE(out.find("Starting: Intent"), std::string::npos) << out;
    EXPECT_GT(adb->ravlinPid, 0);
    EXPECT_LT(took, 1300 + 9000 + 3000 + 2000 + 1500);  // the start, its checks and one late ps answer
    adb->ForceStop(kSlowAnswers, bridge::kRavlinPackage);
}

// A round's companion and monkey steps on one phone; beside it, the same steps
// on a phone adb cannot reach, and a monkey that outlasts the stop's checks.
TEST_F(DeviceOps, CompanionDataAndMonkeyRunOnAndTheStopWaitsThenKills) {
    RunTogether({RoundOnAPhone, RoundOnAnUnreachablePhone, RoundWithALongMonkey});
}

TEST_F(DeviceOps, NamesFromAnApkCannotAddCommandsOnThePcOrThePhone) {
    // Scripts run in adbfile: an injected touch would leave its mark there.
    const std::string pc = "$(touch pcmark1)`touch pcmark2`";
    auto adb = ForSlot(kSafety);
    SetField(adb->apkInfo.packageName, "com.x;mkdir /mnt/sdcard/p1;" + pc);
    SetField(adb->apkInfo.launchableActivity, "A'; mkdir /mnt/sdcard/p2; echo '");
    std::string out;
    RunTogether({
        [&] { EXPECT_EQ(adb->StartApp2(out), -1); },
        [&] {
            auto other = ForSlot(kLogs);
            SetField(other->apkInfo.packageName, "com.y && mkdir /mnt/sdcard/p3 " + pc);
            std::string text;
            EXPECT_EQ(other->InstallApk(u"", text), -1);
            other->ForceStop(kLogs, "z; mkdir /mnt/sdcard/p4");
            EXPECT_EQ(other->StartRavlinWithData(0, text), 0) << text;
        },
    });
    EXPECT_FALSE(fs::exists(Prog("adbfile/pcmark1")));
    EXPECT_FALSE(fs::exists(Prog("adbfile/pcmark2")));
    for (const char* dir : {"/mnt/sdcard/p1", "/mnt/sdcard/p2"}) EXPECT_FALSE(PhoneHas(kSafety, dir)) << dir;
    for (const char* dir : {"/mnt/sdcard/p3", "/mnt/sdcard/p4"}) EXPECT_FALSE(PhoneHas(kLogs, dir)) << dir;
    adb->ForceStop(kLogs, bridge::kRavlinPackage);
}

TEST_F(DeviceOps, StepLogIsDeletedWhenThePassedAndKeptWhenItFailed) {
    auto pass = ForSlot(kLogs);
    auto fail = ForSlot(kSafety);
    pass->SetTestIndex(kLogs + 1, 1, 1);
    fail->SetTestIndex(kSafety + 1, 1, 1);
    const fs::path passLog = Prog("logfile/5_1_1_2.txt");
    const fs::path failLog = Prog("logfile/8_1_1_2.txt");
    // An old file of the same step is started anew.
    std::ofstream(failLog) << "old capture\n";
    ASSERT_EQ(pass->StartLog(kLogs + 1, 1, 1, 2), 0);
    ASSERT_EQ(fail->StartLog(kSafety + 1, 1, 1, 2), 0);
    EXPECT_FALSE(fs::exists(Prog("adbfile/5_1_1.sh")));
    // Monkey of the passing slot runs beside the capture and outlives its stop.
    std::string out;
    ASSERT_EQ(pass->InstallApk(SampleApkWide(), out), 0);
    EXPECT_EQ(pass->StartMonkey("GUID-2", 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return HasThreadLine(ReadFile(failLog)); }));
    EXPECT_EQ(ReadFile(failLog).find("old capture"), std::string::npos);

    std::int64_t passTook = 0, failTook = 0;
    RunTogether({
        [&] { passTook = Timed([&] { EXPECT_EQ(pass->StopLog(kLogs, 0, 2), 0); }); },
        [&] { failTook = Timed([&] { EXPECT_EQ(fail->StopLog(kSafety, -1, 2), 0); }); },
    });
    EXPECT_FALSE(fs::exists(passLog));
    EXPECT_LT(passTook, 3500);  // gone about 2 s after the stop began
    EXPECT_TRUE(fs::exists(failLog));
    EXPECT_GE(failTook, 5500);
    EXPECT_TRUE(HasThreadLine(ReadFile(failLog)));
    EXPECT_EQ(plat::CountProcessesByName(AdbCommand::SlotAdbName(kLogs)), 0);
    EXPECT_EQ(plat::CountProcessesByName(AdbCommand::MonkeyAdbName(kLogs)), 1);

    // The companion app's install log stays after its stop.
    ASSERT_EQ(pass->StartRavlinInstallLog("INSTALL-GUID", kLogs), 0);
    EXPECT_EQ(pass->StopRavlinInstallLog(kLogs), 0);
    EXPECT_TRUE(fs::exists(Prog("logfile/INSTALL-GUID.log")));
    EXPECT_EQ(plat::CountProcessesByName(AdbCommand::SlotAdbName(kLogs)), 0);
    if (pass->monkeyPid > 0) pass->KillPid(pass->monkeyPid);
}

// A worker's stop ends every wait at once; the operation fails.
TEST_F(DeviceOps, AStopRequestEndsTheWaitsAtOnce) {
    auto adb = ForSlot(kSafety);
    std::stop_source stop;
    adb->SetStopToken(stop.get_token());
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(adb->InstallApk(u"", out), -1);  // would wait 20 s
    EXPECT_EQ(adb->StopMonkeyAndRavlin(), 0);
    EXPECT_EQ(adb->StartApp2(out), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
}

// A stopped slot leaves nothing it started running on the PC: not its
// capture, not monkey's copy, not a script still in its shell; another
// slot's tools and the server stay.
TEST_F(DeviceOps, EndToolsEndsWhatTheObjectStartedAndLeavesTheServer) {
    auto adb = ForSlot(kLongInfo);
    const int d = kLongInfo + 1;
    adb->SetTestIndex(d, 3, 1);
    std::string out;
    ASSERT_EQ(adb->InstallApk(SampleApkWide(), out), 0) << out;
    ASSERT_EQ(adb->StartLog(d, 3, 1, 2), 0);
    ASSERT_EQ(adb->StartMonkey("GUID-5", 0), 0);
    plat::DetachedRun script;
    ASSERT_EQ(adb->WriteAndStartBatch(Prog("run/check" + std::to_string(d) + ".sh").string(),
                                      "sleep 60; true", &script),
              AdbCommand::BatchStart::kStarted);
    const std::string monkeyCopy = AdbCommand::MonkeyAdbName(kLongInfo);
    ASSERT_TRUE(WaitUntil([&] { return AdbCommand::CountAdbCopy(kLongInfo) == 1; }));
    ASSERT_EQ(plat::CountProcessesByName(monkeyCopy), 1);
    auto other = ForSlot(kEmptyInfo);
    other->SetTestIndex(kEmptyInfo + 1, 3, 1);
    ASSERT_EQ(other->StartLog(kEmptyInfo + 1, 3, 1, 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return AdbCommand::CountAdbCopy(kEmptyInfo) == 1; }));

    EXPECT_TRUE(adb->EndTools());
    EXPECT_EQ(AdbCommand::CountAdbCopy(kLongInfo), 0);
    EXPECT_EQ(plat::CountProcessesByName(monkeyCopy), 0);
    EXPECT_TRUE(script.Ended());
    EXPECT_EQ(adb->Tools().Running(), 0);
    EXPECT_EQ(AdbCommand::CountAdbCopy(kEmptyInfo), 1);
    // An ended object starts nothing more.
    EXPECT_EQ(adb->WriteAndStartBatch(Prog("run/check" + std::to_string(d) + ".sh").string(), "true"),
              AdbCommand::BatchStart::kNotStarted);
    // The server still serves every phone, and monkey goes on on the phone.
    EXPECT_EQ(s_farm->Devices().size(), static_cast<size_t>(kSlotCount));
    auto again = ForSlot(kLongInfo);
    EXPECT_EQ(again->CheckProcessExists(bridge::kMonkeyProcess), 0);

    EXPECT_TRUE(other->EndTools());
    EXPECT_EQ(AdbCommand::CountAdbCopy(kEmptyInfo), 0);
    EXPECT_EQ(again->InstallApk(u"", out), 0) << out;
}

// When a slot's command had to start the adb server, the server carries the
// slot copy's name; ending that slot's copy must not end it for every phone.
TEST_F(DeviceOps, ServerStartedByASlotCopyOutlivesTheEndOfThatCopy) {
    // A command an earlier test left running would start a server of its own.
    ASSERT_TRUE(WaitUntil(
        [] {
            for (int s = 0; s < kSlotCount; ++s) {
                if (AdbCommand::CountAdbCopy(s) > 0 ||
                    plat::CountProcessesByName(AdbCommand::MonkeyAdbName(s)) > 0)
                    return false;
            }
            return true;
        },
        30s));
    s_farm->KillAdbServer();
    ASSERT_TRUE(WaitUntil([] { return plat::CountProcessesByName("adb") == 0; }));
    // The slot's own script starts it, so the server begins in the script's group.
    auto starter = ForSlot(1);
    plat::DetachedRun started;
    ASSERT_EQ(
        starter->WriteAndStartBatch(Prog("run/start_server_1.sh").string(), "adb1 start-server", &started),
        AdbCommand::BatchStart::kStarted);
    ASSERT_TRUE(started.WaitEnd(100000));
    ASSERT_EQ(started.ExitCode(), 0);
    ASSERT_TRUE(s_farm->WaitForDevices(kSlotCount));
    ASSERT_EQ(plat::CountProcessesByName("adb1"), 1);

    AdbCommand::KillAdbCopy(1);
    EXPECT_EQ(AdbCommand::CountAdbCopy(1), 0);
    EXPECT_EQ(plat::CountProcessesByName("adb1"), 1);
    EXPECT_TRUE(starter->EndTools());
    EXPECT_EQ(plat::CountProcessesByName("adb1"), 1);
    EXPECT_EQ(s_farm->Devices().size(), static_cast<size_t>(kSlotCount));

    // Nor does a pull wait for it and end it, nor the end of the slot's worker.
    auto adb = ForSlot(1);
    std::string out;
    EXPECT_LT(Timed([&] { EXPECT_EQ(adb->PullRavlinLog("GUID-3", 0, out), 0); }), 6000);
    adb->DeleteOneAdbFile(1);
    EXPECT_FALSE(fs::exists(Prog("adbfile/adb1")));
    EXPECT_EQ(plat::CountProcessesByName("adb1"), 1);
    EXPECT_EQ(s_farm->Devices().size(), static_cast<size_t>(kSlotCount));
    AdbCommand().PrepareAdbCopies(kSlotCount);

    // Back to a server under the installed name for the tests that count copies.
    s_farm->KillAdbServer();
    ASSERT_TRUE(WaitUntil([] { return plat::CountProcessesByName("adb1") == 0; }));
    const auto restart = s_farm->Adb({"start-server"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    ASSERT_TRUE(s_farm->WaitForDevices(kSlotCount));
}

// Last: the close ends the farm's adb server too.
TEST_F(DeviceOps, ZzDeleteOneAdbFileAndCloseAllAdbOnThreeSlots) {
    // A capture that is never stopped, on each of three slots, and a monkey
    // copy and an aapt_1 that run on.
    std::vector<std::unique_ptr<AdbCommand>> slots;
    for (int s = 0; s < 3; ++s) {
        slots.push_back(ForSlot(s));
        slots.back()->SetTestIndex(s + 1, 9, 9);
        ASSERT_EQ(slots.back()->StartLog(s + 1, 9, 9, 1), 0);
    }
    const fs::path sleeper = Prog("adbfile/aapt_1");
    fs::copy_file("/bin/sleep", Prog("adbfile/adb2_2"), fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
    EXPECT_GT(plat::StartDetached({Prog("adbfile/adb2_2").string(), "60"}), 0);
    EXPECT_GT(plat::StartDetached({sleeper.string(), "60"}), 0);
    for (int s = 0; s < 3; ++s) {
        const std::string copy = AdbCommand::SlotAdbName(s);
        EXPECT_TRUE(WaitUntil([&] { return plat::CountProcessesByName(copy) == 1; })) << copy;
    }
    EXPECT_TRUE(WaitUntil([&] { return plat::CountProcessesByName("aapt_1") == 1; }));

    // The end of slot 2's worker ends its capture and its monkey copy, and only those.
    slots[2]->DeleteOneAdbFile(2);
    EXPECT_EQ(plat::CountProcessesByName("adb2"), 0);
    EXPECT_TRUE(WaitUntil([&] { return plat::CountProcessesByName("adb2_2") == 0; }));
    EXPECT_FALSE(fs::exists(Prog("adbfile/adb2")));
    EXPECT_FALSE(fs::exists(Prog("adbfile/adb2_2")));
    EXPECT_EQ(plat::CountProcessesByName("adb1"), 1);
    // Slot 0's copies are the installed ones.
    slots[0]->DeleteOneAdbFile(0);
    EXPECT_TRUE(fs::exists(Prog("adbfile/adb0")));
    EXPECT_EQ(plat::CountProcessesByName("adb0"), 1);

    // Another program folder's copies of the same names are its own runs' tools.
    const fs::path other = Prog("../other prog/adbfile");
    fs::create_directories(other);
    fs::copy_file("/bin/sleep", other / "adb1", fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", other / "aapt_1", fs::copy_options::overwrite_existing);
    const pid_t otherCopy = plat::StartDetached({(other / "adb1").string(), "60"});
    const pid_t otherAapt = plat::StartDetached({(other / "aapt_1").string(), "60"});
    ASSERT_TRUE(WaitUntil([&] { return plat::CountProcessesByName("adb1") == 2; }));

    AdbCommand page;
    page.CloseAllAdb(3);
    EXPECT_EQ(plat::CountProcessesByName("adb"), 0);
    for (const char* name : {"adb0", "adb1", "adb2", "aapt_1"}) {
        EXPECT_EQ(AdbCommand::CountOwnTool(name), 0) << name;
    }
    EXPECT_EQ(plat::FindProcessesByName("adb1", false), std::vector<pid_t>{otherCopy});
    EXPECT_EQ(plat::FindProcessesByName("aapt_1", false), std::vector<pid_t>{otherAapt});
    plat::KillProcess(otherCopy);
    plat::KillProcess(otherAapt);
    EXPECT_TRUE(fs::exists(Prog("adbfile/adb0")));
    EXPECT_TRUE(fs::exists(Prog("adbfile/adb00")));
    EXPECT_FALSE(fs::exists(Prog("adbfile/adb1")));
    // The capture's file was never stopped, so it stays.
    EXPECT_TRUE(fs::exists(Prog("logfile/2_9_9_1.txt")));
}
