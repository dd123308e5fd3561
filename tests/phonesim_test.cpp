// The simulated phones, driven through Debian's real adb client and server.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "apkgen/apkgen.h"
#include "platform/clock.h"
#include "support/phone_fixture.h"

namespace {

using testsupport::PhoneFarm;
using testsupport::PhoneSpec;
using testsupport::ToolResult;

constexpr double kScale = 0.05;
constexpr const char* kGame = "com.example.game";
constexpr const char* kGameActivity = "com.example.game.MainActivity";
constexpr const char* kCompanion = "com.quorvel.qa.ravlin";
constexpr const char* kCompanionActivity = "com.quorvel.qa.ravlin.FristActivity";

enum Phone : size_t {
    kGood,  // Android 10
    kUnauthorized,
    kOffline,
    kFaulty,
    kNoModel,  // Android 6
    kEmpty,
    kSlow,
    kCrash,
    kOldFaulty,  // Android 5.1, installs fail
    kNougat,     // Android 7.0
    kCount
};

std::vector<PhoneSpec> Bench() {
    std::vector<PhoneSpec> p(kCount);
    p[kGood].brand = "Xiaomi";
    p[kGood].model = "Redmi Note 8";
    p[kGood].release = "10";
    p[kGood].imei = "861234567890123";
    p[kGood].monkeyEventMs = 6;  // the simulator's own default: 5000 events in 30 s
    p[kUnauthorized].unauthorized = true;
    p[kOffline].offline = true;
    p[kFaulty].brand = "HUAWEI";
    p[kFaulty].installFailure = "INSTALL_FAILED_INSUFFICIENT_STORAGE";
    p[kFaulty].missingActivity = true;
    p[kNoModel].brand = "OPPO";
    p[kNoModel].release = "6.0.1";
    p[kNoModel].unreadableProps = {"ro.product.model"};
    p[kEmpty].emptyAnswers = true;
    p[kSlow].delayMs = 4000;
    p[kCrash].crashAfterSec = 4;
    p[kOldFaulty].release = "5.1";
    p[kOldFaulty].installFailure = "INSTALL_FAILED_OLDER_SDK";
    p[kNougat].release = "7.0";
    return p;
}

// The blank-separated columns of the ps line whose NAME is name; empty when none.
std::vector<std::string> PsColumns(const std::string& ps, const std::string& name) {
    std::istringstream in(ps);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> cols;
        for (std::string w; words >> w;) cols.push_back(w);
        if (!cols.empty() && cols.back() == name) return cols;
    }
    return {};
}

// "P(  PID:  TID) text", logcat's thread format.
bool IsThreadFormat(const std::string& line) {
    if (line.size() < 5 || std::string("VDIWEF").find(line[0]) == std::string::npos || line[1] != '(')
        return false;
    const auto close = line.find(") ");
    const auto colon = line.find(':');
    if (close == std::string::npos || colon == std::string::npos || colon > close) return false;
    for (size_t i = 2; i < close; ++i)
        if (i != colon && line[i] != ' ' && !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

class PhonesimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        plat::SetTimeScale(kScale);
        farm_ = new PhoneFarm(Bench());
        ASSERT_TRUE(farm_->StartAdbServer());
        ASSERT_TRUE(farm_->WaitForDevices(kCount - 3)) << farm_->SimLog();
        apkDir_ = new testsupport::TempDir("apks");
    }
    static void TearDownTestSuite() {
        delete apkDir_;
        delete farm_;
        farm_ = nullptr;
    }

    static std::string Serial(Phone p) { return farm_->Serial(p); }
    static ToolResult Shell(Phone p, std::vector<std::string> words, int timeoutMs = 30000) {
        std::vector<std::string> args = {"-s", Serial(p), "shell"};
        args.insert(args.end(), words.begin(), words.end());
        return farm_->Adb(args, timeoutMs);
    }
    static std::string Apk(const std::string& pkg, const std::optional<std::string>& activity) {
        const std::string path = (*apkDir_ / (pkg + ".apk")).string();
        apkgen::ApkSpec desc;
        desc.packageName = pkg;
        desc.launchableActivity = activity;
        EXPECT_TRUE(apkgen::WriteApk(path, desc));
        return path;
    }
    static bool Install(Phone p, const std::string& pkg, const std::string& activity) {
        return farm_->Adb({"-s", Serial(p), "install", Apk(pkg, activity)}).exitCode == 0;
    }
    // Every process, on Android 8 and later.
    static std::string Ps(Phone p) { return Shell(p, {"ps", "-A"}).out; }

    static PhoneFarm* farm_;
    static testsupport::TempDir* apkDir_;
};
PhoneFarm* PhonesimTest::farm_ = nullptr;
testsupport::TempDir* PhonesimTest::apkDir_ = nullptr;

TEST_F(PhonesimTest, DevicesListedWithTheirStates) {
    ASSERT_TRUE(farm_->WaitForState(Serial(kUnauthorized), "unauthorized"));
    const auto devices = farm_->Devices();
    EXPECT_EQ(devices.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(devices.at(Serial(kGood)), "device");
    EXPECT_EQ(devices.at(Serial(kOffline)), "offline");
    EXPECT_EQ(Serial(kGood).rfind("127.0.0.1:", 0), 0u);
    auto r = Shell(kUnauthorized, {"getprop", "ro.product.model"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("unauthorized"), std::string::npos) << r.err;
}

TEST_F(PhonesimTest, GetpropAnswersAndFaults) {
    struct Case {
        Phone phone;
        const char* prop;
        const char* expected;
    } cases[] = {
        {kGood, "ro.product.brand", "Xiaomi\n"},
        {kGood, "ro.product.model", "Redmi Note 8\n"},
        {kGood, "ro.build.version.release", "10\n"},
        {kGood, "ro.no.such.property", "\n"},
        // Android 6 answers on a pty.
        {kNoModel, "ro.product.brand", "OPPO\r\n"},
        {kNoModel, "ro.product.model", ""},  // unreadable: not even a line end
        {kNoModel, "ro.build.version.release", "6.0.1\r\n"},
        {kEmpty, "ro.product.brand", ""},
    };
    for (const Case& c : cases) {
        auto r = Shell(c.phone, {"getprop", c.prop});
        EXPECT_EQ(r.exitCode, 0) << c.prop << r.err;
        EXPECT_EQ(r.out, c.expected) << "phone " << c.phone << " " << c.prop;
    }
}

TEST_F(PhonesimTest, AnswerDelayHonoursTheTimeScale) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Shell(kSlow, {"getprop", "ro.product.brand"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(r.out, "Xiaomi\n");
    EXPECT_GE(ms, static_cast<long>(4000 * kScale));
}

TEST_F(PhonesimTest, InstallAndUninstallThroughAdb) {
    // adb picks the path by the phone's features: Android 7 and later stream
    // the APK (through cmd, on Android 10 through abb) and report a failure
    // on standard error with exit code 1; older phones get it pushed, answer through pm on a pty, and adb
    // exits 0 whatever the answer.
    struct Case {
        Phone phone;
        int exitCode;
        const char* out;  // all of standard output
        const char* err;  // found in standard error
        const char* service;
    };
    const Case cases[] = {
        {kGood, 0, "Performing Streamed Install\nSuccess\n", "", "abb_exec:package install -S "},
        {kNougat, 0, "Performing Streamed Install\nSuccess\n", "", "exec:cmd package 'install' -S "},
        {kFaulty, 1, "Performing Streamed Install\n",
         "adb: failed to install %s: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n",
         "abb_exec:package install -S "},
        {kNoModel, 0, "Performing Push Install\n", "",
         "shell:pm 'install' '/data/local/tmp/com.example.inst.apk'"},
        {kOldFaulty, 0, "Performing Push Install\n", "",
         "shell:pm 'install' '/data/local/tmp/com.example.inst.apk'"},
    };
    const std::string apk = Apk("com.example.inst", "com.example.inst.Main");
    for (const Case& c : cases) {
        auto r = farm_->Adb({"-s", Serial(c.phone), "install", apk});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.phone << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.phone << r.out;
        char err[512];
        std::snprintf(err, sizeof err, c.err, apk.c_str());
        EXPECT_NE(r.err.find(err), std::string::npos) << c.phone << r.err;
        EXPECT_NE(farm_->SimLog().find(Serial(c.phone) + ": open " + c.service), std::string::npos)
            << farm_->SimLog();
    }
    auto old = farm_->Adb({"-s", Serial(kNoModel), "install", apk});
    EXPECT_NE(old.out.find("\nSuccess\r\n"), std::string::npos) << old.out;
    auto oldFailed = farm_->Adb({"-s", Serial(kOldFaulty), "install", apk});
    EXPECT_NE(oldFailed.out.find("Failure [INSTALL_FAILED_OLDER_SDK]\r\n"), std::string::npos)
        << oldFailed.out;
    EXPECT_NE(Shell(kGood, {"pm", "list", "packages"}).out.find("package:com.example.inst\n"),
              std::string::npos);

    // Not an APK: the phone's package parser refuses it.
    const std::string text = (*apkDir_ / "text.apk").string();
    std::ofstream(text) << "not a zip";
    auto bad = farm_->Adb({"-s", Serial(kGood), "install", text});
    EXPECT_NE(bad.err.find("Failure [INSTALL_PARSE_FAILED_NOT_APK"), std::string::npos) << bad.err;

    for (Phone p : {kGood, kNoModel}) {
        auto un = farm_->Adb({"-s", Serial(p), "uninstall", "com.example.inst"});
        EXPECT_EQ(un.exitCode, 0);
        EXPECT_NE(un.out.find("Success"), std::string::npos) << un.out;
        auto again = farm_->Adb({"-s", Serial(p), "uninstall", "com.example.inst"});
        EXPECT_NE(again.out.find("Failure ["), std::string::npos) << again.out;
    }
    // The pushed copy is removed after the install, the streamed one never stays.
    for (Phone p : {kGood, kNoModel}) {
        EXPECT_FALSE(std::filesystem::exists(farm_->PhoneFile(p, "/data/local/tmp/com.example.inst.apk")));
        const auto staged = farm_->PhoneFile(p, "/data/app");
        EXPECT_TRUE(!std::filesystem::exists(staged) || std::filesystem::is_empty(staged)) << p;
    }
}

TEST_F(PhonesimTest, FeaturesShellAndPsFollowTheAndroidVersion) {
    struct Case {
        Phone phone;
        const char* features;  // as `adb features` lists them
        const char* answer;    // of a command that writes to both streams
        int exitCode;
    };
    const Case cases[] = {
        // A pty: CR LF, standard error in standard output, exit code lost.
        {kNoModel, "", "a\r\n/system/bin/sh: nosuchtool: inaccessible or not found\r\n", 0},
        {kNougat, "shell_v2\ncmd\n", "a\n", 127},
        {kGood, "shell_v2\ncmd\nstat_v2\nls_v2\nabb_exec\n", "a\n", 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(farm_->Adb({"-s", Serial(c.phone), "features"}).out, c.features) << c.phone;
        auto r = Shell(c.phone, {"echo a; nosuchtool"});
        EXPECT_EQ(r.out, c.answer) << c.phone;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.phone;
    }

    // The companion app runs on each; which listing shows it?
    const std::string start = std::string(kCompanion) + "/" + kCompanionActivity;
    struct PsCase {
        Phone phone;
        const char* command;
        bool listsApp;
        size_t lines;  // 0: not checked
    };
    const PsCase listings[] = {
        {kGood, "ps", false, 3},  // header, the shell, ps itself
        {kGood, "ps -A", true, 0},    {kGood, "ps; ps -A", true, 0}, {kNougat, "ps", true, 0},
        {kNougat, "ps -A", false, 1},  // toolbox ps: "-A" filters names
        {kNoModel, "ps", true, 0},    {kNoModel, "ps -A", false, 1}, {kNoModel, "ps; ps -A", true, 0},
    };
    for (Phone p : {kGood, kNougat, kNoModel}) ASSERT_EQ(Shell(p, {"am", "start", "-n", start}).exitCode, 0);
    for (const PsCase& c : listings) {
        const std::string out = Shell(c.phone, {c.command}).out;
        EXPECT_EQ(out.find(kCompanion) != std::string::npos, c.listsApp)
            << c.phone << " " << c.command << "\n"
            << out;
        if (c.lines > 0) {
            EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << out;
        }
    }
    // Toolbox columns still put the PID second.
    const auto cols = PsColumns(Shell(kNoModel, {"ps"}).out, kCompanion);
    ASSERT_GE(cols.size(), 2u);
    EXPECT_GT(std::atoi(cols[1].c_str()), 3000);
}

TEST_F(PhonesimTest, AmStartAnswers) {
    ASSERT_TRUE(Install(kGood, kGame, kGameActivity));
    struct Case {
        Phone phone;
        std::string component;
        int exitCode;
        std::string text;
    } cases[] = {
        {kGood, std::string(kGame) + "/" + kGameActivity, 0,
         "Starting: Intent { cmp=com.example.game/.MainActivity }\n"},
        {kGood, std::string(kGame) + "/.MainActivity", 0,
         "Starting: Intent { cmp=com.example.game/.MainActivity }"},
        {kGood, std::string(kGame) + "/com.example.game.Other", 1,
         "Error: Activity class {com.example.game/com.example.game.Other} does not exist.\n"},
        {kGood, "com.example.absent/com.example.absent.Main", 1,
         "Error: Activity class {com.example.absent/com.example.absent.Main} does not exist."},
        {kFaulty, "com.quorvel.qa.ravlin/com.quorvel.qa.ravlin.FristActivity", 0, "Starting: Intent {"},
    };
    for (const Case& c : cases) {
        auto r = Shell(c.phone, {"am", "start", "-n", c.component});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.component;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
        // A refused start says "Error type 3" on standard output, its reason on standard error.
        if (c.exitCode != 0) {
            EXPECT_EQ(r.out.find("Error: Activity class"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Error type 3\n"), std::string::npos) << r.out;
        }
    }
    // The missing-activity fault: installed, but the activity is never found.
    farm_->Adb({"-s", Serial(kFaulty), "shell", "true"});
    auto r = Shell(kFaulty, {"am", "start", "-n", std::string(kGame) + "/" + kGameActivity});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Error"), std::string::npos) << r.out;
}

TEST_F(PhonesimTest, PsListsStartedAppsInAndroidColumns) {
    ASSERT_TRUE(Install(kGood, "com.example.ps", "com.example.ps.Main"));
    ASSERT_EQ(Shell(kGood, {"am", "start", "-n", "com.example.ps/.Main"}).exitCode, 0);
    const std::string ps = Ps(kGood);
    EXPECT_EQ(ps.rfind("USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME", 0), 0u) << ps;
    const auto cols = PsColumns(ps, "com.example.ps");
    ASSERT_EQ(cols.size(), 9u) << ps;
    EXPECT_EQ(cols[0].rfind("u0_a", 0), 0u);
    EXPECT_EQ(cols[2], "600");  // zygote
    EXPECT_EQ(cols[7], "S");
    const std::string pid = cols[1];

    // An app runs under its own user: the shell may not kill it, only force-stop it.
    auto refused = Shell(kGood, {"kill", pid});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "/system/bin/sh: kill: " + pid + ": Operation not permitted\n");
    EXPECT_NE(Ps(kGood).find("com.example.ps"), std::string::npos);
    EXPECT_EQ(Shell(kGood, {"kill " + pid + " || am force-stop com.example.ps"}).exitCode, 0);
    EXPECT_EQ(Ps(kGood).find("com.example.ps"), std::string::npos);
    auto missing = Shell(kGood, {"kill", pid});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("No such process"), std::string::npos);
}

TEST_F(PhonesimTest, CrashingAppLeavesPsAndLogsTheCrash) {
    ASSERT_TRUE(Install(kCrash, "com.example.crash", "com.example.crash.Main"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Shell(kCrash, {"am", "start", "-n", "com.example.crash/.Main"}).exitCode, 0);
    EXPECT_NE(Ps(kCrash).find(" com.example.crash\n"), std::string::npos);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = Ps(kCrash).find(" com.example.crash\n") == std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(gone);
    EXPECT_GE(ms, static_cast<long>(4000 * kScale));
    EXPECT_NE(Shell(kCrash, {"logcat", "-d", "-v", "thread"}).out.find(") FATAL EXCEPTION: main\n"),
              std::string::npos);
    // A monkey run against it sees the crash and aborts.
    ASSERT_EQ(Shell(kCrash, {"am", "start", "-n", "com.example.crash/.Main"}).exitCode, 0);
    auto monkey =
        Shell(kCrash, {"monkey", "-p", "com.example.crash", "-v", "-s", "1", "--throttle", "1000", "500"});
    EXPECT_NE(monkey.out.find("// CRASH: com.example.crash (pid "), std::string::npos) << monkey.out;
    EXPECT_EQ(Ps(kCrash).find("com.android.commands.monkey"), std::string::npos);

    // Monkey with nothing to start gives up at once.
    auto none = Shell(kFaulty, {"monkey", "-p", "com.example.crash", "-v", "1"});
    EXPECT_NE(none.out.find("** No activities found to run, monkey aborted."), std::string::npos) << none.out;
}

TEST_F(PhonesimTest, MonkeyRunsForCountTimesThrottleAndShowsInPs) {
    ASSERT_TRUE(Install(kGood, "com.example.monkey", "com.example.monkey.Main"));
    // 20 events x 1000 ms nominal.
    // A jthread: a failed assertion below joins it (adb gives up after 30 s) instead of aborting.
    std::jthread run;
    ToolResult monkey;
    run = std::jthread([&] {
        monkey = Shell(kGood,
                       {"monkey", "-p", "com.example.monkey", "-v", "-s", "10", "--throttle", "1000", "20"});
    });
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        seen = Ps(kGood).find(" com.android.commands.monkey\n") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    const auto start = std::chrono::steady_clock::now();
    run.join();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(ms, static_cast<long>(10 * 1000 * kScale));
    EXPECT_EQ(monkey.exitCode, 0);
    EXPECT_EQ(monkey.out.rfind(":Monkey: seed=10 count=20\n:AllowPackage: com.example.monkey\n", 0), 0u)
        << monkey.out;
    EXPECT_NE(monkey.out.find("Events injected: 20\n"), std::string::npos);
    EXPECT_NE(monkey.out.find("// Monkey finished\n"), std::string::npos);
    EXPECT_EQ(Ps(kGood).find("com.android.commands.monkey"), std::string::npos);
    // The app monkey drives runs.
    EXPECT_NE(Ps(kGood).find(" com.example.monkey\n"), std::string::npos);
}

TEST_F(PhonesimTest, MonkeyReadsNoOptionAfterTheCount) {
    ASSERT_TRUE(Install(kGood, "com.example.late", "com.example.late.Main"));
    // As the system runs it: the throttle after the count never applies, so
    // 5,000 events take their own time (30 s nominal) instead of 14 hours.
    const auto start = std::chrono::steady_clock::now();
    auto monkey = Shell(
        kGood, {"monkey", "-p", "com.example.late", "-v", "-s", "10", "5000", "--throttle", "10000"}, 60000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(monkey.exitCode, 0);
    EXPECT_NE(monkey.out.find("Events injected: 5000\n"), std::string::npos);
    EXPECT_NE(monkey.out.find("// Monkey finished\n"), std::string::npos);
    EXPECT_GE(ms, static_cast<long>(30000 * kScale * 0.9));
    EXPECT_LT(ms, static_cast<long>(60000 * kScale) + 2000);
}

TEST_F(PhonesimTest, MonkeyKilledByPidEnds) {
    ASSERT_TRUE(Install(kGood, "com.example.mk", "com.example.mk.Main"));
    ToolResult monkey;
    std::jthread run([&] {
        monkey =
            Shell(kGood, {"monkey", "-p", "com.example.mk", "-v", "-s", "10", "--throttle", "10000", "5000"});
    });
    std::vector<std::string> cols;
    for (int i = 0; i < 100 && cols.empty(); ++i) {
        cols = PsColumns(Ps(kGood), "com.android.commands.monkey");
        if (cols.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(cols.size(), 9u);
    EXPECT_EQ(cols[0], "shell");
    EXPECT_EQ(Shell(kGood, {"kill", cols[1]}).exitCode, 0);
    run.join();
    EXPECT_EQ(monkey.exitCode, 143);
    EXPECT_EQ(Ps(kGood).find("com.android.commands.monkey"), std::string::npos);
}

TEST_F(PhonesimTest, CompanionAppWritesDeviceInfoAndRoundLog) {
    const auto local = farm_->Dir() / "deviceinfo_1.txt";
    ASSERT_EQ(Shell(kGood, {"am", "start", "-n", "com.quorvel.qa.ravlin/com.quorvel.qa.ravlin.FristActivity"})
                  .exitCode,
              0);
    EXPECT_NE(Ps(kGood).find(" com.quorvel.qa.ravlin\n"), std::string::npos);
    auto pull = farm_->Adb({"-s", Serial(kGood), "pull", "/mnt/sdcard/deviceinfo.txt", local.string()});
    ASSERT_EQ(pull.exitCode, 0) << pull.err;
    std::ifstream in(local);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "861234567890123");

    auto start =
        Shell(kGood, {"am", "start", "-n", "com.quorvel.qa.ravlin/com.quorvel.qa.ravlin.FristActivity", "-d",
                      "com.example.game#3"});
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_EQ(start.out.find("rror"), std::string::npos) << start.out;
    const auto csv = farm_->Dir() / "game_3.csv";
    // The relative phone path, as the system pulls it.
    auto csvPull = farm_->Adb(
        {"-s", Serial(kGood), "pull", "mnt/sdcard/ravlin/log/com.example.game_3.csv", csv.string()});
    ASSERT_EQ(csvPull.exitCode, 0) << csvPull.err;
    EXPECT_GT(std::filesystem::file_size(csv), 0u);

    // Debian's adb prints these errors on standard output; a phone with
    // stat_v2 gives the reason, an older one only that nothing is there.
    auto none = farm_->Adb({"-s", Serial(kGood), "pull", "mnt/sdcard/ravlin/log/none_1.csv", csv.string()});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.out.find("adb: error: failed to stat remote object 'mnt/sdcard/ravlin/log/none_1.csv': No "
                            "such file or directory"),
              std::string::npos)
        << none.out;
    auto oldNone = farm_->Adb({"-s", Serial(kNoModel), "pull", "/mnt/sdcard/none", csv.string()});
    EXPECT_EQ(oldNone.exitCode, 1);
    EXPECT_NE(oldNone.out.find("adb: error: remote object '/mnt/sdcard/none' does not exist"),
              std::string::npos)
        << oldNone.out;
    // A folder comes whole (ls_v2 listing on Android 10).
    const auto folder = farm_->Dir() / "ravlin-log";
    auto dirPull = farm_->Adb({"-s", Serial(kGood), "pull", "/mnt/sdcard/ravlin/log", folder.string()});
    ASSERT_EQ(dirPull.exitCode, 0) << dirPull.out << dirPull.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "com.example.game_3.csv"));
}

TEST_F(PhonesimTest, LogcatStreamsThreadFormatUntilTheClientGoes) {
    // `adb logcat` (not `adb shell logcat`) is what a log capture runs; the
    // client is ended after 1.5 s and must have received live lines.
    auto r = farm_->Adb({"-s", Serial(kGood), "logcat", "-v", "thread"}, 1500);
    EXPECT_EQ(r.exitCode, -1);  // still streaming when it was ended
    std::istringstream in(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(IsThreadFormat(line)) << line;
        ++lines;
    }
    EXPECT_GT(lines, 10);

    EXPECT_EQ(Shell(kGood, {"logcat", "-c"}).exitCode, 0);
    auto dump = Shell(kGood, {"logcat", "-d", "-v", "thread"});
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_LT(std::count(dump.out.begin(), dump.out.end(), '\n'), lines);
}

TEST_F(PhonesimTest, ShellWordsAreParsedByThePhoneNotThePc) {
    auto r = Shell(kGood, {"echo 'a  b' \"$HOME\" `id` $(id) ; echo x && false || echo y # z"});
    EXPECT_EQ(r.out, "a  b $HOME `id` $(id)\nx\ny\n");
    auto missing = Shell(kGood, {"nosuchtool"});
    EXPECT_EQ(missing.exitCode, 127);
    // Paths stay inside the phone's folder.
    auto up = Shell(kGood, {"cat", "../../../../../../etc/hostname"});
    EXPECT_EQ(up.exitCode, 1);
}

TEST(PhonesimFarm, PhonesReconnectAfterServerRestart) {
    plat::SetTimeScale(kScale);
    PhoneFarm farm({PhoneSpec().Brand("vivo"), PhoneSpec()});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2)) << farm.SimLog();
    farm.KillAdbServer();
    ASSERT_TRUE(farm.StartAdbServer());
    EXPECT_TRUE(farm.WaitForDevices(2)) << farm.SimLog();
    auto r = farm.Adb({"-s", farm.Serial(1), "shell", "getprop", "ro.product.model"});
    EXPECT_EQ(r.out, "SIM-2\n");
    EXPECT_EQ(farm.Adb({"-s", farm.Serial(0), "shell", "getprop", "ro.product.brand"}).out, "vivo\n");
}

TEST(PhonesimFarm, BadConfigIsRefused) {
    testsupport::TempDir dir("phonesim");
    const auto config = dir / "bad.json";
    std::ofstream(config) << R"({"phones": [{"brand": "x", "faults": {"explode": true}}]})";
    const char* bin = std::getenv("VELMORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    auto r = testsupport::RunTool({std::string(bin) + "/phonesim", "--config", config.string()}, 5000);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("unknown fault \"explode\""), std::string::npos) << r.err;
}

TEST(PhonesimFarm, PhoneDisappearsAfterItsTime) {
    plat::SetTimeScale(kScale);
    PhoneFarm farm({PhoneSpec(), PhoneSpec().DisappearAfterSec(20)});  // 1 s real
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2)) << farm.SimLog();
    EXPECT_TRUE(farm.WaitForState(farm.Serial(1), "", 10000)) << farm.SimLog();
    EXPECT_EQ(farm.Devices().at(farm.Serial(0)), "device");
    auto r = farm.Adb({"-s", farm.Serial(1), "shell", "ps"});
    EXPECT_EQ(r.exitCode, 1);
    // It does not come back with the next server either.
    farm.KillAdbServer();
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(farm.Devices().count(farm.Serial(1)), 0u);
}

}  // namespace
