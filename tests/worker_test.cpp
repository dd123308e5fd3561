/*
 * Checks a phone-testing worker at two levels. Small helpers for GUID text, round counts and
 * report bodies are tested with plain values; whole CMainTestPhone runs are then driven against a
 * farm of simulated phones and a local service. The Worker fixture builds that environment once
 * and shares it through static pointers, with one slot number selecting the phone, its entry in
 * the device list and its IMEI. A run gets a WorkerContext whose sink is an EventLog. After the
 * run, tests compare the posted codes with what the service stored under the package's GUID, and
 * some also look for leftover files or processes.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adaptation/main_test_phone.h"
#include "adaptation/ravlin_report.h"
#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "foundation/debug_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"
#include "support/start_hold.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace Json {
// Readable failure messages for compared JSON values.
void PrintTo(const Value& value, std::ostream* os) {
    *os << value.toStyledString();
}
}  // namespace Json

// ---------------------------------------------------------------- pure parts

TEST(Guid, UpperCaseVersionFourTextNewEveryTime) {
    // Collects the texts so that a repeated one shows up as a smaller set at the end.
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string g = MakeGuidText();
        ASSERT_EQ(g.size(), 36u) << g;
        for (std::size_t k = 0; k < g.size(); ++k) {
            // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping. Lower-case hex digits fail
            // the other branch.
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(g[k], '-') << g;
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(g[k])) || (g[k] >= 'A' && g[k] <= 'F'))
                    << g;
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the RFC variant bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(g[14], '4') << g;
        EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(Rounds, NetworkTaskRunNumberOrTheSetting) {
    // The setting passed below is 3. Zero, negative, empty, non-numeric and overflowing texts fall
    // back to it, while "7x" counts as 7 because leading digits are enough.
    const std::pair<const char*, int> cases[] = {{"5", 5},   {"12", 12}, {"1", 1},
                                                 {"0", 3},   {"-2", 3},  {"", 3},
                                                 {"abc", 3}, {"7x", 7},  {"99999999999", 3}};
    for (const auto& [text, rounds] : cases) {
        // A fresh zeroed task per case keeps the text of the previous case out of this one.
        NetTask task{};
        SetField(task.runNumber, text);
        EXPECT_EQ(NetTaskRounds(task, 3), rounds) << text;
    }
}

TEST(RavlinReport, FailureReportKeysFailuresByOrdinalAndRoundByFailId) {
    PackageRounds rounds;
    // The vectors count from 0, so the failures set at indexes 1 and 4 belong to rounds 2 and 5.
    rounds.Reset(5);
    rounds.runRet[1] = rounds.runRet[4] = -1;
    rounds.runOut[1] = "Error: Activity class {a/b} does not exist.";
    rounds.runOut[4] = "second";
    rounds.ravlinRunRet[2] = -1;
    rounds.ravlinRunOut[2] = "companion";
    RavlinInstallRecord ravlin{};
    ravlin.installOK = 1;

    Json::Value body = BuildFailReportBody("G", rounds, ravlin);
    EXPECT_EQ(body["type"], "tordex_ravlin_fail");
    EXPECT_EQ(body["params"]["guid"], "G");
    const Json::Value& t = body["params"]["data"]["tordex"];
    const Json::Value& r = body["params"]["data"]["ravlin"];
    EXPECT_EQ(t["install"], "");
    EXPECT_EQ(t["uninstall"], "");
    // A step without failures is an empty string, and jsoncpp refuses a key lookup on a string, so
    // the object check has to come first and end the test.
    ASSERT_TRUE(t["run"].isObject());
    EXPECT_EQ(t["run"].size(), 2u);
    // The key is the failure's place among the failures and fail_id is the round. Index 1 is the
    // first failure and gives key "1" with id "2"; index 4 is the second and gives key "2" with id
    // "5".
    EXPECT_EQ(t["run"]["1"]["fail_id"], "2");
    EXPECT_EQ(t["run"]["1"]["fail_message"], rounds.runOut[1]);
    EXPECT_EQ(t["run"]["2"]["fail_id"], "5");
    EXPECT_EQ(r["run"]["1"]["fail_id"], "3");
    EXPECT_EQ(r["run"]["1"]["fail_message"], "companion");
    EXPECT_EQ(r["install"], "");
    EXPECT_EQ(r["uninstall"], "");

    // The companion-install record alone decides R's install and uninstall, not keyed.
    ravlin.installOK = 0;
    ravlin.uninstallRet = -1;
    std::strcpy(ravlin.installOut, "Failure [X]");
    std::strcpy(ravlin.uninstallOut, "Failure [DELETE_FAILED_INTERNAL_ERROR]");
    // The rounds are empty here, so whatever stands under install and uninstall can only have come
    // from the record.
    body = BuildFailReportBody("G", PackageRounds{}, ravlin);
    const Json::Value& r2 = body["params"]["data"]["ravlin"];
    EXPECT_EQ(r2["install"]["fail_id"], "1");
    EXPECT_EQ(r2["install"]["fail_message"], "Failure [X]");
    EXPECT_EQ(r2["uninstall"]["fail_message"], "Failure [DELETE_FAILED_INTERNAL_ERROR]");
    EXPECT_EQ(r2["run"], "");
    EXPECT_EQ(body["params"]["data"]["tordex"]["install"], "");
}

TEST(RavlinReport, StatisticsListsAndPermission) {
    RavlinMonkeyData data;
    data.ravlinInstall = 1;
    data.testTimes = 5;
    data.guid = "G";
    // Indexes 1 and 4 failed: three rounds passed, and the failing ones are listed from 1 as
    // "2,5".
    data.ravlinRunRet = {0, -1, 0, 0, -1};
    data.monkeyRet = {0, 0, 0, 0, 0};
    // One input fills two fields: the same list is expected under log_fail and copy_log_fail.
    data.logFail = "2,5";
    const Json::Value body = BuildRavlinMonkeyBody(data);
    const Json::Value& p = body["params"];
    EXPECT_EQ(body["type"], "ravlin_monkey_data");
    EXPECT_EQ(p["ravlin_install"], "1");
    EXPECT_EQ(p["test_times"], "5");
    EXPECT_EQ(p["ravlin_run_OK"], "3");
    EXPECT_EQ(p["ravlin_run_fail"], "2,5");
    EXPECT_EQ(p["monkey_run_OK"], "5");
    EXPECT_EQ(p["monkey_run_fail"], "");
    EXPECT_EQ(p["log_path"], "mnt/sdcard/ravlin/log/");
    EXPECT_EQ(p["log_fail"], "2,5");
    EXPECT_EQ(p["copy_log_fail"], "2,5");
    EXPECT_EQ(p["permission"], "OK");
    // Pins the number of parameters, so a field added or dropped shows up even if it is not
    // compared above.
    EXPECT_EQ(p.size(), 13u);

    struct Case {
        // Runs parallel to pull: the same index describes one file, whether it is missing and what
        // the pull answered.
        std::vector<bool> missing;
        std::vector<std::string> pull;
        const char* permission;
    };
    // Only a missing file whose answer speaks of denied permission yields "fail". A file that
    // simply does not exist on the phone still counts as "OK".
    const Case cases[] = {
        {{false, false}, {"", ""}, "OK"},
        {{true, false}, {"adb: error: remote object '/x' does not exist", ""}, "OK"},
        {{true, false}, {"adb: error: failed to stat remote object: Permission denied", ""}, "fail"},
        // The CSV arrived: what the answer says does not matter.
        {{false, false}, {"Permission denied", ""}, "OK"},
    };
    for (const Case& c : cases) EXPECT_EQ(PermissionState(c.missing, c.pull), c.permission) << c.pull[0];
}

// ---------------------------------------------------------------- against phones and the service

namespace {

constexpr const char* kSamplePackage = "com.velmora.sample";
constexpr const char* kSampleActivity = "com.velmora.sample.MainActivity";
// Paths built from this name contain a space, so code that puts them on a command line has to
// quote them.
constexpr const char* kSampleName = "sample game.apk";

// Each value is an index into the phone specs and the device list as well as the input of ImeiOf,
// so the values must run from 0 without gaps and kSlotCount must stay last. The first five are
// used together in the fault test; kNetwork and kStop are phones without a fault for the tests
// that need one to themselves.
enum Slot : int {
    kClean = 0,
    kInstallFails = 1,
    kCrashes = 2,
    kMissingActivity = 3,
    kNoCompanion = 4,
    kNetwork = 5,
    kStop = 6,
    kSlotCount = 7,
};

// Thirteen fixed digits and a two-digit number make the 15 digits of an IMEI. Adding 10 keeps the
// number at two digits: slot 6 ends in 16.
std::string ImeiOf(int slot) {
    return "8691234500000" + std::to_string(10 + slot);
}

// Every event a worker posted, copied out of the records.
class EventLog : public IPageEventSink {
  public:
    // Holds the messages by value, so an entry can be read after the event is gone. The rounds are
    // kept alive by shared ownership instead.
    struct Entry {
        int message = 0;
        std::int64_t code = 0;
        ThreadMsg msg{};
        DeviceIdMsg id{};
        std::uint64_t generation = 0;
        std::shared_ptr<const PackageOutcomeMsg> rounds;  // a package's classified rounds
    };
    // Called on the worker's thread with every state code.
    std::function<void(int code)> onCode;

    void PostPageEvent(PageEvent event) override {
        Entry e;
        e.message = event.message;
        e.code = event.wParam;
        e.generation = event.generation;
        if (event.threadMsg) e.msg = *event.threadMsg;
        if (event.deviceIdMsg) e.id = *event.deviceIdMsg;
        // Slot and task of a rounds event lie in its own record. Copied into msg, they let a test
        // check the entries of a run in one loop, whatever their message.
        if (event.packageRounds) {
            e.msg.slot = static_cast<std::uint8_t>(event.packageRounds->slot);
            e.msg.taskKind = static_cast<std::uint8_t>(event.packageRounds->taskKind);
            e.msg.taskRow = static_cast<std::uint8_t>(event.packageRounds->taskRow);
            e.rounds = event.packageRounds;
        }
        {
            // The lock ends with this block, before onCode runs. A callback may therefore read the
            // log without deadlock, and finds the event that triggered it already recorded.
            std::lock_guard lock(m_mutex);
            m_entries.push_back(e);
        }
        // Device id and rounds events are kept out, so that their wParam is not taken for a state
        // code.
        if (onCode && event.message != msg::kDeviceId && event.message != msg::kPackageRounds)
            onCode(static_cast<int>(event.wParam));
    }
    // Returns a copy made under the lock, so the caller can walk it while a worker goes on
    // posting.
    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // Keeps the posting order, which the tests compare as exact sequences.
    std::vector<int> Codes(int message) const {
        std::vector<int> codes;
        for (const Entry& e : Entries())
            if (e.message == message) codes.push_back(static_cast<int>(e.code));
        return codes;
    }

  private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// The names of the files in a zip.
std::map<std::string, std::string> ZipEntries(const std::string& path) {
    // Maps each name to its unpacked content. An archive that cannot be opened gives an empty map,
    // which the callers' size checks then report.
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen(path.c_str());
    if (zip == nullptr) return entries;
    for (int ok = unzGoToFirstFile(zip); ok == UNZ_OK; ok = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info info;
        // An unreadable entry header ends the walk; the entries found so far are returned and the
        // archive is still closed below.
        if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::string content(info.uncompressed_size, '\0');
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
            unzCloseCurrentFile(zip);
        }
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// What the service holds about one package (by its GUID).
struct Stored {
    // A body the service did not store stays null. Lookups in a const null value give null again,
    // so a missing record fails the comparisons instead of breaking the lookup.
    Json::Value appParams, failReport, ravlinData;            // the "params" of each body
    std::map<std::string, std::vector<std::string>> uploads;  // upload word -> stored paths
};

// Fixture whose environment lives for the whole suite, because a test uses the phones, the adb
// server and the service together. The service's store is not emptied between tests, so records
// must be picked by GUID with Find.
class Worker : public ::testing::Test {
  protected:
    // The steps build on each other: the program folder lies inside the farm's directory, the
    // sample package is written into that folder, and the plan takes the package's digest. Moving
    // a step ahead of the one it reads from would dereference a pointer that is still null.
    static void SetUpTestSuite() {
        // Static, because the filter below reads it without a capture and stays installed after
        // this function has returned.
        static const std::string mark = std::to_string(getpid());
        // Child processes inherit the environment, so this mark has to be set before the farm
        // starts its processes. The filter then recognises processes of this run by its pid and
        // ignores those of another run on the same machine.
        setenv("VELMORA_WORKER_TEST_OWNER", mark.c_str(), 1);
        plat::SetProcessFilter(
            [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_WORKER_TEST_OWNER", mark); });
        SetDebugLogEcho(nullptr);
        SetDebugLogDebuggerOutput(nullptr);

        // One spec per slot. The loop gives them all a model, an IMEI and the same install time;
        // the faults are added afterwards by slot.
        std::vector<testsupport::PhoneSpec> phones(kSlotCount);
        for (int s = 0; s < kSlotCount; ++s) {
            phones[static_cast<std::size_t>(s)]
                .Model("MI " + std::to_string(s))
                .Imei(ImeiOf(s))
                .InstallMs(300);
        }
        phones[kInstallFails].InstallFailure("INSTALL_FAILED_INSUFFICIENT_STORAGE");
        phones[kCrashes].CrashAfterSec(5);
        phones[kMissingActivity].MissingActivity();
        phones[kNoCompanion].WithoutCompanion();
        // Held by pointer so that the teardown decides when the farm and the service end, rather
        // than the destruction of statics at exit.
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(kSlotCount));

        // The folder name contains a space as well, so the program folder's own path needs quoting
        // too.
        s_prog = new fs::path(s_farm->Dir() / "velmora prog");
        ASSERT_TRUE(StageAdbFile(s_prog->string()));
        fs::create_directories(*s_prog / "appfile");
        ASSERT_TRUE(testsupport::WriteRavlinApk(s_prog->string()));
        plat::OverrideProgramDir(s_prog->string());
        // The copies are prepared for as many slots as there are phones. SlotToolsRunning later
        // recognises a slot's processes by the per-slot names.
        AdbCommand().PrepareAdbCopies(kSlotCount);

        // Package, activity and version must match the APP_STRUCT filled in further down, since
        // the plan is written by hand here and not read from the package.
        apkgen::ApkSpec sample;
        sample.packageName = kSamplePackage;
        sample.launchableActivity = kSampleActivity;
        sample.versionName = "2.3";
        ASSERT_TRUE(apkgen::WriteApk(SampleApk(), sample));
        // The string is allocated inside the argument list and filled with the digest of the file
        // just written. The plan and the network queue both use it, and the service is expected to
        // receive it.
        ASSERT_TRUE(SHA1().FileDigest(SampleApk(), *(s_sha1 = new std::string)));

        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
        ::m_httpReq.SetServiceHost(s_service->HostPort());
        // Host and user have to be set before the login, which answers 0 on success.
        SetLoginUser(s_service->User(), s_service->Password());
        ASSERT_EQ(::m_httpReq.LoginRequest(), 0);

        // The global list is filled in slot order, because a worker is given only a slot number
        // and its phone must stand at that position.
        DeviceList& list = TheDeviceList();
        list.devices.clear();
        for (int s = 0; s < kSlotCount; ++s) {
            DEVICE_STRUCT d = NewDevice();
            SetField(d.deviceId, s_farm->Serial(static_cast<std::size_t>(s)));
            SetField(d.brandName, "Xiaomi");
            SetField(d.deviceName, "MI " + std::to_string(s));
            // The service is expected to get this split into "Android" and "10". Brand and device
            // name are joined instead: slot 0 reports "Xiaomi MI 0".
            SetField(d.sysVersion, "Android10");
            SetField(d.imei, ImeiOf(s));
            d.lineType = 2;
            list.devices.push_back(d);
        }
        // The count is a separate field and must be kept equal to the size of the vector.
        list.count = kSlotCount;

        // The plan's four lists are parallel: the same index in paths, names, apps and sha1
        // describes one package, so an addition must go into all of them.
        s_plan = new LocalTestPlan;
        APP_STRUCT app = NewApp();
        SetField(app.apkName, kSampleName);
        SetField(app.packageName, kSamplePackage);
        SetField(app.versionName, "2.3");
        SetField(app.launchableActivity, kSampleActivity);
        s_plan->paths.push_back(AnsiToWide(SampleApk()));
        s_plan->names.push_back(AnsiToWide(kSampleName));
        s_plan->apps.push_back(app);
        s_plan->sha1.push_back(*s_sha1);
    }

    // The service and the farm end first, while the program folder is still in force; the global
    // state is put back after that.
    static void TearDownTestSuite() {
        delete s_service;
        delete s_farm;
        plat::OverrideProgramDir("");
        // The list is global, so it is emptied to keep these phones from other suites in the same
        // program.
        TheDeviceList() = DeviceList{};
        delete s_prog;
        delete s_plan;
        delete s_sha1;
        s_service = nullptr;
        s_farm = nullptr;
        s_prog = nullptr;
    }

    static std::string SampleApk() { return (*s_prog / "appfile" / kSampleName).string(); }
    static fs::path Prog(const std::string& relative) { return *s_prog / relative; }

    // Defaults for a local run of two rounds. The context points to the sink and the shared plan,
    // so both must outlive the worker. Generation 7 is an arbitrary mark that the tests expect
    // back in the events.
    static WorkerContext Context(EventLog& sink, std::stop_token stop = {}) {
        WorkerContext c;
        c.sink = &sink;
        c.generation = 7;
        c.localPlan = s_plan;
        c.settings.testTimes = 2;
        c.settings.spaceTime = 0;
        c.settings.waitInstall = 6;
        c.settings.runTime = 2;
        // With the default argument this is a token without a source, so the worker can never be
        // asked to stop.
        c.stop = std::move(stop);
        return c;
    }

    // A worker's whole run; returns the GUID of its last package.
    static std::string RunWorker(int slot, int mode, WorkerContext context) {
        CMainTestPhone worker(std::move(context));
        // The worker has to be told its slot and mode before Working. The tests use mode 1 with a
        // local plan and mode 0 with a network queue.
        worker.InitData(slot, mode);
        // A non-fatal check, so the GUID is returned and can be looked up even when the run
        // failed.
        EXPECT_EQ(worker.Working(), 0);
        return worker.Guid();
    }

    // Fetches the service's whole store on each call and keeps what belongs to the GUID. If a
    // record type occurs twice for it, the later row wins, while uploads are all collected under
    // their word.
    static Stored Find(const std::string& guid) {
        Stored out;
        const Json::Value dump = ParseJson(s_service->Dump());
        for (const Json::Value& row : dump["results"]) {
            // The body is stored as JSON text inside the dump, hence the second parse.
            const Json::Value body = ParseJson(row["body"].asString());
            if (body["params"]["guid"].asString() != guid) continue;
            const std::string type = row["type"].asString();
            if (type == "app_params") out.appParams = body["params"];
            if (type == "tordex_ravlin_fail") out.failReport = body["params"];
            if (type == "ravlin_monkey_data") out.ravlinData = body["params"];
        }
        for (const Json::Value& row : dump["uploads"]) {
            // Searching backwards from position 0 tests for a prefix: uploaded files are tied to a
            // package by a name that begins with its GUID.
            if (row["original_name"].asString().rfind(guid, 0) == 0)
                out.uploads[row["kind"].asString()].push_back(row["path"].asString());
        }
        return out;
    }

    // Files of the program's work folders that a finished package must not leave.
    // (Step logs start with slot + 1, saved records with the slot.)
    static std::vector<std::string> LeftOver(int slot, const std::string& guid) {
        std::vector<std::string> left;
        for (const char* folder : {"logfile", "monkeylog", "ravlinlog"}) {
            // The iterator throws when a folder does not exist, so this must be called after a run
            // has created them.
            for (const auto& entry : fs::directory_iterator(Prog(folder))) {
                const std::string name = entry.path().filename().string();
                const std::string ext = entry.path().extension().string();
                // A file belongs to the slot by GUID or by number: for slot 2 these are "3_….txt"
                // and "2_….dat". The underscore keeps number 1 from matching a name that begins
                // with 10.
                if (name.find(guid) != std::string::npos ||
                    (ext == ".txt" && name.rfind(std::to_string(slot + 1) + "_", 0) == 0) ||
                    (ext == ".dat" && name.rfind(std::to_string(slot) + "_", 0) == 0))
                    left.push_back(std::string(folder) + "/" + name);
            }
        }
        return left;
    }

    // Starts one thread per body and returns only when all have ended. Bodies may therefore
    // capture the caller's locals by reference, and the caller may read their results afterwards
    // without a lock.
    static void RunTogether(const std::vector<std::function<void()>>& bodies) {
        std::vector<std::thread> threads;
        for (const auto& body : bodies) threads.emplace_back(body);
        for (auto& t : threads) t.join();
    }

    static testsupport::PhoneFarm* s_farm;
    static testsupport::ServiceFixture* s_service;
    static fs::path* s_prog;
    static LocalTestPlan* s_plan;
    static std::string* s_sha1;
};

testsupport::PhoneFarm* Worker::s_farm = nullptr;
testsupport::ServiceFixture* Worker::s_service = nullptr;
fs::path* Worker::s_prog = nullptr;
LocalTestPlan* Worker::s_plan = nullptr;
std::string* Worker::s_sha1 = nullptr;

// The codes of one round, from its code 13 up to the next round or the counting.
std::vector<std::vector<int>> SplitRounds(const std::vector<int>& codes) {
    std::vector<std::vector<int>> rounds;
    for (int code : codes) {
        // A round opens with 13 in a local run and with 12 in a network run. Codes before the
        // first opener are dropped: 10, 13, 14, 13, 14, 25, 26 becomes two lists of 13, 14.
        if (code == 13 || code == 12) rounds.emplace_back();
        if (code == 25) break;
        if (!rounds.empty()) rounds.back().push_back(code);
    }
    return rounds;
}

// The command lines of the slot's adb copies still running. A server that one
// of them started carries its name but serves every phone; it is not the slot's.
std::string SlotToolsRunning(int slot) {
    // An empty result means nothing is running; otherwise the text names the leftovers in the
    // failure message.
    std::string left;
    for (const std::string& name : {AdbCommand::SlotAdbName(slot), AdbCommand::MonkeyAdbName(slot)}) {
        for (pid_t pid : plat::FindProcessesByName(name, false)) {
            if (plat::ProcessHasArg(pid, "fork-server")) continue;
            std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
            // The kernel separates the arguments with zero bytes, which would cut the text short
            // or make it unreadable when printed.
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            left += cmdline + "\n";
        }
    }
    return left;
}

// What a host sees of each package's rounds.
class RoundsLog : public IPackageRoundsObserver {
  public:
    struct Call {
        int slot, taskKind, taskRow;
        PackageRounds rounds;
    };
    // Copies the rounds under the lock, because the reference need not stay valid after the call
    // and the test reads from another thread.
    void OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({slot, taskKind, taskRow, rounds});
    }
    std::vector<Call> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// A step with failures is an object with one member per failure. The empty string of a passing
// step, and a step that was never reported, count as 0.
std::size_t Entries(const Json::Value& step) {
    return step.isObject() ? step.size() : 0;
}

}  // namespace

// Runs the companion phase on four phones, then one package for two rounds on five phones at once.
// Each worker is judged by its events, the rounds its host saw, the service's records and the
// files left behind.
TEST_F(Worker, CompanionPhaseThenOnePackageOnEveryFault) {
    // The companion phase first, as a run does; its result goes on to the slot's worker.
    std::map<int, RavlinInstallRecord> saved;
    std::map<int, std::unique_ptr<EventLog>> phaseLogs;
    std::vector<std::function<void()>> bodies;
    std::mutex savedMutex;
    for (int slot : {kClean, kInstallFails, kCrashes, kMissingActivity}) {
        // The log is created before any thread starts, so the threads use only their own log and
        // never touch the map.
        phaseLogs[slot] = std::make_unique<EventLog>();
        EventLog* log = phaseLogs[slot].get();
        bodies.push_back([slot, log, &saved, &savedMutex] {
            CMainTestPhone companion(Context(*log));
            EXPECT_EQ(companion.RunRavlinApp(slot), 0);
            // Several threads insert into the same map here, and an insertion changes its
            // structure, so it needs the lock.
            std::lock_guard lock(savedMutex);
            saved[slot] = companion.RavlinSaved();
        });
    }
    RunTogether(bodies);

    for (const auto& [slot, log] : phaseLogs) {
        SCOPED_TRACE("companion phase of slot " + std::to_string(slot));
        const bool fails = slot == kInstallFails;
        // A failed install swaps 34 for 33 but does not end the phase: 35 and 38 follow either
        // way.
        EXPECT_EQ(log->Codes(msg::kRavlinState), (std::vector<int>{32, fails ? 33 : 34, 35, 38}));
        EXPECT_EQ(saved[slot].installOK, fails ? 0 : 1);
        // Kept in a local because each call returns a new copy; iterators taken from two calls
        // would not belong together.
        const auto entries = log->Entries();
        const auto id = std::find_if(entries.begin(), entries.end(),
                                     [](const EventLog::Entry& e) { return e.message == msg::kDeviceId; });
        ASSERT_NE(id, entries.end());
        // Without its companion app the phone wrote no identifier: "not read".
        EXPECT_EQ(id->code, fails ? 1 : 0);
        EXPECT_EQ(id->id.slot, slot);
        EXPECT_EQ(std::string(id->id.imei), fails ? "" : ImeiOf(slot));
        EXPECT_EQ(std::string(id->id.serial), s_farm->Serial(static_cast<std::size_t>(slot)));
        EXPECT_EQ(id->generation, 7u);
    }
    EXPECT_NE(std::string(saved[kInstallFails].installOut).find("INSTALL_FAILED_INSUFFICIENT_STORAGE"),
              std::string::npos);
    // The install logs are gone; the failed one reached the service as a companion failure log.
    for (const auto& entry : fs::directory_iterator(Prog("logfile"))) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".log" || ext == ".zip") ADD_FAILURE() << "left in logfile: " << entry.path().filename();
    }
    const Json::Value dump = ParseJson(s_service->Dump());
    int failLogs = 0;
    for (const Json::Value& row : dump["uploads"]) {
        // Walks everything the service holds, not just this phase. Only the phone with the failing
        // install may have sent such a log, as a zip with a single file.
        if (row["kind"] != "ravlin_fail_upload") continue;
        ++failLogs;
        const auto files = ZipEntries(row["path"].asString());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::path(files.begin()->first).extension(), ".log");
    }
    EXPECT_EQ(failLogs, 1);

    // One package, two rounds, on every fault at once.
    struct Case {
        int slot;
        int install, run, unload;                // counts in the "app_params" record
        // Failures reported for the tested package. Together with the counts above they add up for
        // a step that was tried: a crash on both starts gives run 0 and tRun 2.
        std::size_t tInstall, tRun, tUninstall;  // failure entries in T
        const char* failText;                    // in every T entry
        std::size_t rRun;                        // failed companion runs
        const char* ravlinInstall;
        const char* logFail;
        std::vector<int> round;  // the codes of each round
        std::set<std::string> uploads;
    };
    const std::vector<int> passing = {13, 14, 15, 16, 18, 35, 36, 39, 40, 18, 20, 22, 23};
    // Parts from the passing sequence after 18: 21 replaces the companion and monkey codes, and 22
    // and 23 still follow. The package is uninstalled after a failed start, hence an unload count
    // of 2; a failed install ends its round at 17 and has nothing to uninstall.
    const std::vector<int> startFails = {13, 14, 15, 16, 18, 21, 22, 23};
    // clang-format off
    const Case cases[] = {
        {kClean, 2, 2, 2, 0, 0, 0, "", 0, "1", "", passing,
         {"monkey_file_upload", "ravlin_file_upload"}},
        {kInstallFails, 0, 0, 0, 2, 0, 0, "INSTALL_FAILED_INSUFFICIENT_STORAGE", 0, "0", "1,2",
         {13, 14, 15, 17}, {"zip_file_upload"}},
        {kCrashes, 2, 0, 2, 0, 2, 0, "Starting: Intent", 0, "1", "1,2", startFails,
         {"zip_file_upload"}},
        // (The answer is read 5 s after the start, so the error line of a slow
        // phone may come too late for it; the start answer is always there.)
        {kMissingActivity, 2, 0, 2, 0, 2, 0, "Starting: Intent", 0, "1", "1,2", startFails,
         {"zip_file_upload"}},
        {kNoCompanion, 2, 2, 2, 0, 0, 0, "", 2, "0", "1,2",
         {13, 14, 15, 16, 18, 35, 37, 39, 40, 18, 20, 22, 23}, {"monkey_file_upload"}},
    };
    // clang-format on
    std::map<int, std::unique_ptr<EventLog>> logs;
    // A map keeps its elements in place as it grows, so the pointers handed to the workers stay
    // valid.
    std::map<int, RoundsLog> observers;
    std::map<int, std::string> guids;
    bodies.clear();
    for (const Case& c : cases) {
        logs[c.slot] = std::make_unique<EventLog>();
        WorkerContext context = Context(*logs[c.slot]);
        context.roundsObserver = &observers[c.slot];
        context.ravlinSaved = saved[c.slot];  // zero for the phone without a companion phase
        // Inserts the key before the threads start. Each thread then assigns to its own existing
        // element, which needs no lock; inserting from the threads would.
        guids[c.slot];
        bodies.push_back([slot = c.slot, context, &guids] { guids[slot] = RunWorker(slot, 1, context); });
    }
    RunTogether(bodies);

    for (const Case& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        const std::string& guid = guids[c.slot];
        const std::vector<int> codes = logs[c.slot]->Codes(msg::kThreadState);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), 10);
        // The fault of a phone repeats, so both rounds must post the same codes.
        EXPECT_EQ(SplitRounds(codes), (std::vector<std::vector<int>>{c.round, c.round}));
        // The minimum keeps the start inside the vector when fewer than ten codes came; the
        // comparison then fails cleanly instead of reading before the beginning.
        const std::vector<int> tail(codes.end() - std::min<std::ptrdiff_t>(10, std::ssize(codes)),
                                    codes.end());
        // The closing codes are the same for each fault: a package whose rounds all failed is
        // still counted and reported to the end.
        EXPECT_EQ(tail, (std::vector<int>{25, 26, 27, 42, 43, 44, 46, 11, 29, 30}));
        for (const EventLog::Entry& e : logs[c.slot]->Entries()) {
            EXPECT_EQ(e.msg.slot, c.slot);
            EXPECT_EQ(e.msg.taskKind, 0);
            EXPECT_EQ(e.generation, 7u);
        }

        // The host saw the package's rounds once, with what the failed steps answered.
        const std::vector<RoundsLog::Call> seen = observers[c.slot].Calls();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].slot, c.slot);
        EXPECT_EQ(seen[0].taskKind, 0);
        EXPECT_EQ(seen[0].taskRow, 0);
        const PackageRounds& rounds = seen[0].rounds;
        ASSERT_EQ(rounds.Rounds(), 2);
        // Two rounds less the passed ones gives the failed ones, which must agree with the number
        // of entries in the report.
        EXPECT_EQ(static_cast<std::size_t>(2 - PassedRoundCount(rounds.installRet)), c.tInstall);
        EXPECT_EQ(static_cast<std::size_t>(2 - PassedRoundCount(rounds.runRet)), c.tRun);
        for (std::size_t r = 0; r < 2; ++r) {
            if (rounds.installRet[r] != 0) {
                EXPECT_NE(rounds.installOut[r].find(c.failText), std::string::npos);
            }
            if (rounds.runRet[r] != 0) {
                EXPECT_NE(rounds.runOut[r].find(c.failText), std::string::npos);
            }
        }

        const Stored stored = Find(guid);
        const Json::Value& app = stored.appParams;
        EXPECT_EQ(app["install"], std::to_string(c.install));
        EXPECT_EQ(app["run"], std::to_string(c.run));
        EXPECT_EQ(app["unload"], std::to_string(c.unload));
        EXPECT_EQ(app["test_num"], "2");
        EXPECT_EQ(app["phoneModel"], "Xiaomi MI " + std::to_string(c.slot));
        EXPECT_EQ(app["phoneSystem"], "Android");
        EXPECT_EQ(app["phoneVersion"], "10");
        EXPECT_EQ(app["sha1"], *s_sha1);
        EXPECT_EQ(app["app_name"], kSampleName);
        EXPECT_EQ(app["packageName"], kSamplePackage);
        // A local run has no task, which the record shows as "0".
        EXPECT_EQ(app["task_id"], "0");

        const Json::Value& t = stored.failReport["data"]["tordex"];
        const Json::Value& r = stored.failReport["data"]["ravlin"];
        EXPECT_EQ(Entries(t["install"]), c.tInstall);
        EXPECT_EQ(Entries(t["run"]), c.tRun);
        EXPECT_EQ(Entries(t["uninstall"]), c.tUninstall);
        for (const char* step : {"install", "run", "uninstall"}) {
            // A passing step is a string and has no numbered entries to look up.
            if (!t[step].isObject()) continue;
            // With both rounds failing, the ordinal and the round number coincide, so key and id
            // are equal here.
            EXPECT_EQ(t[step]["1"]["fail_id"], "1");
            EXPECT_EQ(t[step]["2"]["fail_id"], "2");
            for (const Json::Value& entry : t[step])
                EXPECT_NE(entry["fail_message"].asString().find(c.failText), std::string::npos)
                    << entry.toStyledString();
        }
        EXPECT_EQ(Entries(r["run"]), c.rRun);
        // Install details of the companion are expected exactly where its record does not say
        // installed: the phone with the failing install and the one that had no companion phase.
        EXPECT_EQ(r["install"].isObject(), std::string(c.ravlinInstall) != "1");
        EXPECT_EQ(r["uninstall"], "");

        const Json::Value& data = stored.ravlinData;
        EXPECT_EQ(data["ravlin_install"], c.ravlinInstall);
        EXPECT_EQ(data["test_times"], "2");
        EXPECT_EQ(data["log_fail"], c.logFail);
        EXPECT_EQ(data["permission"], "OK");

        // Only the kinds are compared here; how many files came under a word is checked further
        // down for two of the phones.
        std::set<std::string> kinds;
        for (const auto& [kind, paths] : stored.uploads) kinds.insert(kind);
        EXPECT_EQ(kinds, c.uploads);
        for (const std::string& file : LeftOver(c.slot, guid)) ADD_FAILURE() << "left behind: " << file;
    }

    // What each phone's rounds came to, with the line that says why, and what the service was told.
    using outcome::Kind;
    // None stands for a stage that was not reached, as opposed to one that failed.
    const Kind P = Kind::Passed, N = Kind::None;
    struct Outcomes {
        int slot;
        // Stages in the order install, start, companion, monkey, uninstall. A failed start leaves
        // the middle two at None while the uninstall still passes; a failed companion does not
        // keep the monkey stage from running.
        std::array<Kind, outcome::kStages> kinds;
        const char* cause;  // of the stage that failed
        // Passed rounds only, so a round that never got as far as the monkey counts as neither
        // passed nor run: a crashing package gives "0".
        const char* monkeyOK;
        const char* ravlinOK;
    } outcomes[] = {
        {kClean, {P, P, P, P, P}, "", "2", "2"},
        {kInstallFails,
         {Kind::StorageFull, N, N, N, N},
         "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]",
         "0",
         "0"},
        {kCrashes,
         {P, Kind::JavaCrash, N, N, P},
         "java.lang.IllegalStateException: simulated crash",
         "0",
         "0"},
        {kMissingActivity, {P, Kind::MissingActivity, N, N, P}, "does not exist.", "0", "0"},
        {kNoCompanion, {P, P, Kind::CompanionFailed, P, P}, "FristActivity} does not exist.", "2", "0"},
    };
    for (const Outcomes& o : outcomes) {
        SCOPED_TRACE("outcomes of slot " + std::to_string(o.slot));
        // Access with at throws if the observer was never called, instead of reading past an empty
        // list.
        const PackageRounds rounds = observers[o.slot].Calls().at(0).rounds;
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t st = 0; st < outcome::kStages; ++st) {
                const outcome::StageOutcome& got = rounds.outcomes[r][st];
                EXPECT_EQ(got.kind, o.kinds[st]) << "round " << r + 1 << " " << outcome::StageName(int(st))
                                                 << ": " << outcome::KindName(got.kind);
                // Passed and unreached stages have no cause to look for.
                if (got.kind != P && got.kind != N) {
                    EXPECT_NE(got.cause.find(o.cause), std::string::npos) << got.cause;
                }
            }
        const Stored stored = Find(guids[o.slot]);
        EXPECT_EQ(stored.ravlinData["monkey_run_OK"], o.monkeyOK);
        EXPECT_EQ(stored.ravlinData["ravlin_run_OK"], o.ravlinOK);
        // The page got the same rounds as the host.
        bool posted = false;
        // Compares the outcomes by value, since the page and the host are given the rounds by
        // separate routes.
        for (const EventLog::Entry& e : logs[o.slot]->Entries())
            posted = posted || (e.message == msg::kPackageRounds && e.rounds &&
                                e.rounds->rounds.outcomes == rounds.outcomes);
        EXPECT_TRUE(posted);
    }
    const Json::Value crashRun =
        Find(guids[kCrashes]).failReport["data"]["tordex"]["run"]["1"]["fail_message"];
    // The line naming the crash must open the message. The start answer "Starting: Intent",
    // required in the same message above, can therefore only come after it.
    EXPECT_EQ(crashRun.asString().rfind("java.lang.IllegalStateException: simulated crash", 0), 0u)
        << crashRun.toStyledString();

    // The combined log of the failing installs: per round its index line, "install=1" and the step log.
    const Stored failed = Find(guids[kInstallFails]);
    // One zip for the package, not one per round; both rounds are expected in the single file
    // inside.
    ASSERT_EQ(failed.uploads.at("zip_file_upload").size(), 1u);
    const auto files = ZipEntries(failed.uploads.at("zip_file_upload")[0]);
    ASSERT_EQ(files.size(), 1u);
    const std::string& combined = files.begin()->second;
    for (const char* line : {"##########PackageName=com.velmora.sample", "The index of Tordex test result: 1",
                             "The index of Tordex test result: 2", "##########install=1"})
        EXPECT_NE(combined.find(line), std::string::npos) << line << " in\n" << combined;
    // No round got past its install, so the log must not contain a result for the start.
    EXPECT_EQ(combined.find("##########run="), std::string::npos);
    // The clean phone's companion and monkey zips hold both rounds.
    const Stored clean = Find(guids[kClean]);
    // One file per round.
    EXPECT_EQ(ZipEntries(clean.uploads.at("monkey_file_upload").at(0)).size(), 2u);
    EXPECT_EQ(ZipEntries(clean.uploads.at("ravlin_file_upload").at(0)).size(), 2u);
    EXPECT_NE(guids[kClean], guids[kCrashes]);
}

TEST_F(Worker, NetworkTasksAreClaimedBeforeAndSubmittedAfter) {
    const std::string title = "测试任务测试任务测试任务测试任务";  // 48 bytes of UTF-8
    const std::int64_t task = s_service->AddTask(
        SampleApk(), 1, testsupport::ServiceFixture::TimeFromNow(3600), ImeiOf(kNetwork), "", title);
    ASSERT_GT(task, 0);
    // Builds a queue entry. The IMEI decides whose task it is, the id is what the service is asked
    // about, and the index is the place in the queue; package and digest are the same for all.
    auto entry = [&](int index, std::int64_t id, const std::string& imei) {
        QueuedNetTask q;
        q.deviceId = imei;
        q.index = index;
        SetField(q.task.product_title, title);
        // Overrides the setting of two rounds from Context, which is why the service is expected
        // to report a test_num of "1".
        SetField(q.task.runNumber, "1");
        SetField(q.task.task_id, std::to_string(id));
        q.path = AnsiToWide(SampleApk());
        q.name = AnsiToWide(kSampleName);
        q.apkInfo = s_plan->apps[0];
        q.sha1 = *s_sha1;
        return q;
    };
    // The phone's task, one the service does not know, and one for another phone.
    const NetTaskQueue queue = {entry(0, task, ImeiOf(kNetwork)), entry(1, 999999, ImeiOf(kNetwork)),
                                entry(2, task, ImeiOf(kClean))};

    EventLog log, idle;
    WorkerContext context = Context(log);
    context.localPlan = nullptr;
    // The worker gets a pointer to a local. That holds because RunTogether joins the threads
    // before this test returns.
    context.netQueue = &queue;
    WorkerContext idleContext = Context(idle);
    // No entry carries the IMEI of kNoCompanion, so this worker sees a filled queue without a task
    // for its phone.
    idleContext.localPlan = nullptr;
    idleContext.netQueue = &queue;
    idleContext.ravlinSaved.installOK = 1;
    std::string guid;
    RunTogether({[&] { guid = RunWorker(kNetwork, 0, context); },
                 // A network-run worker whose phone has no task only says so.
                 [&] { RunWorker(kNoCompanion, 0, idleContext); }});
    EXPECT_EQ(idle.Codes(msg::kThreadState), std::vector<int>{47});

    const std::vector<int> codes = log.Codes(msg::kThreadState);
    // Guards the fixed indexes and the seven-code tail below; a shorter list ends the test here.
    ASSERT_GE(codes.size(), 8u);
    EXPECT_EQ(SplitRounds(codes).size(), 1u);
    EXPECT_EQ(codes[0], 10);
    EXPECT_EQ(codes[1], 12);
    const std::vector<int> tail(codes.end() - 7, codes.end());
    // The first task closes with 11 and 31. The second opens with 10 and goes straight to 11 and
    // 48 without a round, as the service does not know it. The third belongs to another phone and
    // adds nothing, and 29 and 30 come once for the whole run.
    EXPECT_EQ(tail, (std::vector<int>{11, 31, 10, 11, 48, 29, 30}));
    for (const EventLog::Entry& e : log.Entries()) {
        EXPECT_EQ(e.msg.taskKind, 1);
        // Ten characters of 3 bytes make 30; an eleventh would need 33 and no longer fit.
        if (e.code == 12) {
            // Cut to 31 bytes without splitting a character; the column is the task's ordinal.
            EXPECT_EQ(std::string(e.msg.text), title.substr(0, 30));
            EXPECT_EQ(e.msg.column, 0);
            EXPECT_EQ(e.msg.taskRow, 0);
        }
        if (e.code == 48) {
            // The refused entry is the second in the queue, so its row is 1.
            EXPECT_EQ(e.msg.taskRow, 1);
        }
    }

    const Json::Value dump = ParseJson(s_service->Dump());
    // Only the phone's own known task may be drawn. The time checked below shows that the draw was
    // also submitted.
    ASSERT_EQ(dump["draws"].size(), 1u);
    EXPECT_EQ(dump["draws"][0]["task_id"], std::to_string(task));
    EXPECT_EQ(dump["draws"][0]["imei"], ImeiOf(kNetwork));
    EXPECT_NE(dump["draws"][0]["submitted_at"], "");
    // The returned GUID is expected to lead to the first task, so the refused entry after it must
    // not have replaced it.
    const Stored stored = Find(guid);
    EXPECT_EQ(stored.appParams["task_id"], std::to_string(task));
    EXPECT_EQ(stored.appParams["test_num"], "1");
    EXPECT_EQ(stored.appParams["install"], "1");
    EXPECT_EQ(stored.ravlinData["test_times"], "1");
}

TEST_F(Worker, StopAtAnyStepEndsPromptlyAndLeavesNoToolOfTheSlot) {
    // Stop as soon as a step begins: install, start, companion, monkey, uninstall, the reports.
    for (int at : {15, 18, 35, 39, 22, 25, 42, 44}) {
        SCOPED_TRACE("stop at code " + std::to_string(at));
        // Source, log and worker are new for each step, because a stop request cannot be taken
        // back.
        std::stop_source stop;
        EventLog log;
        std::mutex m;
        std::condition_variable cv;
        bool reached = false;
        // Runs on the worker's thread and only raises a flag. The stop itself comes from the
        // test's thread, so it reaches the worker while it is going on with the step.
        log.onCode = [&](int code) {
            if (code != at) return;
            std::lock_guard lock(m);
            reached = true;
            cv.notify_all();
        };
        WorkerContext context = Context(log, stop.get_token());
        // One round is enough, since each of the codes listed above occurs in it.
        context.settings.testTimes = 1;
        // Written by the worker's thread and read only after the join, which makes a lock
        // unnecessary.
        std::int64_t ended = -1;
        std::thread worker([&] {
            RunWorker(kStop, 1, context);
            ended = plat::NowNominalMs();
        });
        bool stepReached = false;
        {
            std::unique_lock lock(m);
            // The predicate is checked before waiting, so a code posted before this point is not
            // missed. The time limit keeps a step that never comes from hanging the test.
            stepReached = cv.wait_for(lock, 120s, [&] { return reached; });
        }
        // Taken before the request, so the limit of 2000 ms includes the request itself.
        const std::int64_t stoppedAt = plat::NowNominalMs();
        stop.request_stop();
        worker.join();
        // Checked only after the join: a fatal check returns from the test, and destroying a
        // thread that is still joinable would end the whole program.
        ASSERT_TRUE(stepReached);
        EXPECT_LT(ended - stoppedAt, 2000);
        const std::vector<int> codes = log.Codes(msg::kThreadState);
        // 29 and 30 close a complete run, so a stopped one must not post them.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 29), 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 30), 0);
        EXPECT_EQ(SlotToolsRunning(kStop), "");
    }

    // The companion phase stops the same way.
    std::stop_source stop;
    EventLog log;
    // The companion phase runs on this very thread, so the callback requests the stop itself,
    // before the phase can go on from its first code.
    log.onCode = [&](int code) {
        if (code == 32) stop.request_stop();
    };
    const std::int64_t started = plat::NowNominalMs();
    CMainTestPhone companion(Context(log, stop.get_token()));
    // A stopped phase still answers 0; that it ended early shows only in the codes, which break
    // off after 32.
    EXPECT_EQ(companion.RunRavlinApp(kStop), 0);
    EXPECT_LT(plat::NowNominalMs() - started, 2000);
    EXPECT_EQ(log.Codes(msg::kRavlinState), std::vector<int>{32});
    EXPECT_EQ(SlotToolsRunning(kStop), "");
}

// A stop that comes while the slot's next script is between fork and exec:
// the worker still returns promptly and nothing of the slot is left running.
TEST_F(Worker, StopWhileAScriptIsBetweenForkAndExecLeavesNothingOfTheSlot) {
    testsupport::StartHold hold;
    std::stop_source stop;
    EventLog log;
    // The next start after "install running" is the uninstall before the install.
    log.onCode = [&hold](int code) {
        // Armed only at this code, so the starts made earlier in the run pass without being held.
        if (code == 15) hold.Arm();
    };
    WorkerContext context = Context(log, stop.get_token());
    context.settings.testTimes = 1;
    std::int64_t ended = -1;
    std::thread worker([&] {
        RunWorker(kStop, 1, context);
        ended = plat::NowNominalMs();
    });
    // Blocks until a start is held and gives the pid of that child, which the checks below need to
    // look for it.
    const pid_t child = hold.WaitHeld(120s);
    hold.Disarm();
    const std::int64_t stoppedAt = plat::NowNominalMs();
    stop.request_stop();
    worker.join();
    // As above, the fatal check waits for the join. A valid pid is also needed before it is used
    // for the path and the process group.
    ASSERT_GT(child, 0);
    EXPECT_LT(ended - stoppedAt, 2000);
    // An ended child keeps its entry under /proc until its parent has waited for it, so this also
    // requires the worker to have collected it.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));
    // Looks beyond the child itself, for anything that was started in its process group.
    EXPECT_EQ(testsupport::RunningInGroup(child), 0);
    EXPECT_EQ(SlotToolsRunning(kStop), "");
}
