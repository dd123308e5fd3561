// Outages around a whole adaptation run: the built velmora-cli from a program
// folder of its own, simulated phones, and the reference service that is
// down, fails on demand, or loses its adb server underneath the run. What
// counts is on the service's tables and in the program folder: every record
// and zip arrives once or stays kept for the re-send, never twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apkgen/apkgen.h"
#include "cli/commands.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "support/background.h"
#include "support/cli_program.h"
#include "support/files.h"
#include "support/json_doc.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"

namespace fs = std::filesystem;
using testsupport::FaultRule;
using testsupport::ParseJson;
using testsupport::PhoneSpec;
using testsupport::ReadFile;
using testsupport::ServiceFixture;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::WriteFile;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "Brand Model package" of a matrix row or of a stored record's params.
std::string RowKey(const Json::Value& row) {
    return row["brand"].asString() + " " + row["model"].asString() + " " + row["package"].asString();
}
std::string RecordKey(const Json::Value& params) {
    return params["phoneModel"].asString() + " " + params["packageName"].asString();
}

const char* const kReportTypes[] = {"app_params", "ravlin_monkey_data", "tordex_ravlin_fail"};

// type -> guid -> how many of the service's stored records carry it.
std::map<std::string, std::map<std::string, int>> StoredByGuid(const testsupport::ServiceFixture& svc) {
    std::map<std::string, std::map<std::string, int>> stored;
    for (const char* type : kReportTypes)
        for (const auto& r : svc.Results(type)) ++stored[type][r.doc["params"]["guid"].asString()];
    return stored;
}

// What the program folder keeps for the re-send.
struct KeptFiles {
    std::vector<Json::Value> records;  // the saved records' documents
    std::set<std::string> zips;        // "logfile/<guid>.zip", "monkeylog/...", "ravlinlog/..."
    std::vector<std::string> other;    // anything else a run must not leave
};

class Outage : public testsupport::CliProgramTest {
  protected:
    Outage() : CliProgramTest("velmora-outage", "0.1", 300000) {}
    void SetUp() override {
        CliProgramTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(testsupport::WriteRavlinApk(m_prog.string()));
        for (const char* package : {"com.example.alpha", "com.example.beta"}) {
            const fs::path apk = m_tmp / "apks" / (std::string(package).substr(12) + ".apk");
            fs::create_directories(apk.parent_path());
            apkgen::ApkSpec desc;
            desc.packageName = package;
            desc.launchableActivity = std::string(package) + ".MainActivity";
            ASSERT_TRUE(apkgen::WriteApk(apk.string(), desc));
        }
    }
    // A remembered login with short waits, against `serviceHost`.
    void WriteSettings(const std::string& serviceHost, int rounds = 2) {
        WriteFile(
            m_tmp / "data1" / "start.conf",
            "[default]\nuserName=tester\nremember=1\npassWord=secret\ntestTimes=" + std::to_string(rounds) +
                "\nspaceTime=0\nwaitInstall=6\nrunTime=2\nserviceHost=" + serviceHost + "\n");
    }
    std::vector<std::string> AdaptArgs() const { return {"adapt", (m_tmp / "apks").string(), "--json"}; }

    KeptFiles Kept() const {
        static const std::regex kSlotFiles(
            R"(run/(\d+\.txt|device\d+\.sh|ravlin_\d+\.txt|ravlin_ps_\d+\.txt)|ravlinlog/deviceinfo_\d+\.txt)");
        KeptFiles kept;
        for (const char* folder : {"logfile", "monkeylog", "ravlinlog", "run"}) {
            for (const auto& e : fs::directory_iterator(m_prog / folder)) {
                const std::string name = e.path().filename().string();
                const std::string rel = std::string(folder) + "/" + name;
                // The command runner's per-slot working files (fixed names, overwritten by the
                // next run) and the companion's device information stay by design.
                if (std::regex_match(rel, kSlotFiles)) continue;
                // A kept file whose request went out carries its sending mark.
                if (name.ends_with(".sending") && fs::exists(e.path().parent_path() / e.path().stem()))
                    continue;
                if (std::string(folder) == "logfile" && e.path().extension() == ".dat")
                    kept.records.push_back(ParseJson(ReadFile(e.path())));
                else if (std::string(folder) != "run" && e.path().extension() == ".zip")
                    kept.zips.insert(rel);
                else
                    kept.other.push_back(rel);
            }
        }
        return kept;
    }
    // Uploads by the path below the program folder the program sent them from.
    static std::map<std::string, int> UploadCounts(const ServiceFixture& svc) {
        std::map<std::string, int> counts;
        for (const auto& u : svc.Uploads()) {
            const std::string& c = u.clientName;
            std::size_t at = c.rfind('/', c.rfind('/') - 1);
            ++counts[at == std::string::npos ? c : c.substr(at + 1)];
        }
        return counts;
    }
};

PhoneSpec Phone(const std::string& brand, const std::string& model) {
    return PhoneSpec().Brand(brand).Model(model).InstallMs(300);
}

// A port of 127.0.0.1 nobody listens on.
int ClosedPort() {
    // Bind any free port, note it, let it go.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

// The service unreachable for the whole run: every result stays kept, and once
// it answers the re-send delivers each kept record and zip exactly once.
TEST_F(Outage, ServiceDownForAWholeRunThenResendDeliversEverythingOnce) {
    testsupport::PhoneFarm farm(
        {Phone("Xiaomi", "MI 8"),
         Phone("HUAWEI", "P30").InstallFailure("INSTALL_FAILED_INSUFFICIENT_STORAGE")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    WriteSettings("127.0.0.1:" + std::to_string(ClosedPort()));

    ToolResult run = Cli(AdaptArgs());
    // A full phone is the phone's problem, and that decides over the kept results.
    EXPECT_EQ(run.exitCode, kExitPhoneProblems) << run.err;
    const Json::Value matrix = ParseJson(run.out);
    ASSERT_EQ(matrix["rows"].size(), 4u) << run.out << run.err;
    for (const Json::Value& row : matrix["rows"]) {
        EXPECT_TRUE(row["finished"].asBool()) << row;
        EXPECT_FALSE(row["delivered"].asBool()) << row;
    }
    const KeptFiles kept = Kept();
    EXPECT_EQ(kept.other, std::vector<std::string>{});
    std::map<std::string, int> keptRecords;
    std::set<std::string> guids;
    for (const Json::Value& doc : kept.records) {
        if (doc["type"].asString() != "app_params") continue;
        ++keptRecords[RecordKey(doc["params"])];
        guids.insert(doc["params"]["guid"].asString());
    }
    ASSERT_EQ(keptRecords.size(), 4u);
    for (const Json::Value& row : matrix["rows"]) EXPECT_EQ(keptRecords[RowKey(row)], 1) << RowKey(row);
    // The companion and monkey statistics and the failure report of every package are kept too.
    std::map<std::string, std::map<std::string, int>> keptByGuid;
    for (const Json::Value& doc : kept.records)
        ++keptByGuid[doc["type"].asString()][doc["params"]["guid"].asString()];
    std::map<std::string, int> once;
    for (const std::string& guid : guids) once[guid] = 1;
    for (const char* type : kReportTypes) EXPECT_EQ(keptByGuid[type], once) << type;
    EXPECT_EQ(kept.records.size(), 12u);
    // The failing phone's packages keep their step logs' zip; the clean phone's monkey and companion logs.
    std::map<std::string, int> zipsPerFolder;
    for (const std::string& zip : kept.zips) {
        ++zipsPerFolder[zip.substr(0, zip.find('/'))];
        const std::string guid = zip.substr(zip.find('/') + 1, zip.find('.') - zip.find('/') - 1);
        EXPECT_TRUE(guids.count(guid)) << zip << " belongs to no kept record";
    }
    EXPECT_EQ(zipsPerFolder["logfile"], 2);
    EXPECT_EQ(zipsPerFolder["monkeylog"], 2);
    EXPECT_EQ(zipsPerFolder["ravlinlog"], 2);

    // The service is back (and the settings name it).
    ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    ToolResult resend = Cli({"resend", "--json"});
    EXPECT_EQ(resend.exitCode, 0) << resend.err;
    const Json::Value listed = ParseJson(resend.out);
    EXPECT_EQ(listed["delivered"]["records"].size(), kept.records.size());
    EXPECT_EQ(listed["delivered"]["zips"].size(), kept.zips.size());

    std::map<std::string, int> stored;
    for (const auto& r : svc.Results("app_params")) ++stored[RecordKey(r.doc["params"])];
    EXPECT_EQ(stored, keptRecords);
    auto storedByGuid = StoredByGuid(svc);
    for (const char* type : kReportTypes) EXPECT_EQ(storedByGuid[type], once) << type;
    std::map<std::string, int> expectedUploads;
    for (const std::string& zip : kept.zips) expectedUploads[zip] = 1;
    EXPECT_EQ(UploadCounts(svc), expectedUploads);
    const KeptFiles after = Kept();
    EXPECT_TRUE(after.records.empty());
    EXPECT_TRUE(after.zips.empty());

    // Nothing left to send: a second re-send changes nothing on the service.
    ToolResult again = Cli({"resend"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "nothing kept")) << again.out;
    storedByGuid = StoredByGuid(svc);
    for (const char* type : kReportTypes) EXPECT_EQ(storedByGuid[type], once) << type;
    EXPECT_EQ(UploadCounts(svc), expectedUploads);
    EXPECT_EQ(ProgramProcesses(), std::vector<std::string>{});
}

// The service failing in the middle of the run's uploads and records (a
// dropped connection, a stall that closes without an answer, 500 answers):
// each record and zip reaches the service at most once, and what did not is
// kept and delivered once by the re-send.
TEST_F(Outage, ServiceFailingMidRunLosesNothingAndDoublesNothing) {
    testsupport::PhoneFarm farm(
        {Phone("Xiaomi", "MI 8"), Phone("vivo", "X9").InstallFailure("INSTALL_FAILED_INSUFFICIENT_STORAGE")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort());
    struct Rule {
        std::string path, type, mode;
        int status, ms, count;
    };
    const std::vector<Rule> rules = {
        {"/Auto/Service", "app_params", "drop", 0, 0, 1},      // a record's first try: its retry goes through
        {"/Auto/Service", "app_params", "answer", 500, 0, 3},  // one record's three tries: kept
        {"/Auto/Service/zip_file_upload", "", "drop", 0, 0, 1},
        {"/Auto/Service/monkey_file_upload", "", "stall", 0, 1500, 1},
        {"/Auto/Service/ravlin_file_upload", "", "answer", 500, 0, 0},  // every companion zip kept
        {"*", "ravlin_monkey_data", "answer", 500, 0, 1},               // sent once: kept
        {"*", "tordex_ravlin_fail", "drop", 0, 0, 1},
    };
    for (const Rule& r : rules) {
        FaultRule f;
        f.path = r.path;
        f.type = r.type;
        f.mode = r.mode;
        f.status = r.status == 0 ? 500 : r.status;
        f.ms = r.ms;
        f.count = r.count;
        ASSERT_TRUE(svc.AddFault(f));
    }

    ToolResult run = Cli(AdaptArgs());
    EXPECT_EQ(run.exitCode, kExitPhoneProblems) << run.err;
    const Json::Value matrix = ParseJson(run.out);
    ASSERT_EQ(matrix["rows"].size(), 4u) << run.out << run.err;
    const Json::Value hits = svc.Faults();
    ASSERT_EQ(hits.size(), rules.size());
    for (Json::ArrayIndex i = 0; i < hits.size(); ++i)
        EXPECT_GE(hits[i]["hits"].asInt(), 1) << "rule " << i << " was never met: " << hits[i];

    const KeptFiles kept = Kept();
    EXPECT_EQ(kept.other, std::vector<std::string>{});
    std::map<std::string, int> stored, keptRecords;
    for (const auto& r : svc.Results("app_params")) ++stored[RecordKey(r.doc["params"])];
    for (const Json::Value& doc : kept.records)
        if (doc["type"].asString() == "app_params") ++keptRecords[RecordKey(doc["params"])];
    int keptCount = 0;
    for (const Json::Value& row : matrix["rows"]) {
        const std::string key = RowKey(row);
        EXPECT_EQ(stored[key] + keptRecords[key], 1) << key;
        // The matrix says which: delivered means the record and every zip went.
        if (row["delivered"].asBool()) {
            EXPECT_EQ(stored[key], 1) << key;
        }
        keptCount += keptRecords[key];
    }
    EXPECT_LE(keptCount, 1) << "one record at most can meet a drop and three 500 answers";
    const std::map<std::string, int> uploaded = UploadCounts(svc);
    for (const auto& [name, count] : uploaded) {
        EXPECT_EQ(count, 1) << name;
        EXPECT_FALSE(kept.zips.count(name)) << name << " both delivered and kept";
        EXPECT_NE(name.rfind("ravlinlog/", 0), 0u) << name;
    }
    int keptCompanionZips = 0;
    for (const std::string& zip : kept.zips) keptCompanionZips += zip.rfind("ravlinlog/", 0) == 0;
    EXPECT_EQ(keptCompanionZips, 2) << "the clean phone's two packages";

    // Every report of every package on the service or kept, never both, never twice.
    std::map<std::string, std::map<std::string, int>> keptByGuid;
    for (const Json::Value& doc : kept.records)
        ++keptByGuid[doc["type"].asString()][doc["params"]["guid"].asString()];
    auto storedByGuid = StoredByGuid(svc);
    std::set<std::string> guids;
    for (const auto& [guid, n] : storedByGuid["app_params"]) guids.insert(guid);
    for (const auto& [guid, n] : keptByGuid["app_params"]) guids.insert(guid);
    ASSERT_EQ(guids.size(), 4u);
    // Sent once without a retry: the one report that met its fault is the one kept.
    EXPECT_EQ(keptByGuid["ravlin_monkey_data"].size(), 1u);
    EXPECT_EQ(keptByGuid["tordex_ravlin_fail"].size(), 1u);
    for (const char* type : kReportTypes) {
        EXPECT_EQ(storedByGuid[type].size() + keptByGuid[type].size(), 4u) << type;
        for (const std::string& guid : guids)
            EXPECT_EQ(storedByGuid[type][guid] + keptByGuid[type][guid], 1) << type << " " << guid;
    }

    // The service recovers: the re-send brings the rest, once.
    ASSERT_TRUE(svc.ClearFaults());
    ToolResult resend = Cli({"resend", "--json"});
    EXPECT_EQ(resend.exitCode, 0) << resend.err;
    std::map<std::string, int> finalStored;
    for (const auto& r : svc.Results("app_params")) ++finalStored[RecordKey(r.doc["params"])];
    for (const Json::Value& row : matrix["rows"]) EXPECT_EQ(finalStored[RowKey(row)], 1) << RowKey(row);
    storedByGuid = StoredByGuid(svc);
    for (const char* type : kReportTypes)
        for (const std::string& guid : guids) EXPECT_EQ(storedByGuid[type][guid], 1) << type << " " << guid;
    const std::map<std::string, int> finalUploads = UploadCounts(svc);
    for (const auto& [name, count] : finalUploads) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(finalUploads.size(), uploaded.size() + kept.zips.size());
    EXPECT_TRUE(Kept().records.empty());
    EXPECT_TRUE(Kept().zips.empty());
}

namespace {

// Pids of the adb servers running (any adb binary, "fork-server server").
std::vector<pid_t> AdbServers() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadFile(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (Has(cmdline, "fork-server server")) pids.push_back(std::stoi(pid));
    }
    return pids;
}

}  // namespace

// The adb server killed while the phones are in their rounds: the steps it
// cut fail on their rows (the phone's problems unless a cut step looked like
// the app's), and the run still ends by itself with every row.
TEST_F(Outage, AdbServerKilledDuringARunFailsTheCutStepsAndTheRunEnds) {
    testsupport::PhoneFarm farm({Phone("Xiaomi", "MI 8"), Phone("OPPO", "R17")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    WriteSettings(svc.HostPort(), 3);

    std::vector<std::string> args = AdaptArgs();
    args.insert(args.begin(), m_exe.string());
    testsupport::Background run = testsupport::StartBackground(args, m_tmp.path());
    ASSERT_GT(run.pid, 0);
    // Into the first round's monkey on both phones, then the server goes, four
    // times over 6 s: on a loaded machine a single kill can fall between two
    // calls and cut nothing.
    auto bothInMonkey = [](const std::string& err) {
        return Has(err, "[0] ") && Has(err, "[1] ") && Has(err, "运行:monkey启动中");
    };
    ASSERT_TRUE(run.WaitForError(bothInMonkey, 120000)) << ReadFile(run.err);
    int killed = 0;
    for (int k = 0; k < 4; ++k) {
        for (pid_t pid : AdbServers()) killed += kill(pid, SIGKILL) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    EXPECT_GE(killed, 1);

    const int code = run.Wait(240000);
    ASSERT_NE(code, -1) << "the run did not end: " << ReadFile(run.err);
    const Json::Value matrix = ParseJson(ReadFile(run.out));
    ASSERT_EQ(matrix["rows"].size(), 4u) << ReadFile(run.out);
    int failedStages = 0;
    bool appFailed = false;
    for (const Json::Value& row : matrix["rows"]) {
        const std::string verdict = row["verdict"].asString();
        // Every row ends with a verdict and what failed named; none is left open.
        EXPECT_TRUE(verdict == "pass" || verdict == "fail" || verdict == "flaky" ||
                    verdict == "infrastructure")
            << row;
        appFailed = appFailed || verdict == "fail" || verdict == "flaky";
        if (row["finished"].asBool()) {
            EXPECT_EQ(row["stages"]["install"]["reached"].asInt(), 3) << row;
        } else {
            EXPECT_EQ(row["ended"].asString(), "lost") << row;
        }
        for (const char* stage : {"install", "start", "companion", "monkey", "uninstall"}) {
            const Json::Value& s = row["stages"][stage];
            EXPECT_EQ(s["failures"].size(), s["failed"].asUInt()) << row;
            failedStages += s["failed"].asInt() + s["infra"].asInt();
        }
    }
    EXPECT_EQ(code, appFailed ? kExitFailed : kExitPhoneProblems) << ReadFile(run.err);
    EXPECT_GE(failedStages, 1) << "the cut steps show as failures: " << ReadFile(run.out);
    EXPECT_EQ(ProgramProcesses(), std::vector<std::string>{});
    for (const char* name : {"adb1", "adb1_1", "adb0", "adb00", "aapt"})
        EXPECT_EQ(plat::CountProcessesByName(name), 0) << name;
}
