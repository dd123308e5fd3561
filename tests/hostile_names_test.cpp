// Hostile names end to end: APK file names, package names inside APKs, serials,
// network task ids and file URLs that carry shell syntax, quotes, "../" or very
// long texts. Whatever they hold, no extra command runs on the PC or the phone
// (a command that ran would leave a "mark..." file or folder behind) and no
// file lands outside the folder it belongs in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/apk_scan.h"
#include "adaptation/net_tasks.h"
#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "foundation/debug_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace {

namespace fs = std::filesystem;

// Texts that would each run a command if a shell ever read them unquoted: on
// the PC a relative "touch" lands in the script's folder, on the phone a
// "mkdir" lands on its storage.
const std::vector<std::string> kHostile = {
    ";touch markA;",
    "$(touch markB)",
    "`touch markC`",
    "\"; touch markD; echo \"",
    "' ; touch markE ; echo '",
    "x && mkdir /mnt/sdcard/markF || x",
    "$(mkdir /mnt/sdcard/markG)",
    "a|touch markH>markI",
    std::string(200, 'L') + "$(touch markJ)",
};

// Every file or folder named "mark..." below root (and in the working folder).
std::vector<std::string> Marks(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind("mark", 0) == 0) found.push_back(it->path().string());
    }
    for (const auto& e : fs::directory_iterator(fs::current_path(), ec)) {
        if (e.path().filename().string().rfind("mark", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

// A file name made of the text: "/" cannot be in one.
std::string AsFileName(std::string text) {
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

bool WriteApk(const fs::path& path, const std::string& package, size_t padding = 0) {
    apkgen::ApkSpec desc;
    desc.packageName = package;
    desc.launchableActivity = "com.velmora.hostile.Main";
    desc.paddingBytes = padding;
    return apkgen::WriteApk(path.string(), desc);
}

// One phone farm and one program folder for the whole file, as the device
// tests have them; the name functions see only this test program's processes.
class HostileNames : public ::testing::Test {
  protected:
    static constexpr int kSlots = 4;  // one phone each; the slot after them has none

    static void SetUpTestSuite() {
        static const std::string mark = std::to_string(getpid());
        setenv("VELMORA_HOSTILE_TEST_OWNER", mark.c_str(), 1);
        plat::SetProcessFilter(
            [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_HOSTILE_TEST_OWNER", mark); });
        SetDebugLogEcho(nullptr);
        SetDebugLogDebuggerOutput(nullptr);

        std::vector<testsupport::PhoneSpec> phones(kSlots);
        for (auto& p : phones) p.installMs = 300;
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(kSlots));

        s_prog = new fs::path(s_farm->Dir() / "velmora prog");
        ASSERT_TRUE(StageAdbFile(s_prog->string()));
        fs::create_directories(*s_prog / "data");
        plat::OverrideProgramDir(s_prog->string());
        AdbCommand().PrepareAdbCopies(kSlots + 1);
    }

    static void TearDownTestSuite() {
        delete s_farm;
        s_farm = nullptr;
        plat::OverrideProgramDir("");
        delete s_prog;
        s_prog = nullptr;
    }

    void TearDown() override { EXPECT_EQ(Marks(s_farm->Dir()), std::vector<std::string>{}); }

    static fs::path Prog(const std::string& relative) { return *s_prog / relative; }

    static testsupport::PhoneFarm* s_farm;
    static fs::path* s_prog;
};

testsupport::PhoneFarm* HostileNames::s_farm = nullptr;
fs::path* HostileNames::s_prog = nullptr;

}  // namespace

// The page's folder scan inspects every APK by pipe, the download path by a
// script: both read the names literally, in a folder whose name is hostile too.
TEST_F(HostileNames, ApkFileAndPackageNamesAreReadLiterallyByTheScanAndTheScriptedInspection) {
    const fs::path folder = s_farm->Dir() / "apks ;$(touch markK) `touch markL` 'q\"";
    fs::create_directories(folder);
    std::map<std::string, std::string> packageOf;  // file name -> package inside
    for (size_t i = 0; i < kHostile.size(); ++i) {
        const std::string name = AsFileName(kHostile[i]) + ".apk";
        packageOf[name] = "com.h" + std::to_string(i) + kHostile[i];
        ASSERT_TRUE(WriteApk(folder / name, packageOf[name])) << name;
    }

    AdbCommand adb;
    std::vector<TASK_STRUCT> added;
    apkscan::Callbacks cb;
    cb.current = [](const std::string&) {};
    cb.added = [&](TASK_STRUCT t) { added.push_back(std::move(t)); };
    ASSERT_EQ(apkscan::ScanFolder(folder.string(), adb, {}, cb), 0);
    ASSERT_EQ(added.size(), packageOf.size());
    for (size_t i = 0; i < added.size(); ++i) {
        const TASK_STRUCT& t = added[i];
        const std::string name = WideToAnsi(t.name);
        ASSERT_EQ(packageOf.count(name), 1u) << name;
        EXPECT_EQ(t.app.apkName, name);
        APP_STRUCT scripted = NewApp();
        ASSERT_EQ(adb.GetApkInfo2(t.path, scripted, static_cast<int>(i)), 0) << name;
        EXPECT_STREQ(scripted.packageName, t.app.packageName) << name;
        // aapt quotes the name with single quotes, so the badging parse ends it
        // at one it holds, and it escapes a double quote; every other character
        // comes literally, cut to the 128-byte field.
        const std::string& package = packageOf[name];
        if (package.find('"') == std::string::npos) {
            EXPECT_EQ(t.app.packageName, package.substr(0, std::min<size_t>(package.find('\''), 127)))
                << name;
        }
    }
    // The scripts and their result files stay in adbfile.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().extension(), ".apk") << e.path();
}

// Install, start, ps, monkey, the companion's data, force-stop and uninstall on
// simulated phones, with hostile package and activity names and APK paths, one
// phone a serial of shell syntax that names no phone.
TEST_F(HostileNames, DeviceOperationsRunNoCommandOfTheNamesOnThePcOrThePhone) {
    const fs::path folder = Prog("appfile");
    fs::create_directories(folder);
    const std::vector<std::string> packages = {
        "com.h.a;touch markM;mkdir /mnt/sdcard/markN",
        "com.h.b$(touch markO)$(mkdir /mnt/sdcard/markP)",
        "com.h.c`touch markQ``mkdir /mnt/sdcard/markR`",
        "com.h.d\"; touch markS; mkdir /mnt/sdcard/markT; \"",
    };
    // Inspected one after the other, as the page does: each inspection ends the
    // aapt processes before it starts its own.
    std::vector<APP_STRUCT> infos;
    std::vector<fs::path> apks;
    for (const std::string& package : packages) {
        const fs::path apk = folder / (AsFileName(package) + " it's.apk");
        ASSERT_TRUE(WriteApk(apk, package));
        APP_STRUCT info = NewApp();
        ASSERT_EQ(AdbCommand().GetApkInfo(AnsiToWide(apk.string()), info), 0) << apk;
        // aapt prints a double quote escaped; every other character comes literally.
        if (package.find('"') == std::string::npos) {
            EXPECT_STREQ(info.packageName, package.c_str());
        }
        SetField(info.apkName, apk.filename().string());
        infos.push_back(info);
        apks.push_back(apk);
    }
    std::vector<std::function<void()>> bodies;
    for (int slot = 0; slot < kSlots; ++slot) {
        const APP_STRUCT info = infos[static_cast<size_t>(slot)];
        const fs::path apk = apks[static_cast<size_t>(slot)];
        bodies.push_back([slot, apk, info] {
            const std::string package = info.packageName;
            AdbCommand adb;
            adb.apkInfo = info;
            SetField(adb.apkInfo.launchableActivity, "A'; mkdir /mnt/sdcard/markU; touch markV; echo '");
            SetField(adb.device.deviceId, s_farm->Serial(static_cast<size_t>(slot)));
            adb.deviceNo = slot + 1;
            adb.installWaitSeconds = 6;
            adb.SetTestIndex(slot + 1, 1, 1);
            std::string out;
            adb.InstallApk(AnsiToWide(apk.string()), out);
            adb.StartApp2(out);
            adb.CheckProcessExists(package);
            adb.StartLog(slot + 1, 1, 1, 2);
            adb.StartMonkey("GUID-H" + std::to_string(slot), 0);
            // The companion app takes the name as its data and starts.
            EXPECT_EQ(adb.StartRavlinWithData(0, out), 0) << out;
            adb.StopMonkeyAndRavlin();
            adb.StopLog(slot, 0, 2);
            adb.ForceStop(slot, package);
            adb.InstallApk(u"", out);
        });
    }
    bodies.push_back([] {
        AdbCommand adb;
        SetField(adb.device.deviceId, "$(touch markW);`touch markX`'\"");
        SetField(adb.apkInfo.packageName, "com.velmora.sample");
        adb.deviceNo = kSlots + 1;
        adb.installWaitSeconds = 2;
        std::string out;
        EXPECT_EQ(adb.InstallApk(u"", out), -1);
        EXPECT_EQ(adb.CheckProcessExists("com.velmora.sample"), -1);
    });
    std::vector<std::thread> threads;
    for (const auto& body : bodies) threads.emplace_back(body);
    for (auto& t : threads) t.join();

    for (size_t phone = 0; phone < static_cast<size_t>(kSlots); ++phone) {
        for (const char* dir : {"markN", "markP", "markR", "markT", "markU"})
            EXPECT_FALSE(fs::exists(s_farm->PhoneFile(phone, std::string("/mnt/sdcard/") + dir)))
                << phone << " " << dir;
    }
}

// Network tasks whose ids and file URLs are hostile: a name that would leave
// apktemp is never filed, and every other one is fetched, inspected and kept
// under its literal name inside apktemp.
TEST_F(HostileNames, NetworkTaskNamesStayOneFileInsideApktemp) {
    testsupport::ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    const fs::path offers = s_farm->Dir() / "offers";
    fs::create_directories(offers);
    const fs::path good = offers / "good.apk";
    ASSERT_TRUE(WriteApk(good, "com.velmora.good", 20000));
    std::string digest;
    ASSERT_TRUE(SHA1().FileDigest(good.string(), digest));
    const std::string imei = "869999999999777";
    const std::int64_t id =
        service.AddTask(good.string(), 1, testsupport::ServiceFixture::TimeFromNow(86400), imei);
    ASSERT_GT(id, 0);
    const std::string url = service.BaseUrl() + "/files/tasks/" + std::to_string(id) + "/good.apk";

    struct Offer {
        std::string taskId, fileUrl;
        std::string localName;  // "" never filed; "-" filed, but nothing to keep
    };
    const std::vector<Offer> offered = {
        {"$(touch markY)", url, "$(touch markY)_good.apk"},
        {"`touch markZ`", url, "`touch markZ`_good.apk"},
        {";touch markAA;", url, ";touch markAA;_good.apk"},
        {"' \\\"q", url, "' \\_good.apk"},  // the quote ends the value there
        {"../../markAB", url, ""},
        {"..", url, ""},
        {"9", service.BaseUrl() + "/files/tasks/9/..%2F..%2FmarkAC.apk", ""},
        // Served by no one: filed, its download fails, nothing is left.
        {"10", service.BaseUrl() + "/files/tasks/10/$(touch markAD).apk", "-"},
        {"11", service.BaseUrl() + "/files/tasks/11/a;touch markAE;.apk", "-"},
        // Cut to the 16-byte id field: still one plain name.
        {"$(touch markAF)" + std::string(40, 'x'), url, "$(touch markAF)_good.apk"},
    };
    std::string reply = "{\"retcode\":\"0\",\"message\":\"ok\",\"data\":[";
    for (size_t i = 0; i < offered.size(); ++i) {
        if (i > 0) reply += ",";
        reply += "{\"product_title\":\"t\",\"task_id\":\"" + offered[i].taskId + "\",\"sha1\":\"" + digest +
                 "\",\"end_time\":\"" + testsupport::ServiceFixture::TimeFromNow(86400) +
                 "\",\"runNumber\":\"1\",\"file_url\":\"" + offered[i].fileUrl + "\",\"deviceId\":\"" + imei +
                 "\"}";
    }
    reply += "]}";
    testsupport::FaultRule answer;
    answer.path = "/Auto/Service";
    answer.type = "assign_task";
    answer.status = 200;
    answer.body = reply;
    answer.count = 0;
    ASSERT_TRUE(service.AddFault(answer));

    const CServiceRequest request(service.HostPort());
    DEVICE_STRUCT phone = NewDevice();
    SetField(phone.deviceId, s_farm->Serial(0));
    SetField(phone.imei, imei);
    SetField(phone.brandName, "Velmora");
    SetField(phone.deviceName, "H");
    std::vector<NetTask> table;
    ASSERT_EQ(MatchNetTasks(0, {phone}, request, service.Login(), table), 0);
    std::set<std::string> filed;
    for (const NetTask& t : table) filed.insert(t.localName);
    std::set<std::string> kept;
    for (const Offer& o : offered) {
        if (!o.localName.empty() && o.localName != "-") kept.insert(o.localName);
    }
    for (const std::string& name : kept) EXPECT_EQ(filed.count(name), 1u) << name;
    EXPECT_EQ(filed.size(), kept.size() + 2);  // and the two that are never served

    NetTaskQueue queue;
    ASSERT_EQ(DownloadNetTasks(table, s_prog->string(), queue), 0);
    std::set<std::string> queued;
    for (const QueuedNetTask& e : queue) {
        queued.insert(e.task.localName);
        EXPECT_STREQ(e.apkInfo.packageName, "com.velmora.good") << e.task.localName;
        EXPECT_EQ(fs::path(WideToAnsi(e.path)), Prog("apktemp") / e.task.localName);
    }
    EXPECT_EQ(queued, kept);
    std::set<std::string> inApktemp;
    for (const auto& e : fs::directory_iterator(Prog("apktemp")))
        inApktemp.insert(e.path().filename().string());
    EXPECT_EQ(inApktemp, kept);
    // Nothing named after a task beside the program folder or the service's.
    for (const fs::path& dir : {s_farm->Dir(), service.Dir()})
        EXPECT_EQ(Marks(dir), std::vector<std::string>{});
}
