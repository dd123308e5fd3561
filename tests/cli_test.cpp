#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apkgen/apkgen.h"
#include "cli/commands.h"
#include "cli/latency_histogram.h"
#include "cli/output.h"
#include "cli/run_stats.h"
#include "platform/clock.h"
#include "support/cli_program.h"
#include "support/files.h"
#include "support/json_doc.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace fs = std::filesystem;
using testsupport::ParseJson;
using testsupport::PhoneSpec;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::WriteFile;

namespace {

// The nearest-rank percentile of exact values.
int64_t ExactPercentile(std::vector<int64_t> values, double p) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Within the histogram's promise: 1 % of the exact value.
void ExpectClose(int64_t got, int64_t exact, const std::string& what) {
    EXPECT_LE(std::llabs(got - exact), std::max<int64_t>(exact / 100, 0))
        << what << ": " << got << " vs " << exact;
}

}  // namespace

// ---- the latency histogram ----

TEST(LatencyHistogram, BucketsHoldTheirValuesTightly) {
    for (int64_t v : std::vector<int64_t>{0, 1, 255, 256, 257, 511, 512, 1000, 65535, 1234567,
                                          CLatencyHistogram::kHighest}) {
        size_t b = CLatencyHistogram::BucketOf(v);
        ASSERT_LT(b, CLatencyHistogram::kBuckets) << v;
        int64_t low = CLatencyHistogram::LowestOf(b);
        int64_t width = CLatencyHistogram::WidthOf(b);
        EXPECT_LE(low, v);
        EXPECT_LT(v, low + width);
        if (v < CLatencyHistogram::kExactBelow) {
            EXPECT_EQ(width, 1) << v;
        }
        EXPECT_LE(static_cast<double>(width) / 2, static_cast<double>(low) / 100 + 0.5) << v;
    }
    EXPECT_EQ(CLatencyHistogram::BucketOf(CLatencyHistogram::kHighest), CLatencyHistogram::kBuckets - 1);
    // Until it holds values a histogram is a few words: thousands of steps cost nothing.
    static_assert(sizeof(CLatencyHistogram) <= 64);
}

TEST(LatencyHistogram, PercentilesAgainstTheSortedValuesOfEachSet) {
    std::mt19937_64 random(7);
    auto lognormal = [&](double mu, double sigma, int n) {
        std::lognormal_distribution<double> d(mu, sigma);  // a few ms to tens of seconds
        std::vector<int64_t> v;
        for (int i = 0; i < n; ++i) v.push_back(static_cast<int64_t>(d(random)));
        return v;
    };
    std::vector<int64_t> upTo100(100);
    std::iota(upTo100.begin(), upTo100.end(), 1);
    std::vector<int64_t> clusters = lognormal(2.0, 0.5, 500);
    for (int64_t v : lognormal(14.0, 0.3, 500)) clusters.push_back(v);
    std::vector<int64_t> powers;
    for (int k = 0; k <= 40; ++k) powers.push_back((int64_t{1} << k) - 1);
    struct Case {
        std::string name;
        std::vector<int64_t> values;
    };
    const std::vector<Case> cases = {
        {"one value", {42}},
        {"one large value", {987654}},
        {"all alike", std::vector<int64_t>(1000, 300)},
        {"1 to 100", upTo100},
        {"around the exact limit", {254, 255, 256, 257, 258, 383, 384, 511, 512, 513}},
        {"lognormal", lognormal(5.0, 1.5, 20000)},
        {"two clusters far apart", clusters},
        {"every power of two", powers},
        {"out of range", {-5, -1, 0, CLatencyHistogram::kHighest, CLatencyHistogram::kHighest + 1000}},
    };
    for (const Case& c : cases) {
        CLatencyHistogram h;
        CLatencyHistogram firstHalf;
        CLatencyHistogram secondHalf;
        std::vector<int64_t> exact;
        std::set<size_t> buckets;
        for (size_t i = 0; i < c.values.size(); ++i) {
            h.Record(c.values[i]);
            (i % 2 == 0 ? firstHalf : secondHalf).Record(c.values[i]);
            exact.push_back(std::clamp<int64_t>(c.values[i], 0, CLatencyHistogram::kHighest));
            buckets.insert(CLatencyHistogram::BucketOf(exact.back()));
        }
        CLatencyHistogram merged;
        merged.Merge(firstHalf);
        merged.Merge(secondHalf);
        std::sort(exact.begin(), exact.end());
        EXPECT_EQ(h.Count(), static_cast<int64_t>(exact.size())) << c.name;
        EXPECT_EQ(h.Min(), exact.front()) << c.name;
        EXPECT_EQ(h.Max(), exact.back()) << c.name;
        // Only the buckets that hold values are kept.
        EXPECT_EQ(h.BucketsUsed(), buckets.size()) << c.name;
        for (double p : {0.1, 1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
            const int64_t want = ExactPercentile(exact, p);
            const int64_t got = h.Percentile(p);
            const std::string what = c.name + " p" + std::to_string(p);
            EXPECT_EQ(merged.Percentile(p), got) << what;
            if (want < CLatencyHistogram::kExactBelow) {
                EXPECT_EQ(got, want) << what;
                continue;
            }
            // The middle of the value's own bucket: within 0.4 % of it.
            const size_t bucket = CLatencyHistogram::BucketOf(want);
            EXPECT_EQ(CLatencyHistogram::BucketOf(got), bucket) << what << ": " << got << " vs " << want;
            EXPECT_LE(std::llabs(got - want), CLatencyHistogram::WidthOf(bucket) / 2) << what;
        }
    }
}

TEST(LatencyHistogram, EdgesAndMerge) {
    CLatencyHistogram a;
    a.Record(-5);  // a clock stepped back counts as 0
    a.Record(CLatencyHistogram::kHighest + 1000);
    EXPECT_EQ(a.Min(), 0);
    EXPECT_EQ(a.Max(), CLatencyHistogram::kHighest);
    EXPECT_EQ(a.Percentile(50), 0);
    EXPECT_EQ(a.Percentile(100), CLatencyHistogram::kHighest);

    CLatencyHistogram b;
    for (int v = 1; v <= 100; ++v) b.Record(v);
    EXPECT_EQ(b.Percentile(50), 50);
    EXPECT_EQ(b.Percentile(90), 90);
    EXPECT_EQ(b.Percentile(99), 99);
    CLatencyHistogram merged;
    merged.Merge(b);
    merged.Merge(a);
    EXPECT_EQ(merged.Count(), 102);
    EXPECT_EQ(merged.Min(), 0);
    EXPECT_EQ(merged.Max(), CLatencyHistogram::kHighest);
}

// ---- per-step statistics ----

TEST(RunStats, StepsByCallOrderOfEachThreadAndStartSpread) {
    CRunStats stats;
    stats.AddFlow(5, "f", 2, {"a", "b"});
    auto call = [](int status, int second, int ms, int64_t duration) {
        _SUrlRet r;
        r.status = status;
        r.start = {2026, 12, 31, 23, 59, second, ms};
        r.duration = duration;
        return r;
    };
    // Thread 0's calls, then thread 7's: each thread starts at step 1.
    stats.OnCall(5, 0, call(200, 59, 990, 10));
    stats.OnCall(5, 0, call(500, 59, 999, 20));
    stats.OnCall(5, 7, call(200, 59, 995, 30));  // 5 ms after thread 0's first call
    stats.OnCall(5, 7, call(0, 59, 999, 40));
    stats.OnThreadEnd(5, kFlowEndRan, 30);
    stats.OnThreadEnd(5, kFlowEndFailed, 0);
    stats.OnThreadEnd(5, kFlowEndLast, 0);  // not a thread

    const FlowStats& flow = stats.Flows().at(0);
    ASSERT_EQ(flow.steps.size(), 2u);
    EXPECT_EQ(flow.steps[0].stats.codes, (std::map<int32_t, int64_t>{{200, 2}}));
    EXPECT_EQ(flow.steps[1].stats.codes, (std::map<int32_t, int64_t>{{0, 1}, {500, 1}}));
    EXPECT_EQ(flow.steps[0].stats.latency.Max(), 30);
    EXPECT_EQ(flow.calls.calls, 4);
    EXPECT_EQ(flow.threadsRan, 1);
    EXPECT_EQ(flow.threadsFailed, 1);
    EXPECT_EQ(stats.ThreadsEnded(), 2);
    EXPECT_EQ(stats.StartSpreadMs(), 5);
    // Across a year's end the stamps still subtract.
    EXPECT_EQ(StampMs({2027, 1, 1, 0, 0, 0, 3}) - StampMs({2026, 12, 31, 23, 59, 59, 998}), 5);
}

TEST(RunStats, FlowsSharingAnIdKeepTheirOwnThreads) {
    // Two flows with id 3: threads 0-1 run the first (one step), thread 2 the second (two steps).
    CRunStats stats;
    stats.AddFlow(3, "one", 2, {"u1"});
    stats.AddFlow(3, "two", 1, {"v1", "v2"});
    stats.NumberThreadsInFlowOrder();
    _SUrlRet ok;
    ok.status = 200;
    stats.OnCall(3, 0, ok);
    stats.OnCall(3, 2, ok);
    stats.OnCall(3, 2, ok);
    stats.OnCall(3, 1, ok);
    stats.OnThreadEnd(3, kFlowEndRan, 5, 2);
    stats.OnThreadEnd(3, kFlowEndFailed, 0, 1);

    const auto& flows = stats.Flows();
    ASSERT_EQ(flows.size(), 2u);
    ASSERT_EQ(flows[0].steps.size(), 1u);  // no made-up second step
    EXPECT_EQ(flows[0].steps[0].stats.calls, 2);
    EXPECT_EQ(flows[0].threadsFailed, 1);
    EXPECT_EQ(flows[0].threadsRan, 0);
    ASSERT_EQ(flows[1].steps.size(), 2u);
    EXPECT_EQ(flows[1].steps[0].stats.calls, 1);
    EXPECT_EQ(flows[1].steps[1].stats.calls, 1);
    EXPECT_EQ(flows[1].steps[1].url, "v2");
    EXPECT_EQ(flows[1].threadsRan, 1);
}

// ---- the built command, run from a program folder of its own ----

namespace {

class CliTest : public testsupport::CliProgramTest {
  protected:
    CliTest() : CliProgramTest("velmora-cli", "0.2", 120000) {}
    fs::path SettingsFile() const { return m_tmp / "data1" / "start.conf"; }
};

}  // namespace

TEST_F(CliTest, HelpForEveryCommandAndUsageErrors) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"devices", "--help"},
                                          {"apk-info", "--help"},
                                          {"api-run", "--help"},
                                          {"login", "--help"}}) {
        ToolResult r = Cli(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    }
    EXPECT_NE(Cli({"api-run", "--help"}).out.find("--max-threads"), std::string::npos);

    // Whatever the parser found wrong, the exit code is the one the help lists for wrong usage.
    EXPECT_NE(Cli({"--help"}).out.find(std::to_string(kExitUsage) + " wrong usage"), std::string::npos);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    std::vector<Case> cases = {
        {{}, "subcommand"},
        {{"apk-info"}, "FILE"},
        {{"api-run", "x.xml", "--max-threads", "0"}, "--max-threads"},
        {{"api-run", "x.xml", "--max-threads", "4001"}, "--max-threads"},
        {{"api-run", "x.xml", "--max-threads", "-3"}, "--max-threads"},
        {{"api-run", "x.xml", "--max-threads", "many"}, "--max-threads"},
        {{"api-run", "x.xml", "--max-threads"}, "--max-threads"},
        {{"api-run", "x.xml", "--user", "bob"}, "--report"},
        {{"api-run", "x.xml", "--frobnicate"}, "--frobnicate"},
    };
    for (const auto& c : cases) {
        ToolResult r = Cli(c.args);
        EXPECT_EQ(r.exitCode, kExitUsage) << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.said;
    }
}

TEST_F(CliTest, DevicesListsSimulatedPhonesThroughTheProgramFolderAdb) {
    auto phone = [](const std::string& brand, const std::string& model, const std::string& release) {
        PhoneSpec p;
        p.brand = brand;
        p.model = model;
        p.release = release;
        return p;
    };
    PhoneSpec huawei = phone("HUAWEI", "P30 Pro", "6.0.1");
    PhoneSpec locked = phone("vivo", "X9", "7.1.2");
    locked.unauthorized = true;
    PhoneSpec xiaomi = phone("Xiaomi", "MI 9", "10");
    testsupport::PhoneFarm farm({huawei, locked, xiaomi});
    // The device-id cache beside the settings gives the first phone its IMEI.
    WriteFile(m_tmp / "data1" / "tempdata.dat", farm.Serial(0) + ",864000000000042\n");
    WriteFile(SettingsFile(), "[default]\n");

    SetEnv("VELMORA_DEBUG", "0");  // whatever the shell running the tests asks for
    ToolResult r = Cli({"devices", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value rows = ParseJson(r.out);  // standard output is the JSON alone
    ASSERT_EQ(rows.size(), 2u) << r.out;
    std::map<std::string, Json::Value> bySerial;
    for (const auto& row : rows) bySerial[row["serial"].asString()] = row;
    const Json::Value& h = bySerial[farm.Serial(0)];
    EXPECT_EQ(h["brand"].asString(), "HUAWEI");
    EXPECT_EQ(h["model"].asString(), "P30 Pro");
    EXPECT_EQ(h["android"].asString(), "Android6.0.1");
    EXPECT_EQ(h["imei"].asString(), "864000000000042");
    EXPECT_EQ(h["state"].asString(), "idle");
    EXPECT_EQ(bySerial[farm.Serial(2)]["imei"].asString(), farm.Serial(2));
    EXPECT_EQ(bySerial.count(farm.Serial(1)), 0u);  // unauthorized: not listed
    // The debug log went to debug.log; standard error echoes it only when asked to.
    EXPECT_NE(ReadFile(m_prog / "debug.log").find("adbcommand ----获取设备列表-----end----: 2-----2"),
              std::string::npos);
    EXPECT_EQ(r.err, "");

    SetEnv("VELMORA_DEBUG", "1");
    ToolResult table = Cli({"devices"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.err.find("获取设备信息"), std::string::npos);
    EXPECT_EQ(table.out.rfind("SLOT", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("P30 Pro"), std::string::npos);
    EXPECT_NE(table.out.find("Android10"), std::string::npos);
}

TEST_F(CliTest, DevicesWithoutPhonesExitsTwo) {
    testsupport::PhoneFarm farm({});
    ToolResult r = Cli({"devices", "--json"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(ParseJson(r.out).size(), 0u);
    EXPECT_NE(r.err.find("no phone attached"), std::string::npos);
}

TEST_F(CliTest, ApkInfoNamesTheFilesItCouldNotInspect) {
    fs::path good = m_tmp / "apks" / "game one.apk";  // a blank in the path
    fs::create_directories(good.parent_path());
    apkgen::ApkSpec game;
    game.packageName = "com.example.game";
    game.versionCode = 42;
    game.versionName = "4.2.0";
    game.launchableActivity = "com.example.game.Main";
    ASSERT_TRUE(apkgen::WriteApk(good.string(), game));
    fs::path plain = m_tmp / "apks" / "plain.apk";
    apkgen::ApkSpec plainSpec;
    plainSpec.packageName = "com.example.plain";
    ASSERT_TRUE(apkgen::WriteApk(plain.string(), plainSpec));
    fs::path broken = m_tmp / "apks" / "broken.apk";
    WriteFile(broken, "not a zip at all\n");
    fs::path missing = m_tmp / "apks" / "missing.apk";

    ToolResult r =
        Cli({"apk-info", good.string(), broken.string(), plain.string(), missing.string(), "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(broken.string() + ": aapt could not read it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(missing.string() + ": no such file"), std::string::npos) << r.err;
    Json::Value rows = ParseJson(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["file"].asString(), good.string());
    EXPECT_EQ(rows[0]["packageName"].asString(), "com.example.game");
    EXPECT_EQ(rows[0]["versionCode"].asString(), "42");
    EXPECT_EQ(rows[0]["versionName"].asString(), "4.2.0");
    EXPECT_EQ(rows[0]["launchableActivity"].asString(), "com.example.game.Main");
    EXPECT_EQ(rows[1]["packageName"].asString(), "com.example.plain");
    EXPECT_EQ(rows[1]["launchableActivity"].asString(), "");

    ToolResult ok = Cli({"apk-info", good.string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("com.example.game.Main"), std::string::npos) << ok.out;
}

// ---- api-run against the reference service ----

namespace {

// Flow 21: a login and an echo held 300 ms; flow 22: an echo held 40 ms and a
// page the service does not have.
std::string TwoFlowScript(const testsupport::ServiceFixture& svc) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<script starttime=\"20260101000000\">\n"
           "<flow id=\"21\" name=\"登录回声\" threadcount=\"4\" datatype=\"json\" url=\"" +
           svc.BaseUrl() + "\" username=\"" + svc.User() + "\" password=\"" + svc.Password() +
           "\">\n"
           "<step action=\"post\" page=\"*url*/user/login\" "
           "hparam=\"{^username^:^*username*^,^password^:^*password*^}\"/>\n"
           "<step action=\"post\" page=\"*url*/echo\" param=\"delay_ms=300\"/>\n"
           "</flow>\n"
           "<flow id=\"22\" name=\"echo\" threadcount=\"3\" url=\"" +
           svc.BaseUrl() +
           "\">\n"
           "<step action=\"post\" page=\"*url*/echo\" param=\"delay_ms=40\"/>\n"
           "<step action=\"post\" page=\"*url*/nothing-here\"/>\n"
           "</flow>\n</script>\n";
}

struct ResultCall {
    int flow = 0;
    int thread = 0;
    int status = 0;
    int64_t startMs = 0;
    int64_t duration = 0;
    std::string url;
};

int64_t ParseStampMs(const std::string& s) {
    _STime t;
    std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                &t.millisecond);
    return StampMs(t);
}

std::vector<ResultCall> ReadResultFile(const fs::path& p) {
    std::vector<ResultCall> calls;
    std::istringstream lines(ReadFile(p));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        for (size_t at = 0;;) {
            size_t sep = line.find("     ", at);
            cols.push_back(line.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
            if (sep == std::string::npos || cols.size() == 8) break;
            at = sep + 5;
        }
        if (cols.size() < 7) continue;  // a line break inside an answer
        calls.push_back({std::stoi(cols[0]), std::stoi(cols[1]), std::stoi(cols[2]), ParseStampMs(cols[3]),
                         std::stoll(cols[5]), cols[6]});
    }
    return calls;
}

// The step (1-based) of a call of the script above, by its URL.
int StepOf(const ResultCall& c) {
    if (c.url.find("/user/login") != std::string::npos || c.url.find("delay_ms=40") != std::string::npos)
        return 1;
    return 2;
}

}  // namespace

TEST_F(CliTest, ApiRunPreConnectIsReportedAndLeavesTheRunWhole) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    fs::path script = m_tmp / "scripts" / "pre.xml";
    WriteFile(script, TwoFlowScript(svc));
    ToolResult pre = Cli({"api-run", script.string(), "--json", "--pre-connect"});
    ASSERT_EQ(pre.exitCode, 0) << pre.err;
    Json::Value doc = ParseJson(pre.out);
    EXPECT_TRUE(doc["connectsExcluded"].asBool());
    EXPECT_EQ(doc["preConnectedThreads"].asInt(), 7);
    EXPECT_EQ(doc["calls"].asInt(), 14);
    EXPECT_EQ(doc["flows"][0]["codes"]["200"].asInt(), 8);
    EXPECT_EQ(doc["phasesMs"]["run"].asInt64(), doc["wallMs"].asInt64());
    EXPECT_EQ(ReadResultFile(m_prog / "result" / "testresult.txt").size(), 14u);

    // By default nothing is excluded; the table names the pre-connected threads when asked.
    WriteFile(script, TwoFlowScript(svc));
    ToolResult plain = Cli({"api-run", script.string(), "--json"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_FALSE(ParseJson(plain.out)["connectsExcluded"].asBool());
    EXPECT_FALSE(ParseJson(plain.out).isMember("preConnectedThreads"));
    WriteFile(script, TwoFlowScript(svc));
    ToolResult table = Cli({"api-run", script.string(), "--pre-connect"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("connects excluded: 7 of 7 threads"), std::string::npos) << table.out;
}

TEST_F(CliTest, ApiRunPrintsWhatTheResultFileHolds) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    fs::path script = m_tmp / "scripts" / "two.xml";
    WriteFile(script, TwoFlowScript(svc));

    ToolResult r = Cli({"api-run", script.string(), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value doc = ParseJson(r.out);
    // The run as the page runs it: every call in the result file, packed, script moved.
    std::vector<ResultCall> calls = ReadResultFile(m_prog / "result" / "testresult.txt");
    ASSERT_EQ(calls.size(), 14u);
    EXPECT_EQ(doc["calls"].asInt(), 14);
    EXPECT_EQ(doc["threadsStarted"].asInt(), 7);
    EXPECT_EQ(doc["threadsEnded"].asInt(), 7);
    EXPECT_TRUE(fs::exists(doc["archive"].asString()));
    EXPECT_EQ(fs::path(doc["archive"].asString()).parent_path(), m_prog / "result");
    EXPECT_EQ(doc["scriptMovedTo"].asString(), script.string() + "_old");
    EXPECT_TRUE(fs::exists(script.string() + "_old"));
    EXPECT_FALSE(doc.isMember("reported"));  // no report asked: none made

    // Per step: the same counts and, within the histogram's 1 %, the same latencies as the file.
    std::map<std::pair<int, int>, std::vector<ResultCall>> bySteps;
    std::map<int, int64_t> firstStartOfThread;
    for (const auto& c : calls) {
        bySteps[{c.flow, StepOf(c)}].push_back(c);
        if (StepOf(c) == 1) firstStartOfThread[c.thread] = c.startMs;
    }
    ASSERT_EQ(doc["flows"].size(), 2u);
    const int expectedStatus[2][2] = {{200, 200}, {200, 404}};
    const int64_t delays[2][2] = {{0, 300}, {40, 0}};
    for (Json::ArrayIndex f = 0; f < 2; ++f) {
        const Json::Value& flow = doc["flows"][f];
        int id = flow["id"].asInt();
        EXPECT_EQ(id, f == 0 ? 21 : 22);
        EXPECT_EQ(flow["threads"].asInt(), f == 0 ? 4 : 3);
        EXPECT_EQ(flow["threadsRan"].asInt(), f == 0 ? 4 : 3);
        ASSERT_EQ(flow["steps"].size(), 2u);
        for (Json::ArrayIndex s = 0; s < 2; ++s) {
            const Json::Value& step = flow["steps"][s];
            const auto& exact = bySteps[{id, static_cast<int>(s) + 1}];
            std::string what = "flow " + std::to_string(id) + " step " + std::to_string(s + 1);
            ASSERT_EQ(step["calls"].asUInt(), exact.size()) << what;
            std::map<std::string, int> codes;
            std::vector<int64_t> durations;
            for (const auto& c : exact) {
                ++codes[std::to_string(c.status)];
                durations.push_back(c.duration);
            }
            EXPECT_EQ(codes,
                      (std::map<std::string, int>{{std::to_string(expectedStatus[f][s]), f == 0 ? 4 : 3}}))
                << what;
            for (const auto& code : step["codes"].getMemberNames())
                EXPECT_EQ(step["codes"][code].asInt(), codes[code]) << what << " " << code;
            const Json::Value& lat = step["latencyMs"];
            EXPECT_EQ(lat["min"].asInt64(), *std::min_element(durations.begin(), durations.end())) << what;
            EXPECT_EQ(lat["max"].asInt64(), *std::max_element(durations.begin(), durations.end())) << what;
            for (const char* p : {"p50", "p90", "p99"})
                ExpectClose(lat[p].asInt64(), ExactPercentile(durations, std::stod(p + 1)), what + " " + p);
            // The service held these calls for exactly this long: none took less.
            EXPECT_GE(lat["min"].asInt64(), delays[f][s]) << what;
        }
    }
    EXPECT_EQ(doc["flows"][0]["steps"][0]["url"].asString(), svc.BaseUrl() + "/user/login");
    // The start spread: the threads' first calls, last minus first.
    auto [lo, hi] = std::minmax_element(firstStartOfThread.begin(), firstStartOfThread.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(firstStartOfThread.size(), 7u);
    EXPECT_EQ(doc["startSpreadMs"].asInt64(), hi->second - lo->second);
    EXPECT_NE(r.err.find("threads ended 7 / started 7, calls 14"), std::string::npos) << r.err;

    // The table form of a second run: one row per flow and per step.
    WriteFile(script, TwoFlowScript(svc));
    fs::remove(script.string() + "_old");
    ToolResult table = Cli({"api-run", script.string()});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out.rfind("FLOW", 0), 0u) << table.out;
    std::istringstream rows(table.out);
    std::string row;
    std::vector<std::string> stepRows;
    while (std::getline(rows, row))
        if (row.rfind("21 ", 0) == 0 || row.rfind("22 ", 0) == 0) stepRows.push_back(row);
    ASSERT_EQ(stepRows.size(), 6u) << table.out;
    EXPECT_NE(stepRows[2].find("200:4"), std::string::npos) << stepRows[2];
    EXPECT_NE(stepRows[5].find("404:3"), std::string::npos) << stepRows[5];
    EXPECT_NE(stepRows[5].find("/nothing-here"), std::string::npos) << stepRows[5];
    EXPECT_EQ(ReadResultFile(m_prog / "result" / "testresult.txt").size(), 28u);  // appended
}

TEST_F(CliTest, ApiRunErrorsNameWhatIsWrong) {
    WriteFile(m_tmp / "broken.xml", "<script>\n<flow id=\"1\">\n<step page=\"x\">\n</flow>\n</script>\n");
    WriteFile(m_tmp / "empty.xml", "<script starttime=\"20260101000000\"/>\n");
    struct Case {
        std::string script;
        std::string said;
    };
    std::vector<Case> cases = {
        {(m_tmp / "missing.xml").string(), "script not found: " + (m_tmp / "missing.xml").string()},
        {(m_tmp / "broken.xml").string(), "does not parse: line 3"},
        {(m_tmp / "empty.xml").string(), "has no flow"},
    };
    for (const auto& c : cases) {
        ToolResult r = Cli({"api-run", c.script, "--json"});
        EXPECT_EQ(r.exitCode, 1) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.said;
    }
}

TEST_F(CliTest, ApiRunRefusesAScriptNoThreadCouldRunBeforeLoadingIt) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    auto script = [&](const std::vector<int>& threadCounts) {
        std::string xml = "<script>\n";
        for (size_t i = 0; i < threadCounts.size(); ++i)
            xml += "<flow id=\"" + std::to_string(i + 1) + "\" threadcount=\"" +
                   std::to_string(threadCounts[i]) + "\" url=\"" + svc.BaseUrl() +
                   "\"><step page=\"*url*/echo\"/></flow>\n";
        return xml + "</script>\n";
    };
    struct Case {
        std::vector<int> threadCounts;
        std::string maxThreads;
        std::string said;  // empty: the script runs
    };
    const std::vector<Case> cases = {
        {std::vector<int>(4001, 1), "4000",
         "has 4001 flows that ask for threads, more than --max-threads 4000"},
        {{1, 5, 1}, "2", "has 3 flows that ask for threads, more than --max-threads 2"},
        {{0, -1, 0}, "4000", "no flow asks for a thread"},
        {{3, 0, 1}, "2", ""},  // as many asking flows as threads: one each
    };
    for (const Case& c : cases) {
        fs::path file = m_tmp / "many.xml";
        WriteFile(file, script(c.threadCounts));
        fs::remove_all(m_prog / "result");
        ToolResult r = Cli({"api-run", file.string(), "--max-threads", c.maxThreads, "--json"});
        if (c.said.empty()) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(ParseJson(r.out)["threadsStarted"].asInt(), 2);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing of a run: no thread, no result file, the script where it was.
        EXPECT_EQ(r.err.find("StartTestThread"), std::string::npos) << c.said;
        EXPECT_FALSE(fs::exists(m_prog / "result" / "testresult.txt")) << c.said;
        EXPECT_TRUE(fs::exists(file)) << c.said;
    }
}

TEST_F(CliTest, ApiRunKeepsFlowsWithTheSameIdApart) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    fs::path script = m_tmp / "same-id.xml";
    WriteFile(script, "<script>\n<flow id=\"9\" name=\"a\" threadcount=\"2\" url=\"" + svc.BaseUrl() +
                          "\">\n<step page=\"*url*/echo\"/>\n</flow>\n"
                          "<flow id=\"9\" name=\"b\" threadcount=\"3\" url=\"" +
                          svc.BaseUrl() +
                          "\">\n<step page=\"*url*/echo\"/>\n<step page=\"*url*/nothing-here\"/>\n"
                          "</flow>\n</script>\n");
    ToolResult r = Cli({"api-run", script.string(), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value flows = ParseJson(r.out)["flows"];
    ASSERT_EQ(flows.size(), 2u) << r.out;
    ASSERT_EQ(flows[0]["steps"].size(), 1u) << r.out;
    EXPECT_EQ(flows[0]["steps"][0]["calls"].asInt(), 2);
    EXPECT_EQ(flows[0]["threadsRan"].asInt(), 2);
    ASSERT_EQ(flows[1]["steps"].size(), 2u) << r.out;
    EXPECT_EQ(flows[1]["steps"][0]["calls"].asInt(), 3);
    EXPECT_EQ(flows[1]["steps"][1]["codes"]["404"].asInt(), 3);
    EXPECT_EQ(flows[1]["threadsRan"].asInt(), 3);
}

TEST_F(CliTest, ApiRunReportsWithTheLoginOfTheSettingsOrOfUser) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    fs::path script = m_tmp / "scripts" / "two.xml";

    // The login remembered in the settings (a plain stored password is taken as it is).
    WriteFile(SettingsFile(),
              "[default]\nuserName=" + svc.User() + "\nremember=1\npassWord=" + svc.Password() + "\n");
    WriteFile(script, TwoFlowScript(svc));
    ToolResult r = Cli({"api-run", script.string(), "--json", "--report", "--service", svc.HostPort()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value doc = ParseJson(r.out);
    EXPECT_TRUE(doc["reported"].asBool());
    EXPECT_TRUE(doc["uploaded"].asBool());
    Json::Value dump = ParseJson(svc.Dump());
    int reports = 0;
    for (const auto& res : dump["results"]) {
        if (res["type"].asString() != "countData") continue;
        ++reports;
        Json::Value body = ParseJson(res["body"].asString());
        EXPECT_EQ(body["params"]["taskName"].asString(), "登录回声");
        EXPECT_EQ(body["params"]["countData"][1]["codeData"]["200"].asInt(), 4);
    }
    EXPECT_EQ(reports, 1);
    int uploads = 0;
    for (const auto& u : dump["uploads"]) uploads += u["kind"].asString() == "apitest_log";
    EXPECT_EQ(uploads, 1);

    // --user takes its password from the environment; a wrong one is refused, an empty port unreachable.
    WriteFile(SettingsFile(), "[default]\n");
    struct Case {
        std::string service;
        std::string password;
        int exitCode;
        std::string said;
    };
    std::vector<Case> cases = {
        {svc.HostPort(), svc.Password(), 0, ""},
        {"http://" + svc.HostPort() + "/", "wrong", 1, "login of " + svc.User() + " refused"},
        {"127.0.0.1:1", svc.Password(), 1, "service 127.0.0.1:1 unreachable"},
        {"https://" + svc.HostPort(), svc.Password(), 1, "--service wants host[:port]"},
    };
    for (const auto& c : cases) {
        WriteFile(script, TwoFlowScript(svc));
        fs::remove(script.string() + "_old");
        SetEnv("VELMORA_PASSWORD", c.password);
        ToolResult u =
            Cli({"api-run", script.string(), "--report", "--service", c.service, "--user", svc.User()});
        EXPECT_EQ(u.exitCode, c.exitCode) << c.service << "\n" << u.err;
        if (!c.said.empty()) {
            EXPECT_NE(u.err.find(c.said), std::string::npos) << u.err;
        }
        if (c.password == "wrong") {
            EXPECT_EQ(u.err.find("wrong"), std::string::npos);  // never echoed
        }
    }
    // Without any login the report is refused before the run.
    unsetenv("VELMORA_PASSWORD");
    WriteFile(script, TwoFlowScript(svc));
    ToolResult none = Cli({"api-run", script.string(), "--report", "--service", svc.HostPort()});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no user for the report"), std::string::npos) << none.err;
}

TEST_F(CliTest, LoginKeepsTheLoginAsTheWindowDoes) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    struct Case {
        std::string settings;
        std::string password;
        bool remember;
        int exitCode;
        std::string remembered;  // the remember value afterwards
    };
    const Case cases[] = {
        {"[default]\n", svc.Password(), true, 0, "1"},
        // Without --remember a stored password goes and remember becomes 0.
        {"[default]\nremember=1\npassWord=old\n", svc.Password(), false, 0, "0"},
        // A refused login changes nothing.
        {"[default]\nuserName=keep\nremember=1\npassWord=old\n", "wrong", true, 1, "1"},
    };
    for (const Case& c : cases) {
        WriteFile(SettingsFile(), c.settings);
        SetEnv("VELMORA_PASSWORD", c.password);
        std::vector<std::string> args = {"login", "--user", svc.User(), "--service", svc.HostPort()};
        if (c.remember) args.push_back("--remember");
        ToolResult r = Cli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string conf = testsupport::ReadFile(SettingsFile());
        EXPECT_NE(conf.find("remember=" + c.remembered), std::string::npos) << conf;
        EXPECT_EQ(conf.find(c.password == "wrong" ? "wrong" : svc.Password()), std::string::npos)
            << "a password in the clear: " << conf;
        if (c.exitCode == 0) {
            EXPECT_NE(conf.find("userName=" + svc.User()), std::string::npos) << conf;
            EXPECT_NE(conf.find(c.remember ? "passWord=v1:" : "passWord=\n"), std::string::npos) << conf;
        } else {
            EXPECT_NE(conf.find("userName=keep"), std::string::npos) << conf;
        }
    }
    // The remembered login is what the other commands take.
    unsetenv("VELMORA_PASSWORD");
    WriteFile(SettingsFile(), "[default]\n");
    SetEnv("VELMORA_PASSWORD", svc.Password());
    ASSERT_EQ(Cli({"login", "--user", svc.User(), "--service", svc.HostPort(), "--remember"}).exitCode, 0);
    unsetenv("VELMORA_PASSWORD");
    fs::path script = m_tmp / "scripts" / "two.xml";
    WriteFile(script, TwoFlowScript(svc));
    ToolResult run = Cli({"api-run", script.string(), "--report", "--service", svc.HostPort()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// ---- texts from outside on the terminal ----

TEST(TerminalSafe, ControlCharactersNeverReachTheTerminalRaw) {
    struct Case {
        std::string text;
        bool keepLineEnds;
        std::string shown;
    } cases[] = {
        {"plain 文本\ttab", false, "plain 文本\ttab"},
        {"\x1b]0;owned\x07title", false, "\\x1b]0;owned\\x07title"},
        {"a\r\nb", false, "a\\x0d\\x0ab"},
        {"a\r\nb", true, "a\\x0d\nb"},
        {"del\x7f", false, "del\\x7f"},
        {"c1 \xc2\x9b"
         "2J",
         false, "c1 \\u009b2J"},                      // CSI as a UTF-8 character
        {"raw \x9b\xff", false, "raw \\x9b\\xff"},    // bytes that are not UTF-8
        {"cut \xe6\x96", false, "cut \\xe6\\x96"},    // a character cut short
        {"over \xc0\xaf", false, "over \\xc0\\xaf"},  // an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.text, c.keepLineEnds), c.shown) << c.text;

    // The JSON output escapes what jsoncpp lets through, and still reads back the same.
    Json::Value doc;
    doc["a"] = "\x1b[2J\x7f\xc2\x9b end";
    doc["b"] = "文本";
    std::ostringstream out;
    WriteJson(out, doc);
    const std::string text = out.str();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 || c == '\n') << static_cast<int>(byte);
        EXPECT_NE(byte, 0x7F);
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    Json::Value back = ParseJson(text);
    EXPECT_EQ(back["a"].asString(), doc["a"].asString());
    EXPECT_EQ(back["b"].asString(), "文本");
}

namespace {

// A stand-in service on 127.0.0.1, one connection after the other: reads a request and
// answers with what the handler makes of it, then closes; or closes at once, or keeps
// silent until the client gives up.
class StandInService {
  public:
    using Answer = std::function<std::string(const std::string& request)>;
    enum class Mode { Answer, CloseAtOnce, Silent };
    explicit StandInService(Answer answer, Mode mode = Mode::Answer)
        : m_answer(std::move(answer)), m_mode(mode) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 64);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~StandInService() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    static bool Readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    static void Send(int fd, const std::string& text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // The head and Content-Length bytes of body, within 2 s.
    static std::string ReadRequest(int fd) {
        std::string data;
        char buffer[8192];
        std::size_t need = std::string::npos;
        bool continued = false;
        for (int waited = 0; waited < 2000 && data.size() < need;) {
            if (!Readable(fd, 20)) {
                waited += 20;
                continue;
            }
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = data.find("\r\n\r\n");
            if (need != std::string::npos || end == std::string::npos) continue;
            std::string head = data.substr(0, end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t at = head.find("content-length:");
            need = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
            if (!continued && head.find("expect: 100-continue") != std::string::npos) {
                Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                continued = true;
            }
        }
        return data;
    }
    void Run() {
        while (!m_stop) {
            if (!Readable(m_listen, 50)) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (m_mode != Mode::CloseAtOnce) Serve(fd);
            ::close(fd);
        }
    }
    void Serve(int fd) {
        std::string request = ReadRequest(fd);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request.substr(0, request.find("\r\n")));
        }
        if (m_mode == Mode::Silent) {
            char buffer[4096];
            while (!m_stop && !(Readable(fd, 20) && ::recv(fd, buffer, sizeof buffer, 0) <= 0)) {
            }
            return;
        }
        Send(fd, m_answer(request));
    }

    Answer m_answer;
    Mode m_mode;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::string HttpAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(CliTest, ApiRunTellsLoginFailuresApartAndEscapesTheServiceText) {
    SetEnv("VELMORA_TIME_SCALE", "0.02");  // the 30 s for an answer become 0.6 s
    SetEnv("VELMORA_PASSWORD", "pw");
    const fs::path script = m_tmp / "s.xml";
    WriteFile(script, "<script/>\n");
    const std::string refusal = "{\"retcode\":\"1\",\"message\":\"\x1b]0;owned\x07wrong password\x1b[2J\"}";
    struct Case {
        StandInService::Mode mode;
        std::string answer;
        std::string said;
    } cases[] = {
        {StandInService::Mode::CloseAtOnce, "", ": connection closed without an answer"},
        {StandInService::Mode::Silent, "", ": no answer within 30 s"},
        {StandInService::Mode::Answer, R"({"retcode":"0","token":"t"})", ": not an HTTP answer"},
        {StandInService::Mode::Answer, HttpAnswer(refusal),
         "login of bob refused by the service: \\x1b]0;owned\\x07wrong password\\x1b[2J"},
    };
    for (const auto& c : cases) {
        StandInService service([&c](const std::string&) { return c.answer; }, c.mode);
        ToolResult r =
            Cli({"api-run", script.string(), "--report", "--service", service.HostPort(), "--user", "bob"});
        EXPECT_EQ(r.exitCode, 1) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, LoginWithAMalformedTokenFailsAndKeepsNothing) {
    const std::string settings = "[default]\nuserName=keep\n";
    SetEnv("VELMORA_PASSWORD", "pw");
    const struct Case {
        std::string body;
        std::string said;
    } cases[] = {
        {R"({"retcode":"0","token":"ab)", "malformed token in the answer: the answer ends inside it"},
        {"{\"retcode\":\"0\",\"token\":\"\x1b]0;x\x07\",\"uid\":\"3\"}",
         "malformed token in the answer: it holds bytes no token holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        WriteFile(SettingsFile(), settings);
        StandInService service([&c](const std::string&) { return HttpAnswer(c.body); });
        ToolResult r = Cli({"login", "--user", "bob", "--service", service.HostPort(), "--remember"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("login of bob at " + service.HostPort() + " failed: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testsupport::ReadFile(SettingsFile()), settings);
    }
}

TEST_F(CliTest, LoginThatCannotBeKeptFailsAndNamesTheSettingsFile) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    // An administrator's settings: the file and its folder read-only.
    const std::string settings = "[default]\nuserName=keep\nremember=1\npassWord=old\n";
    WriteFile(SettingsFile(), settings);
    const fs::path folder = SettingsFile().parent_path();
    fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    struct Writable {
        fs::path folder;
        ~Writable() { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add); }
    } writable{folder};
    // Root writes whatever the modes say; without the capabilities for it, it is held to them.
    std::vector<std::string> run;
    if (::geteuid() == 0) run = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    std::vector<std::string> probe = run;
    probe.insert(probe.end(), {"sh", "-c", ": >>\"$0\"", SettingsFile().string()});
    if (testsupport::RunTool(probe).exitCode == 0)
        GTEST_SKIP() << "the settings file cannot be made read-only here";

    SetEnv("VELMORA_PASSWORD", svc.Password());
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "--remember" : "without --remember");
        std::vector<std::string> args = run;
        args.insert(args.end(), {m_exe.string(), "login", "--user", svc.User(), "--service", svc.HostPort()});
        if (remember) args.push_back("--remember");
        ToolResult r = testsupport::RunTool(args, 60000);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.out, "");  // no "the login is remembered"
        EXPECT_NE(r.err.find("logged in as " + svc.User()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the settings file " + SettingsFile().string() + " cannot be written"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(
            r.err.find(remember ? "the password is not remembered" : "a password remembered there stays"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(svc.Password()), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::ReadFile(SettingsFile()), settings);
    }
}

TEST_F(CliTest, ApiRunSurvivesAReportAnswerNestedPastTheReadersDepth) {
    // About 1,270 "[" fit in the 1,279 bytes of a report answer; the text before the brace
    // is shown as the answer and must not reach the terminal raw.
    const std::string deep = "\x1b]0;owned\x07{\"a\":" + std::string(1260, '[');
    StandInService service([&deep](const std::string& request) {
        if (request.rfind("POST /Auto/Service ", 0) == 0)
            return HttpAnswer(R"({"retcode":"0","token":"tok","uid":"7"})");
        if (request.rfind("POST /auto/apitest/uploadLog ", 0) == 0)
            return HttpAnswer(R"({"retcode":"0","message":"上传成功"})");
        if (request.rfind("POST /auto/apitest ", 0) == 0) return HttpAnswer(deep);
        return HttpAnswer("ok");
    });
    const fs::path script = m_tmp / "deep.xml";
    WriteFile(script, "<script>\n<flow id=\"5\" name=\"f\" threadcount=\"2\" url=\"http://" +
                          service.HostPort() +
                          "\">\n<step action=\"post\" page=\"*url*/echo\"/>\n</flow>\n</script>\n");
    SetEnv("VELMORA_PASSWORD", "pw");
    ToolResult r = Cli(
        {"api-run", script.string(), "--json", "--report", "--service", service.HostPort(), "--user", "bob"});
    EXPECT_EQ(r.exitCode, 3) << r.err;  // ended, but the report was not accepted
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    Json::Value doc = ParseJson(r.out);
    EXPECT_FALSE(doc["reported"].asBool());
    EXPECT_TRUE(doc["uploaded"].asBool());
    EXPECT_TRUE(fs::exists(script.string() + "_old"));
    const auto requests = service.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /auto/apitest/uploadLog HTTP/1.1"), 1)
        << ::testing::PrintToString(requests);
}

#if !defined(__SANITIZE_ADDRESS__)
// Sanitizer builds reserve far more address space than any such limit allows.
TEST_F(CliTest, ApiRunShortOfMemoryEndsWithWhatRan) {
    // 4000 threads of 64 KiB stacks in 150 MB of address space: many threads cannot be
    // created, most that are cannot allocate; the process still ends on its own.
    fs::path script = m_tmp / "big.xml";
    WriteFile(script,
              "<script><flow id=\"1\" name=\"x\" threadcount=\"4000\"><step page=\"http://127.0.0.1:1/a\"/>"
              "<step page=\"http://127.0.0.1:1/b\"/></flow></script>\n");
    ToolResult r = testsupport::RunTool(
        {"prlimit", "--as=150000000", m_exe.string(), "api-run", script.string(), "--json"}, 120000);
    std::string tail = r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << "\n" << tail;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << tail;
    EXPECT_NE(r.err.find("CreateThread is error!"), std::string::npos);  // the limit did bite
    Json::Value doc = ParseJson(r.out);
    EXPECT_LT(doc["threadsStarted"].asInt(), 4000);
    EXPECT_EQ(doc["threadsEnded"].asInt(), doc["threadsStarted"].asInt());
    // Lines and counts may each lose a call that found no memory to be recorded in.
    fs::path results = m_prog / "result" / "testresult.txt";
    auto lines = fs::exists(results) ? static_cast<int64_t>(ReadResultFile(results).size()) : 0;
    if (lines > 0) {
        // What ran is packed once the threads have given their memory back.
        EXPECT_EQ(r.exitCode, 0) << tail;
        EXPECT_TRUE(fs::exists(doc["archive"].asString()));
    } else {
        // No thread got as far as a call: there is no result file to pack, and the run says so.
        EXPECT_NE(r.err.find("the result file could not be packed"), std::string::npos) << tail;
    }
}
#endif
