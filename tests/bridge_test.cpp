#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "support/files.h"
#include "support/phone_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The name functions see only processes started by this test program (they
// inherit this mark), so the kills never reach another program on the machine.
void KeepToOwnProcesses() {
    static const std::string mark = std::to_string(getpid());
    setenv("VELMORA_BRIDGE_TEST_OWNER", mark.c_str(), 1);
    plat::SetProcessFilter(
        [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_BRIDGE_TEST_OWNER", mark); });
}

// A temporary program folder with its adbfile, the clock sped up.
class BridgeTest : public ::testing::Test {
  protected:
    explicit BridgeTest(const std::string& folderName = "prog") {
        KeepToOwnProcesses();
        m_prog = m_tmp / folderName;
        EXPECT_TRUE(StageAdbFile(m_prog.string()));
        plat::OverrideProgramDir(m_prog.string());
        SetDebugLogEcho(nullptr);
        plat::SetTimeScale(0.2);
    }
    ~BridgeTest() override {
        plat::SetTimeScale(1.0);
        plat::OverrideProgramDir("");
    }

    std::string Log() const { return ReadFile(m_prog / "debug.log"); }

    testsupport::TempDir m_tmp{"velmora-bridge"};
    fs::path m_prog;
};

}  // namespace

// ---------------------------------------------------------------- parsers

TEST(ToolOutput, AdbDevicesListingWithNoise) {
    struct Case {
        const char* name;
        std::string text;
        bool acceptOffline;
        std::size_t lines;
        std::vector<std::string> serials;
    };
    const std::vector<Case> cases = {
        {"one phone", "List of devices attached\nR58M123\tdevice\n\n", true, 2, {"R58M123"}},
        {"no phone", "List of devices attached\n\n", true, 1, {}},
        {"empty answer", "", true, 1, {}},
        {"daemon start lines, unauthorized and offline, CR LF, no final newline",
         "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
         "List of devices attached\r\n127.0.0.1:5001\tdevice\r\n127.0.0.1:5002\tunauthorized\r\n"
         "127.0.0.1:5003\toffline\r\nemulator-5554\tdevice",
         true,
         7,
         {"127.0.0.1:5001", "127.0.0.1:5003", "emulator-5554"}},
        {"offline left out of the quick scan",
         "List of devices attached\nA\tdevice\nB\toffline\nC\tno permissions\n",
         false,
         4,
         {"A"}},
        {"state must match exactly",
         "List of devices attached\nA\tdevices\nB\tdevice extra\nC\tdevice\tusb:1\n",
         true,
         4,
         {"C"}},
    };
    for (const auto& c : cases) {
        DeviceListing l = ParseAdbDevices(c.text, c.acceptOffline);
        EXPECT_EQ(l.lineCount, c.lines) << c.name;
        EXPECT_EQ(l.serials, c.serials) << c.name;
    }
}

TEST(ToolOutput, FirstLineOfAPropertyAnswer) {
    EXPECT_EQ(FirstLine("6.0.1\r\n"), "6.0.1");
    EXPECT_EQ(FirstLine("6.0.1\nsecond\n"), "6.0.1");
    EXPECT_EQ(FirstLine("Xiaomi"), "Xiaomi");
    EXPECT_EQ(FirstLine("\r\n"), "\r\n");  // an empty property keeps its line end
}

TEST(ToolOutput, BadgingPiecesAndTheLaunchableActivity) {
    const std::string crlf =
        "package: name='com.ex.game' versionCode='12' versionName='1.2.3' platformBuildVersionName='9'\r\n"
        "sdkVersion:'21'\r\ntargetSdkVersion:'29'\r\napplication: label='' icon=''\r\n"
        "launchable-activity: name='com.ex.game.Main'  label='' icon=''\r\nmain\r\ndensities: '160'";
    APP_STRUCT info = NewApp();
    ASSERT_EQ(ParseBadging(crlf, info), 0);
    EXPECT_STREQ(info.packageName, "com.ex.game");
    EXPECT_STREQ(info.versionCode, "12");
    EXPECT_STREQ(info.versionName, "1.2.3");
    EXPECT_STREQ(info.badgingValue4, "9");
    EXPECT_STREQ(info.badgingValue5, "21");
    EXPECT_STREQ(info.launchableActivity, "com.ex.game.Main");

    // Debian's aapt ends lines with LF alone: the activity is still found.
    std::string lf = crlf;
    for (auto pos = lf.find("\r\n"); pos != std::string::npos; pos = lf.find("\r\n")) lf.erase(pos, 1);
    info = NewApp();
    ASSERT_EQ(ParseBadging(lf, info), 0);
    EXPECT_STREQ(info.launchableActivity, "com.ex.game.Main");

    // An empty value gives no piece: every later piece moves up by one.
    info = NewApp();
    ASSERT_EQ(ParseBadging("package: name='p.q' versionCode='3' versionName=''\nsdkVersion:'21'\n"
                           "targetSdkVersion:'29'\nx:'y'\n",
                           info),
              0);
    EXPECT_STREQ(info.versionName, "\nsdkVersion:");
    EXPECT_STREQ(info.launchableActivity, "");

    // A marker that is the last piece stores nothing; a long piece is cut to its field.
    info = NewApp();
    std::string longName(300, 'n');
    ASSERT_EQ(
        ParseBadging("package: name='" + longName + "' a='1' b='2' c='3' d='4'\nlaunchable-activity: name=",
                     info),
        0);
    EXPECT_EQ(std::string(info.packageName), longName.substr(0, 127));
    EXPECT_STREQ(info.launchableActivity, "");

    // Fewer than ten pieces: an aapt error or too short an answer; info untouched.
    info = NewApp();
    SetField(info.packageName, "kept");
    EXPECT_EQ(ParseBadging("", info), -1);
    EXPECT_EQ(ParseBadging("ERROR: dump failed because no AndroidManifest.xml found\n", info), -1);
    EXPECT_EQ(ParseBadging("package: name='a' versionCode='1' versionName='2' x='3'", info), -1);
    EXPECT_STREQ(info.packageName, "kept");
}

// ---------------------------------------------------------------- runners

TEST_F(BridgeTest, RunCommandReadHandsBackOutputAndCleansUp) {
    AdbCommand adb;
    EXPECT_EQ(adb.workPath, m_prog.string());
    std::string out;
    // The script runs in adbfile with adbfile first on PATH: the command word adb is the copy there.
    ASSERT_EQ(adb.RunCommandRead("{ pwd; command -v adb; }", out, true), 0);
    EXPECT_EQ(out, (m_prog / "adbfile").string() + "\n" + (m_prog / "adbfile/adb").string() + "\n");
    EXPECT_EQ(adb.runCounter, 1);
    ASSERT_EQ(adb.RunCommandRead("printf second", out, false), 0);
    EXPECT_EQ(out, "second");
    EXPECT_EQ(adb.runCounter, 2);
    EXPECT_TRUE(fs::is_empty(m_prog / "run"));  // scripts and result files deleted

    // A command that prints nothing: -1 and empty output, after four reads.
    EXPECT_EQ(adb.RunCommandRead("true", out, true), -1);
    EXPECT_EQ(out, "");
    EXPECT_NE(Log().find("没有读取到----再次读取---：4"), std::string::npos);
    EXPECT_NE(Log().find("获取设备命令：printf second >'" +
                         (m_prog / ("run/result_" + adb.FileTag() + "_1.txt")).string() + "'"),
              std::string::npos);

    // RunCommand2 uses its fixed files and the fast pacing.
    ASSERT_EQ(adb.RunCommand2("printf info", out), 0);
    EXPECT_EQ(out, "info");
    EXPECT_NE(Log().find("RunCommand2---获取设备命令：printf info >'" +
                         (m_prog / ("run/result_deviceinfo_" + adb.FileTag() + ".txt")).string()),
              std::string::npos);
    EXPECT_EQ(adb.runCounter, 3);
}

TEST(AdbCommandNames, PhoneWordsSurviveBothShells) {
    for (const std::string w : {"com.ex.app/.Main", "a;reboot", "$(id) it's", ""}) {
        auto pc = plat::RunPipe({"/bin/sh", "-c", "printf %s " + AdbCommand::QuoteForPhone(w)});
        auto phone = plat::RunPipe({"/bin/sh", "-c", "printf %s " + pc.output});
        EXPECT_EQ(phone.output, w);
    }
}

TEST_F(BridgeTest, OutputIsCutAtTheBufferSize) {
    AdbCommand adb;
    std::string out;
    ASSERT_EQ(adb.RunCommandRead("head -c 200000 /dev/zero | tr '\\0' y", out, false), 0);
    EXPECT_EQ(out.size(), 102399u);
}

TEST_F(BridgeTest, FirstByteAfterFourAndAHalfSecondsNeedsTheNormalPacing) {
    // Reads come at 1.5, 2.5, 3.7, 5.2 s (normal) and 1.2, 1.8, 2.7, 3.9 s (fast)
    // while the script runs on.
    plat::SetTimeScale(0.5);
    const std::string command = "{ sleep 2.25; printf late; }";  // 4.5 s nominal; the file exists at once
    AdbCommand adb;
    std::string out;
    auto start = plat::NowNominalMs();
    EXPECT_EQ(adb.RunCommandRead(command, out, true), -1);
    EXPECT_GE(plat::NowNominalMs() - start, 3900 - 50);  // the whole fast schedule was waited
    EXPECT_EQ(out, "");
    EXPECT_EQ(adb.RunCommandRead(command, out, false), 0);
    EXPECT_EQ(out, "late");
}

TEST_F(BridgeTest, RunnersReadAsSoonAsTheScriptHasEnded) {
    plat::SetTimeScale(1.0);
    AdbCommand adb;
    std::string out;
    // Each pacing would wait at least 1.2 s before its first read; the script
    // ends far sooner. Output written in pieces is read whole after the end.
    struct Case {
        const char* command;
        bool fast;
        int result;
        const char* output;
    };
    const Case cases[] = {
        {"{ printf a; sleep 0.2; printf b; }", true, 0, "ab"},
        {"printf normal", false, 0, "normal"},
        {"true", true, -1, ""},  // four reads, all at once
    };
    for (const Case& c : cases) {
        auto start = plat::NowRealMs();
        EXPECT_EQ(adb.RunCommandRead(c.command, out, c.fast), c.result) << c.command;
        EXPECT_LT(plat::NowRealMs() - start, 1000) << c.command;
        EXPECT_EQ(out, c.output) << c.command;
    }
    EXPECT_NE(Log().find("没有读取到----再次读取---：4"), std::string::npos);

    auto start = plat::NowRealMs();
    ASSERT_EQ(adb.RunCommand2("printf info", out), 0);
    EXPECT_EQ(out, "info");
    EXPECT_EQ(adb.RunCommand("true", 2), 0);
    EXPECT_LT(plat::NowRealMs() - start, 1000);  // 1.2 s + 0.3 s before
    // A command that runs on still gets RunCommand's full pause.
    start = plat::NowRealMs();
    EXPECT_EQ(adb.RunCommand("sleep 2", 2), 0);
    EXPECT_GE(plat::NowRealMs() - start, 290);
    EXPECT_TRUE(fs::is_empty(m_prog / "run"));
}

TEST_F(BridgeTest, AResultFileMissingAtTheFirstReadFailsAtOnce) {
    AdbCommand adb;
    std::string out;
    auto start = plat::NowNominalMs();
    // Only printf is redirected, so the result file appears 2.5 s (nominal) after the start.
    EXPECT_EQ(adb.RunCommandRead("sleep 0.5; printf x", out, false), -1);
    EXPECT_LT(plat::NowNominalMs() - start, 2500);
    EXPECT_TRUE(WaitFor(
        [&] { return fs::exists(m_prog / ("run/result_" + adb.FileTag() + "_0.txt")); }));  // left behind
}

// Two objects at the same moment (two discoveries) never share a result file.
TEST_F(BridgeTest, ObjectsNeverShareAResultFileName) {
    AdbCommand a, b;
    EXPECT_NE(a.FileTag(), b.FileTag());
    std::string outA, outB;
    std::thread other([&] { b.RunCommandRead("printf second", outB, false); });
    a.RunCommandRead("printf first", outA, false);
    other.join();
    EXPECT_EQ(outA, "first");
    EXPECT_EQ(outB, "second");
}

TEST_F(BridgeTest, ScriptNotWritableFailsBeforeAnythingRuns) {
    fs::remove_all(m_prog / "run");
    AdbCommand adb;
    std::string out;
    EXPECT_EQ(adb.RunCommand("touch " + AdbCommand::Quote((m_prog / "ran").string()), 3), -1);
    EXPECT_EQ(adb.RunCommandRead("printf x", out, true), -1);
    EXPECT_EQ(adb.RunCommand2("printf x", out), -1);
    EXPECT_FALSE(fs::exists(m_prog / "ran"));
}

TEST_F(BridgeTest, RunCommandStartsWithoutWaitingAndDeletesItsScript) {
    AdbCommand adb;
    const fs::path marker = m_prog / "ran";
    const fs::path script = m_prog / "run/device_7_7.sh";
    ASSERT_EQ(adb.RunCommand("sleep 0.2; echo \"$0\" >" + AdbCommand::Quote(marker.string()), 7), 0);
    EXPECT_FALSE(fs::exists(script));
    EXPECT_EQ(adb.runCounter, 1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(ReadFile(marker), script.string() + "\n");
    EXPECT_NE(Log().find("RunCommand----获取设备----完毕---删除文件：1"), std::string::npos);
}

class BridgeBlankTest : public BridgeTest {
  protected:
    BridgeBlankTest() : BridgeTest("prog with blank") {}
};

TEST_F(BridgeBlankTest, AWorkPathWithABlankIsQuotedInTheScript) {
    AdbCommand adb;
    std::string out;
    ASSERT_EQ(adb.RunCommandRead("printf ok", out, true), 0);
    EXPECT_EQ(out, "ok");
    EXPECT_NE(Log().find(">'" + (m_prog / ("run/result_" + adb.FileTag() + "_0.txt")).string() + "'"),
              std::string::npos);
}

TEST_F(BridgeTest, RunPipeCommandRetriesTheRestartingDaemonAnswerOnce) {
    AdbCommand adb;
    const fs::path tool = m_prog / "adbfile/fake";
    const fs::path count = m_prog / "count";
    WriteFile(tool,
              "#!/bin/sh\necho x >>\"$1\"\n"
              "if [ $(wc -l <\"$1\") -le \"$2\" ]; then echo '* daemon not running. starting it now on port "
              "5037 *'; fi\necho \"args:$3\"\n");
    fs::permissions(tool, fs::perms::owner_all);

    // Restarting on the first run only: the second run's answer is taken.
    auto out = adb.RunPipeCommand({"fake", count.string(), "1", "a b"}, tool.string());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "args:a b\n");
    // Restarting on both runs: an empty text.
    fs::remove(count);
    out = adb.RunPipeCommand({"fake", count.string(), "2", "c"}, tool.string());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "");
    EXPECT_NE(Log().find("adb command 最终数据返回错误----情况内容"), std::string::npos);
    // A tool that cannot be started: nothing.
    EXPECT_FALSE(adb.RunPipeCommand({"none"}, (m_prog / "adbfile/none").string()).has_value());
}

TEST_F(BridgeTest, RunPipeCommandGivesUpAfterSixtySecondsAndEndsTheTool) {
    plat::SetTimeScale(0.005);  // 60 s become 300 ms
    AdbCommand adb;
    const fs::path tool = m_prog / "adbfile/hang";
    WriteFile(tool, "#!/bin/sh\necho $$ >\"$1\"\nexec sleep 30\n");
    fs::permissions(tool, fs::perms::owner_all);
    const fs::path pidFile = m_prog / "pid";
    EXPECT_FALSE(adb.RunPipeCommand({"hang", pidFile.string()}, tool.string()).has_value());
    EXPECT_FALSE(fs::exists("/proc/" + ReadFile(pidFile).substr(0, ReadFile(pidFile).size() - 1)));
}

TEST_F(BridgeTest, StopEndsTheRunnersWaits) {
    plat::SetTimeScale(1.0);
    std::stop_source stop;
    AdbCommand adb;
    adb.SetStopToken(stop.get_token());
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto start = plat::NowRealMs();
    std::string out;
    EXPECT_EQ(adb.RunCommandRead("{ sleep 5; printf x; }", out, false), -1);
    EXPECT_LT(plat::NowRealMs() - start, 1000);
    EXPECT_TRUE(adb.StopRequested());
    EXPECT_FALSE(adb.Wait(1000));
}

// ---------------------------------------------------------------- copies and processes

TEST_F(BridgeTest, PrepareAdbCopiesMakesSeparateNamesPerSlotAndKeepsExistingOnes) {
    AdbCommand adb;
    const fs::path dir = m_prog / "adbfile";
    adb.PrepareAdbCopies(1);
    EXPECT_FALSE(fs::exists(dir / "adb1"));
    WriteFile(dir / "adb2", "kept");
    adb.PrepareAdbCopies(3);
    for (const char* name : {"adb1", "adb1_1", "adb2_2"}) {
        EXPECT_EQ(fs::file_size(dir / name), fs::file_size("/usr/bin/adb")) << name;
    }
    EXPECT_EQ(ReadFile(dir / "adb2"), "kept");
    // Slot 1's monkey copy and slot 11's copy no longer share a name.
    EXPECT_EQ(AdbCommand::MonkeyAdbName(1), "adb1_1");
    EXPECT_EQ(AdbCommand::SlotAdbName(11), "adb11");
    EXPECT_EQ(AdbCommand::MonkeyAdbName(11), "adb11_11");
    EXPECT_EQ(AdbCommand::MonkeyAdbName(0), "adb00");
    // A renamed copy still runs.
    auto version = testsupport::RunTool({(dir / "adb1_1").string(), "version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find("Android Debug Bridge"), std::string::npos);
}

TEST_F(BridgeTest, CountIsCaseSensitiveAndKillIgnoresCase) {
    const fs::path dir = m_prog / "adbfile";
    fs::copy_file("/bin/sleep", dir / "adb1");
    fs::copy_file("/bin/sleep", dir / "ADB1");
    ASSERT_GT(plat::StartDetached({(dir / "ADB1").string(), "30"}), 0);
    ASSERT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("ADB1") == 1; }));
    EXPECT_EQ(AdbCommand::CountProcessesByName("adb1"), 0);
    AdbCommand::KillAdbCopy(1);  // ends ADB1
    EXPECT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("ADB1") == 0; }));

    // KillProcessByName ends only the first match; the checked form ends them all.
    for (int i = 0; i < 3; ++i) ASSERT_GT(plat::StartDetached({(dir / "adb1").string(), "30"}), 0);
    ASSERT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("adb1") == 3; }));
    AdbCommand::KillProcessByName("adb1");
    EXPECT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("adb1") == 2; }));
    AdbCommand::KillProcessByNameChecked("adb1");
    EXPECT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("adb1") == 0; }));
    AdbCommand::KillProcessByName("");  // nothing to do
}

TEST_F(BridgeTest, KillConflictProcessesEndsThePhoneManagers) {
    const std::vector<std::string> names = {"adb", "360MobileMgr", "wandoujia_helper", "wandoujia_update"};
    for (const auto& n : names) {
        fs::path named = m_tmp / n;
        fs::copy_file("/bin/sleep", named);
        ASSERT_GT(plat::StartDetached({named.string(), "30"}), 0);
        ASSERT_GT(plat::StartDetached({named.string(), "30"}), 0);
    }
    for (const auto& n : names) {
        ASSERT_TRUE(WaitFor([&] { return AdbCommand::CountProcessesByName(n) == 2; })) << n;
    }
    AdbCommand adb;
    EXPECT_EQ(adb.KillConflictProcesses(), 0);
    for (const auto& n : names) {
        EXPECT_TRUE(WaitFor([&] { return AdbCommand::CountProcessesByName(n) == 0; })) << n;
    }
}

// ---------------------------------------------------------------- APK inspection

class ApkInfoTest : public BridgeTest {
  protected:
    std::string Apk(const std::string& name, const apkgen::ApkSpec& desc) {
        fs::path p = m_tmp / name;
        EXPECT_TRUE(apkgen::WriteApk(p.string(), desc));
        return p.string();
    }
    // Both operations on one file; each result with its record.
    std::pair<int, int> Inspect(const std::string& path, APP_STRUCT& viaPipe, APP_STRUCT& viaScript) {
        AdbCommand adb;
        viaPipe = NewApp();
        viaScript = NewApp();
        int a = adb.GetApkInfo(AnsiToWide(path), viaPipe);
        int b = adb.GetApkInfo2(AnsiToWide(path), viaScript, 1);
        m_lastTag = adb.FileTag();
        return {a, b};
    }
    std::string m_lastTag;  // the last inspecting object's file tag
};

TEST_F(ApkInfoTest, BadgingOfGeneratedApksThroughTheRealAapt) {
    apkgen::ApkSpec desc;
    desc.packageName = "com.ex.game";
    desc.versionCode = 7;
    desc.versionName = "2.1.0";
    desc.launchableActivity = "com.ex.game.MainActivity";
    APP_STRUCT a, b;
    auto [ra, rb] = Inspect(Apk("game.apk", desc), a, b);
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    for (const APP_STRUCT* info : {&a, &b}) {
        EXPECT_STREQ(info->packageName, "com.ex.game");
        EXPECT_STREQ(info->versionCode, "7");
        EXPECT_STREQ(info->versionName, "2.1.0");
        EXPECT_STREQ(info->launchableActivity, "com.ex.game.MainActivity");
    }
    EXPECT_TRUE(fs::exists(m_prog / ("adbfile/apkinfo_" + m_lastTag + "_1.txt")));  // kept for the next call
    EXPECT_FALSE(fs::exists(m_prog / ("adbfile/command_apk_" + m_lastTag + "_1.sh")));
    EXPECT_NE(Log().find("GetApkInfo2----OK"), std::string::npos);

    // No launchable activity: success with the field empty.
    desc.launchableActivity.reset();
    std::tie(ra, rb) = Inspect(Apk("plain.apk", desc), a, b);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_STREQ(a.launchableActivity, "");
    EXPECT_STREQ(b.launchableActivity, "");

    // An empty version name shifts the later pieces up by one.
    desc.versionName = "";
    std::tie(ra, rb) = Inspect(Apk("empty-version.apk", desc), a, b);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_STREQ(a.versionName, b.versionName);
    EXPECT_EQ(std::string(a.versionName).find("\n"), 0u) << a.versionName;
}

TEST_F(ApkInfoTest, PathsWithBlanksLongPathsAndShellCharactersAreTakenLiterally) {
    apkgen::ApkSpec desc;
    desc.packageName = "com.ex.odd";
    desc.launchableActivity = "com.ex.odd.A";
    const fs::path long_dir = m_tmp / std::string(120, 'd');
    fs::create_directory(long_dir);
    const std::vector<std::string> paths = {
        Apk("with blank.apk", desc),     Apk("a;touch x.apk", desc),       Apk("$(touch y).apk", desc),
        Apk("it's `touch z`.apk", desc), (long_dir / "long.apk").string(),
    };
    ASSERT_TRUE(apkgen::WriteApk(paths.back(), desc));
    for (const auto& p : paths) {
        APP_STRUCT a, b;
        auto [ra, rb] = Inspect(p, a, b);
        EXPECT_EQ(ra, 0) << p;
        EXPECT_EQ(rb, 0) << p;
        EXPECT_STREQ(a.packageName, "com.ex.odd") << p;
        EXPECT_STREQ(b.packageName, "com.ex.odd") << p;
    }
    for (const char* stray : {"x", "x.apk", "y", "z"}) {
        EXPECT_FALSE(fs::exists(m_prog / "adbfile" / stray)) << stray;
        EXPECT_FALSE(fs::exists(m_tmp / stray)) << stray;
    }
}

TEST_F(ApkInfoTest, NotAnApkFailsBothWays) {
    const fs::path text = m_tmp / "notes.apk";
    WriteFile(text, "just text\n");
    APP_STRUCT a, b;
    SetField(a.packageName, "x");
    auto [ra, rb] = Inspect(text.string(), a, b);
    EXPECT_EQ(ra, -1);
    EXPECT_EQ(rb, -1);
    std::tie(ra, rb) = Inspect((m_tmp / "missing.apk").string(), a, b);
    EXPECT_EQ(ra, -1);
    EXPECT_EQ(rb, -1);
}

// ---------------------------------------------------------------- discovery against simulated phones

namespace {

testsupport::PhoneSpec Phone(const std::string& brand, const std::string& model, const std::string& release) {
    testsupport::PhoneSpec p;
    p.brand = brand;
    p.model = model;
    p.release = release;
    return p;
}

}  // namespace

class DiscoveryTest : public BridgeTest {
  protected:
    ~DiscoveryTest() override {
        ClearIMEIBuffer();
        SetSettingsFilePath("");
        TheDeviceList() = {};
        ThePresentList() = {};
    }
    // Loads the device-id cache from a tempdata.dat with these lines.
    void LoadCache(const std::string& lines) {
        fs::create_directories(m_tmp / "data");
        SetSettingsFilePath((m_tmp / "data/start.conf").string());
        WriteFile(m_tmp / "data/tempdata.dat", lines);
        ASSERT_EQ(ReadIMEIBufferData(), 0);
    }
};

TEST_F(DiscoveryTest, ListsThePhonesWhosePropertiesCanBeRead) {
    auto noModel = Phone("OPPO", "R9", "5.1");
    noModel.unreadableProps = {"ro.product.model"};
    auto locked = Phone("vivo", "X9", "7.1.2");
    locked.unauthorized = true;
    testsupport::PhoneFarm farm(
        {noModel, Phone("HUAWEI", "P30 Pro", "6.0.1"), locked, Phone("Xiaomi", "MI 9", "10")});
    // The serial of the third phone is cached twice: the later pair wins.
    LoadCache(farm.Serial(1) + ",864000000000001\n" + farm.Serial(1) + ",864000000000002\nother,1\n");

    AdbCommand adb;  // starts the server itself; the phones are plugged in after its start
    ASSERT_EQ(adb.GetDeviceList(), 0);
    const DeviceList& list = TheDeviceList();
    ASSERT_EQ(list.count, 2);
    ASSERT_EQ(list.devices.size(), 2u);
    std::map<std::string, DEVICE_STRUCT> bySerial;
    for (const auto& d : list.devices) bySerial[d.deviceId] = d;
    ASSERT_EQ(bySerial.count(farm.Serial(1)), 1u);
    ASSERT_EQ(bySerial.count(farm.Serial(3)), 1u);
    const DEVICE_STRUCT& huawei = bySerial[farm.Serial(1)];
    EXPECT_STREQ(huawei.brandName, "HUAWEI");
    EXPECT_STREQ(huawei.deviceName, "P30 Pro");
    EXPECT_STREQ(huawei.sysVersion, "Android6.0.1");
    EXPECT_STREQ(huawei.imei, "864000000000002");
    EXPECT_EQ(huawei.lineType, 2);
    const DEVICE_STRUCT& xiaomi = bySerial[farm.Serial(3)];
    EXPECT_STREQ(xiaomi.deviceName, "MI 9");
    EXPECT_STREQ(xiaomi.sysVersion, "Android10");
    EXPECT_STREQ(xiaomi.imei, farm.Serial(3).c_str());  // not cached: its serial

    const std::string log = Log();
    EXPECT_NE(log.find("adbcommand ---deviceName：device.deviceName:222222没有获取到 继续下一个"),
              std::string::npos);
    EXPECT_NE(log.find("获取设备命令：adb -s '" + farm.Serial(1) + "' shell getprop ro.product.brand >'"),
              std::string::npos);
    EXPECT_NE(log.find("adbcommand ----获取设备列表-----end----: 2-----2"), std::string::npos);
}

TEST_F(DiscoveryTest, PhonesReadSideBySideKeepTheListingOrderAndTheirLogBlocks) {
    // One phone answers slowly; unless adb lists it last, the phones after it
    // are read before it, and must still come after it.
    std::vector<std::string> order;
    std::string slow;
    std::unique_ptr<testsupport::PhoneFarm> farm;
    for (int attempt = 0; attempt < 5 && (slow.empty() || slow == order.back()); ++attempt) {
        auto lagging = Phone("SLOW", "S1", "9");
        lagging.delayMs = 900;
        farm.reset();  // one farm at a time: each restores the environment it found
        farm = std::make_unique<testsupport::PhoneFarm>(std::vector<testsupport::PhoneSpec>{
            lagging, Phone("FAST", "F1", "10"), Phone("FAST", "F2", "11")});
        ASSERT_TRUE(farm->StartAdbServer());
        ASSERT_TRUE(farm->WaitForDevices(3));
        order = ParseAdbDevices(farm->Adb({"devices"}).out, true).serials;
        ASSERT_EQ(order.size(), 3u);
        slow = farm->Serial(0);
    }
    ASSERT_NE(slow, order.back());

    AdbCommand adb;
    ASSERT_EQ(adb.GetDeviceList(), 0);
    const DeviceList& list = TheDeviceList();
    ASSERT_EQ(list.devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list.devices[i].deviceId, order[i]) << i;
        EXPECT_STREQ(list.devices[i].brandName, order[i] == slow ? "SLOW" : "FAST") << i;
    }
    EXPECT_EQ(adb.runCounter, 2 + 9);  // the server start and the listing, then three reads a phone

    // Each phone's lines form one block, in the listing's order.
    std::vector<std::string> commandSerials;
    std::istringstream log(Log());
    const std::string marker = "获取设备命令：adb -s '";
    for (std::string line; std::getline(log, line);) {
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        at += marker.size();
        commandSerials.push_back(line.substr(at, line.find('\'', at) - at));
    }
    const std::vector<std::string> expected = {order[0], order[0], order[0], order[1], order[1],
                                               order[1], order[2], order[2], order[2]};
    EXPECT_EQ(commandSerials, expected);
    EXPECT_NE(Log().find("adbcommand ---brandName：device.brandName:SLOW"), std::string::npos);
}

TEST_F(DiscoveryTest, NoPhoneListsTwiceAndFails) {
    testsupport::PhoneFarm farm({});
    TheDeviceList().devices.push_back(NewDevice());
    TheDeviceList().count = 1;
    AdbCommand adb;
    EXPECT_EQ(adb.GetDeviceList(), -1);
    EXPECT_EQ(TheDeviceList().count, 0);
    EXPECT_TRUE(TheDeviceList().devices.empty());
    EXPECT_NE(Log().find("adbcommand ---第二次执行--   vecStr.size() < 2  没有设备---直接返回"),
              std::string::npos);
    EXPECT_EQ(adb.runCounter, 1 + 2);  // the server start counts too, then two listings
}

TEST_F(DiscoveryTest, QuickScanCountsOnlyPhonesInTheDeviceState) {
    auto lost = Phone("OPPO", "A5", "9");
    lost.offline = true;
    testsupport::PhoneFarm farm({Phone("HUAWEI", "P30", "10"), lost});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(1));
    ASSERT_TRUE(farm.WaitForState(farm.Serial(1), "offline", 30000));
    AdbCommand adb;
    ASSERT_EQ(adb.CheckDevices(), 0);
    ASSERT_EQ(ThePresentList().count, 1);
    EXPECT_STREQ(ThePresentList().devices[0].deviceId, farm.Serial(0).c_str());
    EXPECT_STREQ(ThePresentList().devices[0].brandName, "");  // no property reads
    EXPECT_NE(Log().find("CheckDevices----adbcommand ---设备：1,deviceId:" + farm.Serial(0)),
              std::string::npos);
}

TEST_F(DiscoveryTest, KillServerEndsTheServerAndStartServerBringsThePhonesBack) {
    testsupport::PhoneFarm farm({Phone("HUAWEI", "P30", "10")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(1));
    ASSERT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("adb") == 1; }));
    AdbCommand adb;
    EXPECT_EQ(adb.KillServer(), 0);
    EXPECT_TRUE(WaitFor([] { return AdbCommand::CountProcessesByName("adb") == 0; }));
    EXPECT_EQ(adb.StartServer(), 0);
    EXPECT_TRUE(farm.WaitForDevices(1));
    // A server that is up already: the start ends with its command, not 3 s later.
    auto start = plat::NowNominalMs();
    EXPECT_EQ(adb.StartServer(), 0);
    EXPECT_LT(plat::NowNominalMs() - start, 1500);
    std::string out;
    ASSERT_EQ(
        adb.RunCommandRead("adb -s " + AdbCommand::Quote(farm.Serial(0)) + " shell getprop ro.product.model",
                           out, true),
        0);
    EXPECT_EQ(out, "P30\n");
    // A serial that tries to run a command stays one word.
    EXPECT_EQ(
        adb.RunCommandRead("adb -s " + AdbCommand::Quote("$(touch pwned)") + " shell echo hi", out, true),
        -1);
    EXPECT_FALSE(fs::exists(m_prog / "adbfile/pwned"));
}

TEST_F(DiscoveryTest, PipeRunOfAdbDevices) {
    testsupport::PhoneFarm farm({Phone("HUAWEI", "P30", "10")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(1));
    AdbCommand adb;
    auto out = adb.RunPipeCommand({"adb", "devices"}, adb.AdbFilePath("adb"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "List of devices attached\n" + farm.Serial(0) + "\tdevice\n\n");
}
