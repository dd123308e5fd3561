/*
 * Drives the result path from a finished package to the service: a JSON record is built, logs of
 * failed steps are merged and zipped, both are sent to a local service fixture, and whatever could
 * not be delivered stays on disk for a later start. The fixture points the program folder at a
 * temporary one, so many checks simply list its log folders. A worker object goes through
 * CountTestData; a second object then re-sends with empty-argument report calls, as the next start
 * would. The last tests cover startup cleanup, which must remove a killed run's leftovers yet
 * spare the records and zips that the re-send needs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/result_journal.h"
#include "adaptation/startup_cleanup.h"
#include "adaptation/test_results.h"
#include "foundation/debug_log.h"
#include "platform/proc_list.h"
#include "platform/process.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/json_doc.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ParseJson;
using testsupport::ReadFile;
using testsupport::ServiceFixture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The pass is zero-based here, while step logs and saved records carry pass + 1 in their names.
// The 4 rounds match the four rounds WriteFailedSteps describes, and the guid names the combined
// log and the zip, so a test can find a package's files by it.
PackageResult Package(int pass, const std::string& guid, const std::string& apkName = "demo.apk") {
    PackageResult p;
    p.pass = pass;
    p.rounds = 4;
    p.guid = guid;
    p.app = NewApp();
    SetField(p.app.apkName, apkName);
    SetField(p.app.packageName, "com.demo.app");
    SetField(p.app.versionName, "2.1");
    p.sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    p.device = NewDevice();
    SetField(p.device.brandName, "Xiaomi");
    SetField(p.device.deviceName, "MI 9");
    SetField(p.device.sysVersion, "Android10");
    p.uid = 7;
    return p;
}

// Names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
    // Directory iteration has no fixed order, so the sort is what lets callers compare with a
    // literal list or rely on positions. Only the folder itself is read, and subfolders would be
    // listed by name too.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The only entry's content of a zip, read back with python's zipfile.
std::string ZipEntry(const std::string& zip, std::string& name) {
    // The entry's name goes out as the first line and its raw bytes follow. The flush in the
    // script is needed because the name passes through Python's text layer and the content through
    // the buffer below it; without it the content could come out first. The assert makes a zip
    // with more or fewer than one entry end in a non-zero exit code.
    auto r = testsupport::RunTool({"python3", "-c",
                                   "import sys,zipfile\n"
                                   "z=zipfile.ZipFile(sys.argv[1]);i=z.infolist()\n"
                                   "assert len(i)==1\n"
                                   "sys.stdout.write(i[0].filename+'\\n');sys.stdout.flush()\n"
                                   "sys.stdout.buffer.write(z.read(i[0]))\n",
                                   zip});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Split at the first line feed only, since the content has line feeds of its own. With no line
    // feed at all the result is empty and the caller's name is left unchanged.
    auto nl = r.out.find('\n');
    if (nl == std::string::npos) return {};
    name = r.out.substr(0, nl);
    return r.out.substr(nl + 1);
}

// Step logs of one package on slot 2: round 1 install failed; round 2 start
// failed, uninstall passed; round 3 start and uninstall failed; round 4 passed.
void WriteFailedSteps(const fs::path& prog, int pass) {
    // File names read slot + 1, pass + 1, round, step, with step 1 for install, 2 for start and 3
    // for uninstall. Slot 2 and pass 0 give 3_1_2_2.txt for the failed start of round 2. A file
    // exists only for a failed step, so round 4 has none.
    const std::string p = std::to_string(pass + 1);
    WriteFile(prog / "logfile" / ("3_" + p + "_1_1.txt"), "I0 line\n");
    // CR LF inside and no line end at the close: the merged log must copy the bytes as they are,
    // and the next header then follows the x directly.
    WriteFile(prog / "logfile" / ("3_" + p + "_2_2.txt"), "R1\r\nx");
    WriteFile(prog / "logfile" / ("3_" + p + "_3_2.txt"), "R2\n");
    WriteFile(prog / "logfile" / ("3_" + p + "_3_3.txt"), "U2\n");
}

// What the files of WriteFailedSteps must merge into. A 1 after a step's name means it failed and
// its log text follows; 0 means it passed. Round 1 ends after install=1, as nothing is listed past
// a failed install, while round 2 goes on to uninstall=0 after its failed start. Round 4 passed
// and does not appear.
const std::string kCombinedLog =
    "##########PackageName=com.demo.app\r\n\r\n"
    "The index of Tordex test result: 1\r\n\r\n"
    "##########install=1\r\n\r\n"
    "I0 line\n"
    "The index of Tordex test result: 2\r\n\r\n"
    "##########install=0\r\n\r\n"
    "##########run=1\r\n\r\n"
    "R1\r\nx"
    "##########uninstall=0\r\n\r\n"
    "The index of Tordex test result: 3\r\n\r\n"
    "##########install=0\r\n\r\n"
    "##########run=1\r\n\r\n"
    "R2\n"
    "##########uninstall=1\r\n\r\n"
    "U2\n";

// Gives a test its own program folder with the three log folders already in place, so that files
// on disk can be checked by exact listing.
class ResultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* f : {"logfile", "monkeylog", "ravlinlog"}) fs::create_directories(m_dir / f);
        plat::OverrideProgramDir(m_dir.path().string());
        SetDebugLogEcho(nullptr);
        SetDebugLogDebuggerOutput(nullptr);
    }
    // The override is process-wide and gtest calls this before the fixture's members are
    // destroyed, so it no longer names the temporary folder once m_dir goes.
    void TearDown() override { plat::OverrideProgramDir(""); }
    std::string Dir() const { return m_dir.path().string(); }

    TempDir m_dir{"results"};
};

}  // namespace

TEST(ResultHelpers, RecordCarriesThePackageAndDevice) {
    struct Case {
        const char* sysVersion;
        const char* system;
        const char* version;
    };
    // The system name and its version are split out of one string: Android4.4.2 gives Android and
    // 4.4.2. With nothing after the name, or a string shorter than it, the whole text is the
    // system and the version is empty.
    for (const Case& c : {Case{"Android10", "Android", "10"}, Case{"Android4.4.2", "Android", "4.4.2"},
                          Case{"Android", "Android", ""}, Case{"Andr", "Andr", ""}}) {
        PackageResult p = Package(0, "0A1B2C3D-0000-1111-2222-333344445555");
        SetField(p.device.sysVersion, c.sysVersion);
        // The counts go in as run, install, unload. They differ from one another, so a swapped
        // pair would show in the checks below; test_num comes from the package's rounds instead.
        const std::string text = CTestResults::BuildResultRecord(3, 4, 2, p);
        EXPECT_EQ(text, StyledJson(ParseJson(text)));  // the service's styled form
        Json::Value v = ParseJson(text);
        EXPECT_EQ(v["type"].asString(), "app_params");
        const Json::Value& params = v["params"];
        EXPECT_EQ(params["phoneSystem"].asString(), c.system) << c.sysVersion;
        EXPECT_EQ(params["phoneVersion"].asString(), c.version) << c.sysVersion;
        EXPECT_EQ(params.size(), 15u);
        // Every member is a string but the uid.
        for (const auto& name : params.getMemberNames()) {
            if (name != "user_id") {
                EXPECT_TRUE(params[name].isString()) << name;
            }
        }
        EXPECT_TRUE(params["user_id"].isInt());
        EXPECT_EQ(params["user_id"].asInt(), 7);
        EXPECT_EQ(params["run"].asString(), "3");
        EXPECT_EQ(params["install"].asString(), "4");
        EXPECT_EQ(params["unload"].asString(), "2");
        EXPECT_EQ(params["test_num"].asString(), "4");
        EXPECT_EQ(params["app_name"].asString(), "demo.apk");
        EXPECT_EQ(params["app_version"].asString(), "2.1");
        EXPECT_EQ(params["packageName"].asString(), "com.demo.app");
        EXPECT_EQ(params["phoneModel"].asString(), "Xiaomi MI 9");
        EXPECT_EQ(params["guid"].asString(), "0A1B2C3D-0000-1111-2222-333344445555");
        EXPECT_EQ(params["sha1"].asString(), p.sha1);
        EXPECT_EQ(params["other"].asString(), "");
        EXPECT_EQ(params["task_id"].asString(), "0");
    }
    // A package without a task id reports the string 0, as checked above; one that has an id
    // reports it unchanged, still as a string.
    PackageResult net = Package(1, "G");
    net.taskId = "1234";
    EXPECT_EQ(ParseJson(CTestResults::BuildResultRecord(0, 0, 0, net))["params"]["task_id"].asString(),
              "1234");
}

TEST(ResultHelpers, UploadTypeFollowsTheZipsFolder) {
    // Only whole folder names count, and anything unrecognised falls back to type 0. In the last
    // case monkeylog is part of the file name rather than a folder, so it does not give type 1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/opt/velmora/logfile/G.zip", 0},
        {"/opt/velmora/monkeylog/G.zip", 1},
        {"/opt/velmora/ravlinlog/G.zip", 2},
        {"/opt/velmora/other/G.zip", 0},
        {"G.zip", 0},
        {"/home/logfile/velmora/ravlinlog/G.zip", 2},  // the innermost working folder decides
        {"/opt/velmora/monkeylog.zip", 0},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(CTestResults::ZipUploadType(path), type) << path;
}

TEST(ResultHelpers, SavedNamesHaveNoLeadingZeros) {
    // std::tm counts years from 1900 and months from 0, so tm_mon 0 must come out as month 1.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 0;
    // The slot is written as it is but the pass as pass + 1: slot 11 and pass 4 begin with 11_5.
    // Step logs differ, since they add one to the slot as well. The optional last argument is
    // appended after the time and keeps apart names that would otherwise be equal.
    EXPECT_EQ(CTestResults::SavedResultName(0, 0, t), "0_1_2026-1-5-9-3-0.dat");
    EXPECT_EQ(CTestResults::SavedResultName(11, 4, t, 2), "11_5_2026-1-5-9-3-0_2.dat");
}

TEST_F(ResultsTest, CombinedLogHoldsFailedStepsOnly) {
    WriteFailedSteps(m_dir.path(), 1);
    // The second number is pass + 1, so this log belongs to pass 0 while the merge below runs for
    // pass 1. It has the same slot, which makes it the nearest file that could be taken by
    // mistake.
    WriteFile(m_dir / "logfile/3_1_1_1.txt", "other package");
    const std::string log = CTestResults::CombinedLogPath(Dir(), "G1");
    ASSERT_TRUE(CTestResults::WriteCombinedLog(Dir(), 2, 1, 4, "com.demo.app", log));
    EXPECT_EQ(ReadFile(log), kCombinedLog);
    // Every appended step log is gone; another package's stays.
    EXPECT_EQ(Names(m_dir / "logfile"), (std::vector<std::string>{"3_1_1_1.txt", "G1.log"}));

    // Rounds that all passed write nothing, not even the package header.
    const std::string none = CTestResults::CombinedLogPath(Dir(), "G2");
    // Pass 4 would look for names starting with 3_5_, and there are none, which is how four passed
    // rounds look on disk.
    EXPECT_FALSE(CTestResults::WriteCombinedLog(Dir(), 2, 4, 4, "com.demo.app", none));
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(ResultsTest, ServiceUpSendsRecordAndZipAndLeavesNothing) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    CServiceRequest request(service.HostPort());
    CTestResults results(2, request);
    std::vector<int> posted;
    auto post = [&posted](int code) { posted.push_back(code); };

    WriteFailedSteps(m_dir.path(), 0);
    // The counts agree with the files written above: of four rounds only round 4 started (1),
    // rounds 2 to 4 installed (3), and rounds 2 and 4 uninstalled (2). The call returns 0 only
    // once the record and the zip have both been taken.
    EXPECT_EQ(results.CountTestData(1, 3, 2, Package(0, "GUID-A"), post), 0);
    // Progress codes reach the callback in order: 25 and 26 come first, then 27 when all was
    // delivered. The tests with a service that is down or a zip that fails see 28 in place of 27.
    EXPECT_EQ(posted, (std::vector<int>{25, 26, 27}));

    // All rounds passed: no combined log, no zip; the record alone decides.
    posted.clear();
    EXPECT_EQ(results.CountTestData(4, 4, 4, Package(1, "GUID-B"), post), 0);
    EXPECT_EQ(posted, (std::vector<int>{25, 26, 27}));
    EXPECT_TRUE(Names(m_dir / "logfile").empty());

    Json::Value dump = ParseJson(service.Dump());
    ASSERT_EQ(dump["results"].size(), 2u);
    EXPECT_EQ(dump["results"][0]["guid"].asString(), "GUID-A");
    EXPECT_EQ(dump["results"][1]["guid"].asString(), "GUID-B");
    ASSERT_EQ(dump["uploads"].size(), 1u);
    EXPECT_EQ(dump["uploads"][0]["kind"].asString(), "zip_file_upload");
    std::string entry;
    // The zip is opened from where the service stored it, so this checks the bytes after the
    // upload rather than the local file, which is gone by now.
    EXPECT_EQ(ZipEntry(dump["uploads"][0]["path"].asString(), entry), kCombinedLog);
    EXPECT_EQ(entry, "GUID-A.log");
}

TEST_F(ResultsTest, KeptWhileServiceIsDownAndResentExactlyOnce) {
    // Nothing is expected to listen on this port, so sending fails and the worker has to keep its
    // files.
    CServiceRequest down("127.0.0.1:1");
    CTestResults worker(2, down);
    std::vector<int> posted;
    auto post = [&posted](int code) { posted.push_back(code); };

    // A record longer than any fixed read buffer must come back whole.
    const std::string longName = std::string(1000, 'n') + ".apk";
    WriteFailedSteps(m_dir.path(), 0);
    EXPECT_EQ(worker.CountTestData(1, 3, 2, Package(0, "GUID-A"), post), -1);
    EXPECT_EQ(posted, (std::vector<int>{25, 26, 28}));
    WriteFailedSteps(m_dir.path(), 1);
    EXPECT_EQ(worker.CountTestData(1, 3, 2, Package(1, "GUID-B", longName), post), -1);
    EXPECT_EQ(worker.CountTestData(4, 4, 4, Package(2, "GUID-C"), post), -1);  // no zip, record kept

    std::vector<std::string> kept = Names(m_dir / "logfile");
    // Every file whose request went out carries its sending mark.
    for (const std::string& name : kept) {
        // A mark is the kept file's name with .sending added. It records that a request may have
        // reached the service, which is what makes a later re-send ask before it delivers again.
        if (!name.ends_with(".sending")) {
            EXPECT_TRUE(fs::exists(m_dir / "logfile" / (name + ".sending"))) << name;
        }
    }
    std::erase_if(kept, [](const std::string& n) { return n.ends_with(".sending"); });
    ASSERT_EQ(kept.size(), 5u);  // three records, two zips, nothing else
    EXPECT_EQ(
        std::count_if(kept.begin(), kept.end(), [](const std::string& n) { return n.ends_with(".dat"); }), 3);
    EXPECT_TRUE(fs::exists(m_dir / "logfile/GUID-A.zip"));
    EXPECT_TRUE(fs::exists(m_dir / "logfile/GUID-B.zip"));
    // Put here by hand without marks, as zips that were never sent. They show that the re-send
    // covers all three folders and picks the upload kind from the folder.
    WriteFile(m_dir / "monkeylog/m.zip", "monkey");
    WriteFile(m_dir / "ravlinlog/r.zip", "ravlin");

    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    CServiceRequest up(service.HostPort());
    // Each turn uses a new object, as a new start of the program would, so nothing but the files
    // on disk carries over. The report calls also return 0 when there is nothing to send.
    for (int start = 0; start < 2; ++start) {  // the second start finds nothing left
        CTestResults resend(0, up);
        EXPECT_EQ(resend.TestResultReport(""), 0);
        EXPECT_EQ(resend.LogZipfileReport(""), 0);
    }
    EXPECT_TRUE(Names(m_dir / "logfile").empty());
    EXPECT_TRUE(Names(m_dir / "monkeylog").empty());
    EXPECT_TRUE(Names(m_dir / "ravlinlog").empty());

    Json::Value dump = ParseJson(service.Dump());
    std::map<std::string, std::string> appNames;
    for (const auto& r : dump["results"])
        appNames[r["guid"].asString()] = ParseJson(r["body"].asString())["params"]["app_name"].asString();
    EXPECT_EQ(appNames, (std::map<std::string, std::string>{
                            {"GUID-A", "demo.apk"}, {"GUID-B", longName}, {"GUID-C", "demo.apk"}}));
    // The map above would fold two deliveries of one guid into a single entry, so the plain count
    // is what proves that none went out twice. The upload count below does the same for the zips.
    EXPECT_EQ(dump["results"].size(), 3u);
    std::map<std::string, std::string> kinds;
    for (const auto& u : dump["uploads"]) kinds[u["original_name"].asString()] = u["kind"].asString();
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"GUID-A.zip", "zip_file_upload"},
                                                         {"GUID-B.zip", "zip_file_upload"},
                                                         {"m.zip", "monkey_file_upload"},
                                                         {"r.zip", "ravlin_file_upload"}}));
    EXPECT_EQ(dump["uploads"].size(), 4u);
}

TEST_F(ResultsTest, EverySaveIsARecordOfItsOwn) {
    CServiceRequest unused("127.0.0.1:1");
    CTestResults worker(3, unused);
    EXPECT_EQ(worker.GetTestResult(0), -1);  // nothing saved yet

    const std::string a = CTestResults::BuildResultRecord(1, 1, 1, Package(0, "GUID-1"));
    const std::string b = CTestResults::BuildResultRecord(1, 1, 1, Package(0, "GUID-2"));
    const std::string c = CTestResults::BuildResultRecord(1, 1, 1, Package(0, "GUID-3"));
    // Three saves with the same slot and pass, quickly enough to fall within one second, would get
    // the same time-based name. Each must still end up in a file of its own, or a later save would
    // overwrite an earlier result.
    for (const std::string* text : {&a, &b, &c}) ASSERT_EQ(worker.SaveTestResult(*text, 0), 0);
    // Saving does not check the text. Pass 5 gives this file the prefix 3_6_, and GetTestResult(0)
    // below must still return it along with the others.
    ASSERT_EQ(worker.SaveTestResult("not a record", 5), 0);

    std::vector<std::string> names = Names(m_dir / "logfile");
    ASSERT_EQ(names.size(), 4u);  // no temporary file left over
    for (const auto& n : names) {
        EXPECT_TRUE(n.ends_with(".dat")) << n;
        EXPECT_TRUE(n.starts_with("3_1_") || n.starts_with("3_6_")) << n;
    }
    ASSERT_EQ(worker.GetTestResult(0), 0);
    std::vector<std::string> texts = worker.ResultTexts();
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected = {a, b, c, "not a record"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);

    // The service takes the three records; the one it refuses stays for the next start.
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    CServiceRequest up(service.HostPort());
    CTestResults resend(0, up);
    // A record the service refuses does not turn the re-send's result into a failure; it only
    // stays on disk.
    EXPECT_EQ(resend.TestResultReport(""), 0);
    EXPECT_EQ(ParseJson(service.Dump())["results"].size(), 3u);
    names = Names(m_dir / "logfile");
    // Sorted order puts a name before the same name with a suffix, so names[0] is the record and
    // names[1] its mark.
    ASSERT_EQ(names.size(), 2u);  // the record and its sending mark
    EXPECT_EQ(ReadFile(m_dir / "logfile" / names[0]), "not a record");
    EXPECT_EQ(names[1], names[0] + ".sending");
}

TEST_F(ResultsTest, RefusedRecordIsTriedThreeTimesOrOnceWhenStopped) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    CServiceRequest up(service.HostPort());
    // Counts requests by how often the service path occurs in the fixture's log, so the figure is
    // a running total for the whole test.
    auto requests = [&service] {
        const std::string log = service.Log();
        int n = 0;
        for (std::size_t at = log.find("/Auto/Service"); at != std::string::npos;
             at = log.find("/Auto/Service", at + 1))
            ++n;
        return n;
    };
    // Waits up to 2 s (200 times 10 ms) for the expected number of requests to be logged, then
    // another 50 ms so that a surplus request has time to show. Without the second wait, one try
    // too many could go unnoticed.
    auto settle = [&](int expected) {
        for (int i = 0; i < 200 && requests() < expected; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
        return requests();
    };

    CTestResults worker(1, up);
    EXPECT_EQ(worker.TestResultReport("{ not a record"), -1);
    EXPECT_EQ(settle(3), 3);

    std::stop_source stop;
    stop.request_stop();
    // A requested stop ends the retries but does not prevent the first try, so the total rises
    // from 3 to 4 rather than to 6.
    worker.SetStopToken(stop.get_token());
    EXPECT_EQ(worker.TestResultReport("{ not a record"), -1);
    EXPECT_EQ(settle(4), 4);
}

TEST_F(ResultsTest, CombinedLogThatCannotBeZippedStays) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    CServiceRequest up(service.HostPort());
    CTestResults worker(2, up);
    WriteFailedSteps(m_dir.path(), 0);
    // A folder standing where the archive's temporary file belongs makes opening it fail, even for
    // a user whom file permissions would not hold back.
    fs::create_directories(m_dir / "logfile/GUID-Z.zip.part");  // the archive cannot be created
    std::vector<int> posted;
    EXPECT_EQ(
        worker.CountTestData(1, 3, 2, Package(0, "GUID-Z"), [&posted](int code) { posted.push_back(code); }),
        -1);
    // The record and the zip succeed or fail separately. The record is delivered here, yet the
    // package as a whole reports 28 and -1 because its log was not, and the log stays as the only
    // copy of the failed steps.
    EXPECT_EQ(posted, (std::vector<int>{25, 26, 28}));
    EXPECT_EQ(ReadFile(m_dir / "logfile/GUID-Z.log"), kCombinedLog);
    EXPECT_FALSE(fs::exists(m_dir / "logfile/GUID-Z.zip"));
    Json::Value dump = ParseJson(service.Dump());
    EXPECT_EQ(dump["results"].size(), 1u);  // the record itself went out
    EXPECT_EQ(dump["uploads"].size(), 0u);
}

// The states a kept record can be in when the program dies, and what the next
// start's re-send makes of each: every complete record reaches the service
// exactly once; one a live worker holds is left to it. A service that does not
// know the "already have it" question still gets every record.
TEST_F(ResultsTest, KilledInEveryRecordStateIsDeliveredOnce) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    SetLoginToken(service.Login(), 1);
    CServiceRequest up(service.HostPort());

    // One row is one moment of being killed, rebuilt from a file, its mark and what the service
    // already holds. storedAfter includes a copy stored before the kill: G-PLAIN has 1 from then
    // and gets 1 more, hence 2.
    struct Case {
        const char* guid;
        bool marked;           // the sending mark was set before the kill
        bool stored;           // the service had stored it before the kill
        bool serviceAnswers;   // the service knows the "already have it" question
        bool heldByLiveOwner;  // a worker of the running program holds it
        std::size_t storedAfter;
        bool fileLeft;
    };
    const Case cases[] = {
        {"G-SAVED", false, false, true, false, 1, false},    // kept before any send
        {"G-CUT", true, false, true, false, 1, false},       // killed before the request arrived
        {"G-TAKEN", true, true, true, false, 1, false},      // stored, killed before the delete
        {"G-WORKER", false, false, true, true, 0, true},     // a live worker's: not touched
        {"G-UNKNOWN", true, false, false, false, 1, false},  // a service that cannot tell ...
        {"G-PLAIN", true, true, false, false, 2, false},     // ... gets it again, as it always did
    };
    // Declared outside the loop so that the hold on G-WORKER lasts through both re-sends. If it
    // ended earlier, the record would count as abandoned and be sent.
    std::vector<journal::CHeldFile> held;
    // The rows run in two groups because the fault, once added, stays in force: first those whose
    // service can answer the question, then those where it is refused with a 400.
    for (bool answers : {true, false}) {
        if (!answers) {
            ASSERT_TRUE(service.AddFault({"/Auto/Service", "result_known", "", "answer", 400,
                                          R"({"retcode":"1","message":"未知的请求类型"})", 0, 0, 0}));
        }
        for (const Case& c : cases) {
            if (c.serviceAnswers != answers) continue;
            const std::string text = CTestResults::BuildResultRecord(1, 1, 1, Package(0, c.guid));
            const fs::path file = m_dir / "logfile" / (std::string(c.guid) + ".dat");
            WriteFile(file, text);
            if (c.marked) WriteFile(file.string() + ".sending", "");
            // Sent directly, past the worker, so the service has the record while the local file
            // and its mark remain, as after a kill between the answer and the delete.
            if (c.stored) {
                ASSERT_EQ(up.UpTestResult(text), 0);
            }
            if (c.heldByLiveOwner) held.push_back(journal::HoldFile(file.string()));
        }
        // The second time round the file of G-WORKER is still in the folder and still held, so it
        // is passed over twice, and skipping it is not an error.
        CTestResults resend(0, up);
        EXPECT_EQ(resend.TestResultReport(""), 0);
    }

    std::map<std::string, std::size_t> stored;
    for (const auto& r : service.Results("app_params")) ++stored[r.guid];
    for (const Case& c : cases) {
        // Indexing the map yields 0 for a guid the service never saw, which is the value G-WORKER
        // expects.
        EXPECT_EQ(stored[c.guid], c.storedAfter) << c.guid;
        const fs::path file = m_dir / "logfile" / (std::string(c.guid) + ".dat");
        EXPECT_EQ(fs::exists(file), c.fileLeft) << c.guid;
        EXPECT_FALSE(fs::exists(file.string() + ".sending")) << c.guid;
    }
    // The marked rows are G-CUT, G-TAKEN, G-UNKNOWN and G-PLAIN. G-SAVED has no mark, so no
    // request can have gone out for it and it is sent without asking.
    EXPECT_EQ(service.Requests("/Auto/Service", "result_known").size(), 4u);  // one per marked record
}

// A try whose answer was lost may have been stored all the same, so the
// service is asked before the next try: a record or zip whose answer came
// after the client's time-out (30 s on the clock, 300 ms here) is stored once;
// one dropped unstored is sent again after the service said it lacks it; one
// refused is sent again without asking; a service that cannot tell gets it
// again, as before.
TEST_F(ResultsTest, ARetryAfterALostAnswerAsksFirstAndStoresNothingTwice) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    SetLoginToken(service.Login(), 1);
    CServiceRequest up(service.HostPort());
    CTestResults worker(2, up);

    // The numbers hold for the record and the zip alike, and sends includes the first try.
    // G-DROPPED takes two sends with one question between them and is stored once; G-UNTOLD also
    // takes two, but its late first try was stored as well, so it ends up with 2.
    struct Case {
        const char* guid;
        const char* mode;  // the fault on the first record and the first zip upload
        bool serviceTells;
        std::size_t stored;  // of the record, and of the zip
        std::size_t sends;
        std::size_t asks;
    };
    const Case cases[] = {
        {"G-LATE", "late", true, 1, 1, 1},
        {"G-DROPPED", "drop", true, 1, 2, 1},
        {"G-REFUSED", "answer", true, 1, 2, 0},
        {"G-UNTOLD", "late", false, 2, 2, 1},
    };
    const std::string zipPath = "/Auto/Service/zip_file_upload";
    for (const Case& c : cases) {
        // Faults outlast a case, so the previous ones must go first; otherwise the refusal added
        // for a service that cannot tell would carry over.
        ASSERT_TRUE(service.ClearFaults());
        ASSERT_TRUE(service.AddFault({"/Auto/Service", "app_params", "", c.mode, 500, "", 1500, 0, 1}));
        ASSERT_TRUE(service.AddFault({zipPath, "", "", c.mode, 500, "", 1500, 0, 1}));
        if (!c.serviceTells) {
            ASSERT_TRUE(service.AddFault({"/Auto/Service", "result_known", "", "answer", 400,
                                          R"({"retcode":"1","message":"未知的请求类型"})", 0, 0, 0}));
        }
        // The fixture keeps its request history over all the cases, so each one takes the counts
        // beforehand and checks only the difference.
        const std::size_t recordSends = service.Requests("/Auto/Service", "app_params").size();
        const std::size_t zipSends = service.Requests(zipPath).size();
        const std::size_t asks = service.Requests("/Auto/Service", "result_known").size();

        // Needed anew in each case, since merging the step logs deletes them and without them
        // there would be no zip to upload.
        WriteFailedSteps(m_dir.path(), 0);
        std::vector<int> posted;
        EXPECT_EQ(worker.CountTestData(1, 3, 2, Package(0, c.guid),
                                       [&posted](int code) { posted.push_back(code); }),
                  0)
            << c.guid;
        EXPECT_EQ(posted, (std::vector<int>{25, 26, 27})) << c.guid;

        std::size_t records = 0, zips = 0;
        for (const auto& r : service.Results("app_params")) records += r.guid == c.guid;
        for (const auto& u : service.Uploads("zip_file_upload"))
            zips += u.name == std::string(c.guid) + ".zip";
        EXPECT_EQ(records, c.stored) << c.guid;
        EXPECT_EQ(zips, c.stored) << c.guid;
        EXPECT_EQ(service.Requests("/Auto/Service", "app_params").size() - recordSends, c.sends) << c.guid;
        EXPECT_EQ(service.Requests(zipPath).size() - zipSends, c.sends) << c.guid;
        // Twice the row's figure, because the question is asked once for the record and once for
        // the zip.
        EXPECT_EQ(service.Requests("/Auto/Service", "result_known").size() - asks, 2 * c.asks) << c.guid;
        EXPECT_TRUE(Names(m_dir / "logfile").empty()) << c.guid;  // nothing kept, no mark left
    }
}

// A zip stored by the service whose delete a kill prevented is not uploaded again.
TEST_F(ResultsTest, MarkedZipTheServiceHasIsNotUploadedAgain) {
    ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    SetLoginToken(service.Login(), 1);
    CServiceRequest up(service.HostPort());
    const std::string taken = (m_dir / "monkeylog/G-Z1.zip").string();
    const std::string cut = (m_dir / "monkeylog/G-Z2.zip").string();
    WriteFile(taken, "zip one");
    WriteFile(cut, "zip two");
    // Only the first zip reaches the service before the re-send, yet both get a mark. The marks
    // alone cannot tell the two apart, so the service's answer has to: in the end each must be
    // uploaded exactly once.
    ASSERT_EQ(up.UpZipFileRequest(taken, 1), 0);
    WriteFile(taken + ".sending", "");
    WriteFile(cut + ".sending", "");
    WriteFile(m_dir / "monkeylog/G-Z3.zip.part", "half");  // never a candidate

    CTestResults resend(0, up);
    EXPECT_EQ(resend.LogZipfileReport(""), 0);
    std::map<std::string, int> uploads;
    for (const auto& u : service.Uploads()) ++uploads[u.name];
    EXPECT_EQ(uploads, (std::map<std::string, int>{{"G-Z1.zip", 1}, {"G-Z2.zip", 1}}));
    EXPECT_EQ(Names(m_dir / "monkeylog"), std::vector<std::string>{"G-Z3.zip.part"});
}

TEST(StartupCleanup, LeftoversAreKnownByFolderAndName) {
    const std::string g = "0A1B2C3D-0000-1111-2222-333344445555";
    struct Case {
        const char* folder;
        std::string name;
        bool leftover;
    };
    // The near misses carry the weight here. A step log must end in a known step, so 3_1_2_4.txt
    // is not one; a .log in logfile needs a guid in its name, so notes.log stays; and adb0 and
    // adb00 are kept while adb7 counts as a slot copy.
    const Case cases[] = {
        {"logfile", "0_1_2026-1-5-9-3-0.dat.tmp", true},  // a record cut while written
        {"logfile", "0_1_2026-1-5-9-3-0.dat", false},     // a complete record: for the re-send
        {"logfile", g + ".zip.part", true},
        {"logfile", g + ".zip", false},
        {"logfile", "3_1_2_1.txt", true},  // step log of a cut-short package
        {"logfile", "3_1_2_4.txt", false},
        {"logfile", g + ".log", true},  // combined or companion install log
        {"logfile", g + "_ravlin.zip", true},
        {"logfile", "notes.log", false},
        {"monkeylog", g + "_3.log", true},
        {"monkeylog", g + ".zip", false},
        {"ravlinlog", g + "_1.csv", true},
        {"ravlinlog", g + ".zip.part", true},
        {"ravlinlog", "deviceinfo_3.txt", true},
        {"run", "device_3.sh", true},
        {"run", "result_3.txt", true},
        {"adbfile", "adb", false},
        {"adbfile", "adb0", false},
        {"adbfile", "adb00", false},
        {"adbfile", "aapt", false},
        {"adbfile", "adb7", true},  // slot copies
        {"adbfile", "adb7_7", true},
        {"adbfile", "apkinfo_1.txt", true},
        {"adbfile", "command_apk_1.sh", true},
        {"appfile", "a.apk", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startup::IsLeftover(c.folder, c.name), c.leftover) << c.folder << "/" << c.name;
}

TEST_F(ResultsTest, StartupCleanupRemovesWhatAKilledRunLeftAndNothingElse) {
    const std::string g = "0A1B2C3D-0000-1111-2222-333344445555";
    for (const char* f : {"run", "adbfile"}) fs::create_directories(m_dir / f);
    // lost.dat.sending is a leftover because there is no lost.dat beside it, whereas a.dat.sending
    // below must stay with its record. Losing that mark would make the next re-send deliver
    // without asking first.
    const std::vector<std::string> leftovers = {"logfile/1_1_1_1.txt",
                                                "logfile/" + g + ".log",
                                                "logfile/0_1_2026-1-5-9-3-0.dat.tmp",
                                                "logfile/lost.dat.sending",
                                                "monkeylog/" + g + "_1.log",
                                                "ravlinlog/x.zip.part",
                                                "run/result_0.txt",
                                                "adbfile/adb2"};
    const std::vector<std::string> kept = {"logfile/a.dat", "logfile/a.dat.sending",
                                           "monkeylog/" + g + ".zip", "adbfile/adb", "adbfile/adb00"};
    for (const auto& f : leftovers) WriteFile(m_dir / f, "x");
    for (const auto& f : kept) WriteFile(m_dir / f, "x");

    // Staging folders: a killed run's of this folder, another folder's, a live one's.
    const fs::path tmp = m_dir / "tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    // Builds a staging folder whose .owner file names the program folder on its first line and the
    // run's mark on its second. Cleanup must match both: the same folder, and a run that is no
    // longer alive.
    auto staging = [&](const std::string& name, const std::string& home, const std::string& mark) {
        WriteFile(tmp / name / ".owner", home + "\n" + mark + "\n");
        return tmp / name;
    };
    const std::string deadMark = "999999:1";
    const fs::path killedStaging = staging("velmora-adapt-dead", Dir(), deadMark);
    const fs::path otherStaging = staging("velmora-adapt-other", "/elsewhere", deadMark);
    const fs::path liveStaging = staging("velmora-adapt-live", Dir(), startup::RunMarkOf(getpid()));

    // Tools of a killed run: this folder's is ended, another folder's stays.
    setenv(startup::kRunEnv, deadMark.c_str(), 1);
    setenv(startup::kHomeEnv, Dir().c_str(), 1);
    const pid_t ours = plat::StartDetached({"sleep", "30"});
    setenv(startup::kHomeEnv, "/elsewhere", 1);
    const pid_t theirs = plat::StartDetached({"sleep", "30"});
    ASSERT_GT(ours, 0);
    ASSERT_GT(theirs, 0);
    // Waits up to 1 s for the new process to show its own environment, which it may not do until
    // the program in it has really started.
    for (int i = 0; i < 100 && !plat::ProcessHasEnv(theirs, startup::kHomeEnv, "/elsewhere"); ++i)
        std::this_thread::sleep_for(10ms);

    // Another program of the folder is running: processes and staging are
    // cleaned by their owners' liveness, the folder's files are left to it.
    {
        // A flock belongs to the open file, not to the process, so this separate descriptor acts
        // like another running program even though the test itself holds it. Closing it drops the
        // lock and leaves the folder free for the second cleanup.
        const int other = ::open((m_dir / ".velmora-run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::flock(other, LOCK_SH), 0);
        startup::CleanupReport busy = startup::StartupCleanup(Dir());
        ::close(other);
        EXPECT_TRUE(busy.othersRunning);
        EXPECT_EQ(busy.ended, std::vector<pid_t>{ours});
        for (const auto& f : leftovers) EXPECT_TRUE(fs::exists(m_dir / f)) << f;
    }
    EXPECT_FALSE(fs::exists(killedStaging));
    EXPECT_TRUE(fs::exists(otherStaging));
    EXPECT_TRUE(fs::exists(liveStaging));
    EXPECT_TRUE(plat::ProcessHasEnv(theirs, startup::kHomeEnv, "/elsewhere"));
    // Ended by hand because cleanup rightly left it alone, and it would otherwise sleep on after
    // the test.
    plat::KillProcess(theirs);

    startup::CleanupReport report = startup::StartupCleanup(Dir());
    EXPECT_FALSE(report.othersRunning);
    for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(m_dir / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(m_dir / f)) << f;
    // The dead run's staging folder and process went in the first cleanup, so only the eight
    // leftover files remain to be reported, and the count shows that nothing else was removed.
    EXPECT_EQ(report.removed.size(), leftovers.size());
    // Everything started from now on carries this run's mark.
    EXPECT_EQ(std::string(getenv(startup::kRunEnv)), startup::RunMarkOf(getpid()));
    unsetenv("TMPDIR");
}
