#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apitest/qvscript.h"
#include "apitest/runner/api_runner.h"
#include "apitest/runner/qvscript_man.h"
#include "apitest/runner/report_json.h"
#include "apitest/runner/reporting_script.h"
#include "apitest/runner/result_format.h"
#include "apitest/runner/runner_models.h"
#include "apitest/runner/script_engines.h"
#include "platform/clock.h"
#include "platform/program_dir.h"
#include "support/files.h"
#include "support/json_doc.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ParseJson;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

_STime Stamp(int y, int mo, int d, int h, int mi, int s, int ms) {
    return {y, mo, d, h, mi, s, ms};
}

// A program folder of its own for each test, and fast waits.
class ProgramDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::OverrideProgramDir(dir_.path().string());
        plat::SetTimeScale(0.01);
    }
    void TearDown() override {
        plat::SetTimeScale(1.0);
        plat::OverrideProgramDir("");
    }
    TempDir dir_{"apirunner"};
};

// The test's thread is the owner's; messages and sent work are recorded.
class TestHost : public CQueuedRunnerHost {
  public:
    void SendToOwner(int32_t message, const std::function<void()>& handler) override {
        {
            std::lock_guard lock(mutex);
            sent.push_back(message);
        }
        CQueuedRunnerHost::SendToOwner(message, handler);
    }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(mutex);
        shown.push_back(caption + ": " + text);
    }
    std::mutex mutex;
    std::vector<int32_t> sent;
    std::vector<std::string> shown;
};

}  // namespace

// ---- result lines, lists, report texts ----

TEST(ResultFormat, LineHasFiveSpaceSeparatorsAndLow32BitDuration) {
    _SUrlRet r;
    r.status = 200;
    r.start = Stamp(2026, 1, 2, 3, 4, 5, 6);
    r.end = Stamp(2026, 1, 2, 3, 4, 5, 78);
    r.duration = 0x1'0000'0048;  // only the low 32 bits are written
    r.url = "http://h/p?a=1";
    r.answer = "{\"a\":\n1}";
    EXPECT_EQ(apirun::FormatResultLine(7, 12, r),
              "7     12     200     2026-01-02 03:04:05:006     2026-01-02 03:04:05:078     72     "
              "http://h/p?a=1     "
              "{\"a\":\n1}\r\n");
    r.duration = 0xFFFF'FFFF;
    r.status = 0;
    r.answer.clear();
    EXPECT_EQ(apirun::FormatResultLine(-1, 0, r).substr(0, 17), "-1     0     0   ");
    EXPECT_NE(apirun::FormatResultLine(-1, 0, r).find("     -1     http://h/p?a=1     \r\n"),
              std::string::npos);

    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 5, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 9;
    EXPECT_EQ(apirun::ArchivePath("/p", t), "/p/result/20261205070809.zip");
    EXPECT_EQ(apirun::ResultFilePath("/p"), "/p/result/testresult.txt");
}

TEST(RunnerModels, FlowTimeColumnAndEndedThreads) {
    struct Case {
        int64_t shown, total, expected;
    } cases[] = {{0, 300, 300}, {200, 300, 249}, {249, 100, 173}, {1, 0, -1}};
    for (const auto& c : cases) EXPECT_EQ(apirun::NextFlowTime(c.shown, c.total), c.expected) << c.shown;

    apirun::FlowRows flows;
    flows.Append({5, "a", 10, 0, 0});
    flows.Append({6, "b", 10, 0, 0});
    EXPECT_TRUE(flows.ThreadEnded(6, 1, 200));
    EXPECT_TRUE(flows.ThreadEnded(6, 1, 300));
    EXPECT_TRUE(flows.ThreadEnded(6, 0, 9999));  // failed: time column kept
    EXPECT_FALSE(flows.ThreadEnded(9, 1, 10));
    EXPECT_EQ(flows.At(1).time, 249);
    EXPECT_EQ(flows.At(1).endedThreads, 3);
    EXPECT_EQ(flows.At(0).endedThreads, 0);
    flows.ResetCounters();
    EXPECT_EQ(flows.At(1).time, 0);
    EXPECT_EQ(flows.At(1).endedThreads, 0);

    EXPECT_EQ(apirun::ShownValue("PassWord", "secret"), "******");
    EXPECT_EQ(apirun::ShownValue("url", "http://x"), "http://x");
}

TEST(RunnerModels, ResultsKeepTheNewestHundredNewestFirst) {
    apirun::ResultRows rows;
    for (int i = 0; i < 101; ++i) rows.Push({"1", std::to_string(i), "", "", "", "", "200"});
    ASSERT_EQ(rows.Size(), 100u);
    EXPECT_EQ(rows.At(0).threadId, "100");
    EXPECT_EQ(rows.At(99).threadId, "1");
}

TEST(ReportJson, CountDataMembersKeysInByteOrder) {
    _SFlow flow;
    flow.id = 3;
    flow.threadCount = 50;
    flow.dataType = kDataTypeJson;
    flow.name = "登录";
    auto kv = [](const char* k, const char* v) {
        _SKeyValue p;
        p.key = k;
        p.value = v;
        return p;
    };
    flow.defaults = {kv("URL", "http://a"), kv("username", "u"), kv("password", "p")};
    _SStep s1;
    s1.page = "http://a/login";
    s1.errCodes = {{200, 45}, {500, 3}, {0, 2}};
    _SStep s2;
    s2.page = "http://a/info";
    flow.steps = {s1, s2};

    std::string text = apirun::BuildCountDataReport(flow, Stamp(2015, 6, 1, 9, 30, 0, 0), "tok");
    Json::Value doc;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, nullptr)) << text;
    EXPECT_EQ(doc["type"].asString(), "countData");
    EXPECT_EQ(doc["token"].asString(), "tok");
    const Json::Value& p = doc["params"];
    EXPECT_EQ(p["taskName"].asString(), "登录");
    EXPECT_EQ(p["pubUrl"].asString(), "http://a");
    EXPECT_EQ(p["userName"].asString(), "u");
    EXPECT_EQ(p["passWord"].asString(), "p");
    EXPECT_EQ(p["dataType"].asString(), "json");
    EXPECT_TRUE(p["lineNumber"].isString());
    EXPECT_EQ(p["lineNumber"].asString(), "50");
    EXPECT_EQ(p["autoTime"].asString(), "2015-06-01 09:30:00");
    ASSERT_EQ(p["countData"].size(), 2u);
    const Json::Value& c0 = p["countData"][0];
    EXPECT_EQ(c0["ApiUrl"].asString(), "http://a/login");
    EXPECT_EQ(c0["codeData"]["0"].asInt(), 2);
    EXPECT_EQ(c0["codeData"]["200"].asInt(), 45);
    EXPECT_EQ(c0["codeData"]["500"].asInt(), 3);
    EXPECT_TRUE(c0["runNumber"].isIntegral());
    EXPECT_EQ(c0["runNumber"].asInt(), 50);
    EXPECT_TRUE(p["countData"][1]["codeData"].isObject());
    EXPECT_EQ(p["countData"][1]["codeData"].size(), 0u);
    EXPECT_EQ(p["countData"][1]["runNumber"].asInt(), 0);

    // Keys come out in byte order, capitals first; three blanks a level.
    auto ordered = [&](std::vector<std::string> keys) {
        size_t last = 0;
        for (const auto& k : keys) {
            size_t at = text.find("\"" + k + "\"", last);
            if (at == std::string::npos) return false;
            last = at;
        }
        return true;
    };
    EXPECT_TRUE(
        ordered({"params", "autoTime", "countData", "ApiUrl", "codeData", "0", "200", "500", "runNumber",
                 "dataType", "lineNumber", "passWord", "pubUrl", "taskName", "userName", "token", "type"}))
        << text;
    EXPECT_NE(text.find("\n   \"params\""), std::string::npos);

    // A flow without defaults reports none of them; XML by default.
    _SFlow bare;
    Json::Value d2;
    std::istringstream in2(apirun::BuildCountDataReport(bare, {}, ""));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in2, &d2, nullptr));
    EXPECT_FALSE(d2["params"].isMember("pubUrl"));
    EXPECT_EQ(d2["params"]["dataType"].asString(), "xml");
    EXPECT_TRUE(d2["params"]["countData"].isArray());
    EXPECT_EQ(d2["params"]["autoTime"].asString(), "0-00-00 00:00:00");
}

TEST(ReportJson, ReportAnswers) {
    struct Case {
        const char* answer;
        bool accepted;
    } cases[] = {
        {R"({"retcode":"0","message":"ok"})", true},
        {"HTTP/1.1 200 OK\r\n\r\n{\"retcode\" : \"0\"}", true},
        {R"({"retcode":"1"})", false},
        {R"({"retcode":0})", false},  // not text
        {R"({"message":"x"})", false},
        {R"({"retcode":"abc"})", true},  // no digits read as 0
        {R"({"retcode":"01x"})", false},
        {"not json", false},
        {"[1,2]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(apirun::ReportAccepted(c.answer), c.accepted) << c.answer;
    // Nested past the reader's depth (the whole answer buffer of brackets): not parsed, no throw.
    std::string deep = "{\"retcode\":\"0\",\"x\":" + std::string(1200, '[') + std::string(1200, ']') + "}";
    EXPECT_FALSE(apirun::ReportAccepted(deep));
}

TEST(ReportJson, UploadAnswers) {
    struct Case {
        const char* answer;
        int32_t retcode;
        const char* message;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: "
         "application/json\r\n\r\n{\"retcode\":\"0\",\"message\":\"上传成功\"}",
         0, "上传成功"},
        {R"({"retcode":"3","message":"令牌无效"})", 3, "令牌无效"},
        // A bare number: the piece two places on is the next name, read as 0.
        {R"({"retcode":1,"message":"上传成功"})", 0, "上传成功"},
        {R"({"retcode")", -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        apirun::UploadAnswer a = apirun::ParseUploadAnswer(c.answer);
        EXPECT_EQ(a.retcode, c.retcode) << c.answer;
        EXPECT_EQ(a.message, c.message) << c.answer;
    }
}

// ---- the script manager ----

TEST(ScriptManager, DueWithinTenWholeMinutes) {
    _STime start = Stamp(2030, 6, 1, 9, 30, 0, 0);
    auto at = *StartTimePoint(start);
    struct Case {
        std::chrono::seconds before;
        bool due;
    } cases[] = {{-3600s, true}, {0s, true}, {600s, true}, {659s, true}, {660s, false}, {900s, false}};
    for (const auto& c : cases) EXPECT_EQ(ScriptIsDue(start, at - c.before), c.due) << c.before.count();
    // No start time, or an impossible one: due at once.
    auto far = at - std::chrono::hours(24 * 365);
    for (_STime bad : {_STime{}, Stamp(2030, 2, 30, 0, 0, 0, 0), Stamp(2030, 13, 1, 0, 0, 0, 0),
                       Stamp(2030, 1, 1, 24, 0, 0, 0)}) {
        EXPECT_FALSE(StartTimePoint(bad).has_value()) << bad.month << "/" << bad.day;
        EXPECT_TRUE(ScriptIsDue(bad, far));
    }
}

TEST(ScriptManager, DescrambleAndFetch) {
    CQVScriptMan man;
    char text[] = "<a/>";
    man.DescrambleText(text, 4);
    EXPECT_EQ(text[0], static_cast<char>('<' ^ kScriptScrambleMask));
    man.DescrambleText(text, 4);
    EXPECT_STREQ(text, "<a/>");
    man.DescrambleText(nullptr, 4);
    man.DescrambleText(text, 0);
    EXPECT_STREQ(text, "<a/>");
    EXPECT_FALSE(man.FetchScript());
    EXPECT_FALSE(man.AddScript(nullptr, nullptr));
    EXPECT_FALSE(man.AddScript("", "<a/>"));
    EXPECT_FALSE(man.AddScript("/no/such/script.xml", nullptr));
    EXPECT_EQ(man.QueuedCount(), 0u);
}

namespace {

// Records what the scheduler asks of the page.
class SchedListener : public IRunStateNotify {
  public:
    void OnLog(int32_t, const char*) override {}
    void OnShowFlow(const _SFlow&) override {}
    void OnShowStep(const _SStep&) override {}
    void OnShowKeyValue(const _SKeyValue&) override {}
    void OnThreadEnd(int32_t, int32_t, int64_t) override {}
    void OnCallResult(int32_t, int32_t, const _SUrlRet&) override {}
    bool OnLoadScript(const char* path, const char*) override {
        std::lock_guard lock(mutex);
        events.push_back("load " + fs::path(path).filename().string());
        return std::string(path).find("bad") == std::string::npos;
    }
    bool OnTestControl(int32_t mode) override {
        std::lock_guard lock(mutex);
        events.push_back("control " + std::to_string(mode));
        return true;
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// A local time the test sets; counts how often the scheduler looks at it.
struct FakeClock {
    std::atomic<std::chrono::system_clock::time_point::rep> now{0};
    std::atomic<int> reads{0};
    void Set(std::chrono::system_clock::time_point t) { now = t.time_since_epoch().count(); }
    CQVScriptMan::Clock Fn() {
        return [this] {
            ++reads;
            return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now.load()));
        };
    }
    // Lets the scheduler look at the time a few more times.
    bool Polls(int n) {
        int target = reads + n;
        return WaitFor([&] { return reads >= target; });
    }
};

std::string ScriptXml(const std::string& starttime, const std::string& page = "http://127.0.0.1:1/x") {
    std::string root = starttime.empty() ? "<script>" : "<script starttime=\"" + starttime + "\">";
    return root + "<flow id=\"1\" name=\"f\" threadcount=\"1\"><step action=\"post\" page=\"" + page +
           "\"/></flow></script>";
}

}  // namespace

TEST_F(ProgramDirTest, SchedulerPreparesTenMinutesAheadAndStartsOnTime) {
    FakeClock clock;
    _STime start = Stamp(2030, 6, 1, 9, 30, 0, 0);
    auto at = *StartTimePoint(start);
    clock.Set(at - 15min);
    WriteFile(dir_ / "later.xml", ScriptXml("20300601093000"));
    SchedListener listener;
    CQVScriptMan man(clock.Fn());
    man.SetRunStateNotify(&listener);
    ASSERT_TRUE(man.AddScript((dir_ / "later.xml").c_str(), nullptr));

    ASSERT_TRUE(clock.Polls(5));
    clock.Set(at - 11min);
    ASSERT_TRUE(clock.Polls(5));
    EXPECT_TRUE(listener.Events().empty());
    EXPECT_EQ(man.QueuedCount(), 1u);

    clock.Set(at - 10min - 59s);
    ASSERT_TRUE(WaitFor([&] { return man.State() == CQVScriptMan::kPrepared; }));
    EXPECT_EQ(man.QueuedCount(), 0u);
    clock.Set(at - 1s);
    ASSERT_TRUE(clock.Polls(5));
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"load later.xml", "control 0"}));

    clock.Set(at);
    // The state reads running from just before the start call.
    ASSERT_TRUE(WaitFor([&] { return listener.Events().back() == "control 1"; }));
    EXPECT_EQ(man.State(), CQVScriptMan::kRunning);
}

TEST_F(ProgramDirTest, SchedulerRunsDueScriptsOneAfterAnotherAndDropsFailures) {
    FakeClock clock;
    clock.Set(std::chrono::system_clock::now());
    // An hour ago, no start time at all, a script whose loading fails, and one more.
    std::string past = "20200101000000";
    WriteFile(dir_ / "a.xml", ScriptXml(past));
    WriteFile(dir_ / "b.xml", ScriptXml(""));
    WriteFile(dir_ / "bad.xml", ScriptXml(past));
    WriteFile(dir_ / "c.xml", ScriptXml(past));
    SchedListener listener;
    CQVScriptMan man(clock.Fn());
    man.SetRunStateNotify(&listener);
    for (const char* n : {"a.xml", "b.xml", "bad.xml", "c.xml"})
        ASSERT_TRUE(man.AddScript((dir_ / n).c_str(), nullptr));

    auto ran = [&](const std::string& name) {
        auto ev = listener.Events();
        return ev.size() >= 3 && ev[ev.size() - 3] == "load " + name && ev.back() == "control 1";
    };
    ASSERT_TRUE(WaitFor([&] { return ran("a.xml"); }));
    std::this_thread::sleep_for(50ms);  // many polls while running: nothing else is taken
    EXPECT_EQ(listener.Events().size(), 3u);
    EXPECT_EQ(man.State(), CQVScriptMan::kRunning);

    man.ResetState();
    ASSERT_TRUE(WaitFor([&] { return ran("b.xml"); }));
    man.ResetState();
    ASSERT_TRUE(WaitFor([&] { return ran("c.xml"); }));
    auto ev = listener.Events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "load bad.xml"), 1);
    EXPECT_EQ(ev.size(), 10u);  // 3 + 3 + the dropped load + 3
    EXPECT_EQ(man.QueuedCount(), 0u);
}

namespace {

// A run so short that the page resets the state before the start call returns.
class InstantRunListener : public SchedListener {
  public:
    bool OnTestControl(int32_t mode) override {
        SchedListener::OnTestControl(mode);
        if (mode == kTestStart) man->ResetState();
        return true;
    }
    CQVScriptMan* man = nullptr;
};

}  // namespace

TEST_F(ProgramDirTest, SchedulerGoesOnAfterARunThatEndsDuringItsStart) {
    FakeClock clock;
    clock.Set(std::chrono::system_clock::now());
    WriteFile(dir_ / "a.xml", ScriptXml("20200101000000"));
    WriteFile(dir_ / "b.xml", ScriptXml("20200101000000"));
    InstantRunListener listener;
    CQVScriptMan man(clock.Fn());
    listener.man = &man;
    man.SetRunStateNotify(&listener);
    ASSERT_TRUE(man.AddScript((dir_ / "a.xml").c_str(), nullptr));
    ASSERT_TRUE(man.AddScript((dir_ / "b.xml").c_str(), nullptr));
    ASSERT_TRUE(WaitFor([&] { return listener.Events().size() >= 6; }));
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"load a.xml", "control 0", "control 1",
                                                           "load b.xml", "control 0", "control 1"}));
    EXPECT_EQ(man.State(), CQVScriptMan::kIdle);
}

// ---- plug-in choice ----

namespace {

int PluginLive(const char* file) {
    void* h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return -1;
    auto live = reinterpret_cast<int (*)()>(dlsym(h, "PluginLiveObjects"));
    int n = live != nullptr ? live() : -1;
    dlclose(h);
    return n;
}

}  // namespace

TEST_F(ProgramDirTest, PluginWithBothFactoriesIsUsedAndReleased) {
    fs::copy_file(TEST_PLUGIN_FULL, dir_ / kPluginLibrary);
    std::string local = (dir_ / kPluginLibrary).string();
    {
        CScriptEngines engines(nullptr, "");
        ASSERT_TRUE(engines.FromPlugin());
        EXPECT_EQ(engines.Engine()->GetMaxThread(), 4242);
        EXPECT_EQ(engines.BuiltinEngine(), nullptr);
        EXPECT_EQ(PluginLive(local.c_str()), 2);
    }
    EXPECT_EQ(PluginLive(local.c_str()), -1);  // released and unloaded
}

TEST_F(ProgramDirTest, IncompletePluginsGiveTheBuiltInClasses) {
    for (const char* plugin : {TEST_PLUGIN_ONE, TEST_PLUGIN_NULLMAN}) {
        fs::copy_file(plugin, dir_ / kPluginLibrary, fs::copy_options::overwrite_existing);
        std::string local = (dir_ / kPluginLibrary).string();
        CScriptEngines engines(nullptr, "");
        EXPECT_FALSE(engines.FromPlugin()) << plugin;
        ASSERT_NE(engines.BuiltinEngine(), nullptr);
        EXPECT_EQ(engines.Engine()->GetMaxThread(), kMaxThreadLimit);
        EXPECT_NE(dynamic_cast<CQVScriptMan*>(engines.Manager()), nullptr);
        EXPECT_EQ(PluginLive(local.c_str()), -1) << plugin;  // unloaded, its engine released
    }
    fs::remove(dir_ / kPluginLibrary);
    CScriptEngines none(nullptr, "");
    EXPECT_FALSE(none.FromPlugin());
}

// ---- the runner's listener logic ----

namespace {

_SUrlRet Call(int status, const std::string& url) {
    _SUrlRet r;
    r.status = status;
    r.start = Stamp(2026, 12, 15, 4, 0, 0, 1);
    r.end = Stamp(2026, 12, 15, 4, 0, 0, 11);
    r.duration = 10;
    r.url = url;
    r.answer = "ok";
    return r;
}

std::string ZipEntry(const fs::path& zip, const std::string& name) {
    auto r = testsupport::RunTool({"python3", "-c",
                                   "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                   "sys.stdout.buffer.write(z.read(sys.argv[2]))",
                                   zip.string(), name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

bool HasArchive(const fs::path& resultDir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(resultDir, ec))
        if (e.path().extension() == ".zip") return true;
    return false;
}

}  // namespace

TEST_F(ProgramDirTest, RunnerListsResultFileAndRunEnd) {
    WriteFile(dir_ / "s.xml", ScriptXml(""));
    TestHost host;
    // Nothing listens on port 1: report and upload fail quietly.
    CApiRunner runner(host, "127.0.0.1:1");
    ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 10));
    ASSERT_EQ(runner.FlowRows().size(), 1u);
    EXPECT_EQ(runner.FlowRows()[0].name, "f");

    for (int i = 0; i < 101; ++i)
        runner.OnCallResult(1, i, Call(i == 0 ? 0 : 200, "http://h/" + std::to_string(i)));
    auto rows = runner.ResultRows();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows[0].threadId, "100");
    EXPECT_EQ(rows[0].url, "http://h/100");
    EXPECT_EQ(rows[0].start, "2026-12-15 04:00:00:001");
    EXPECT_EQ(rows[0].duration, "10");
    EXPECT_EQ(rows[0].status, "200");
    std::string file = ReadFile(dir_ / "result/testresult.txt");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 101);
    EXPECT_EQ(file.substr(0, file.find('\n') + 1), apirun::FormatResultLine(1, 0, Call(0, "http://h/0")));

    runner.OnThreadEnd(1, kFlowEndRan, 200);
    runner.OnThreadEnd(1, kFlowEndRan, 300);
    runner.OnThreadEnd(1, kFlowEndFailed, 5000);
    EXPECT_EQ(runner.FlowRows()[0].time, 249);
    EXPECT_EQ(runner.FlowRows()[0].endedThreads, 3);

    runner.OnThreadEnd(1, kFlowEndLast, 0);
    EXPECT_TRUE(runner.WaitForEnd(0));
    // Packed, reported and uploaded on the runner's own thread, not sent to the owner.
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.shown.empty());
    EXPECT_EQ(runner.StatusLine(), "测试完毕！");
    EXPECT_TRUE(runner.PrepareEnabled());
    std::string archive = runner.BuiltinEngine()->LastArchive();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(ZipEntry(archive, "testresult.txt"), file);
    // The tested script carries "_old"; a second load of it fails with the page's message.
    EXPECT_FALSE(fs::exists(dir_ / "s.xml"));
    EXPECT_TRUE(fs::exists(dir_ / "s.xml_old"));
    EXPECT_FALSE(runner.Load((dir_ / "s.xml").string(), 10));
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_EQ(host.shown[0].rfind("提示: 文件不存在，请重新选择！", 0), 0u);
}

TEST_F(ProgramDirTest, RunnerKeepsScriptWhenOldNameExists) {
    WriteFile(dir_ / "s.xml", ScriptXml(""));
    WriteFile(dir_ / "s.xml_old", "earlier");
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 10));
    runner.OnThreadEnd(1, kFlowEndLast, 0);
    EXPECT_TRUE(runner.WaitForEnd(0));
    EXPECT_TRUE(fs::exists(dir_ / "s.xml"));
    EXPECT_EQ(ReadFile(dir_ / "s.xml_old"), "earlier");
}

TEST_F(ProgramDirTest, RunnerPrepareAndStartNeedFlowsAndThreads) {
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    EXPECT_FALSE(runner.Prepare());
    EXPECT_FALSE(runner.Start());
    EXPECT_EQ(runner.StatusLine(), "请先准备线程！");
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_EQ(host.shown[0], "提示: 没有可执行的任务，请检查是否已加载脚本文件！");
    EXPECT_FALSE(runner.WaitForEnd(10));
}

namespace {

// Holds the last thread a while once the page shows the run as finished.
class SlowEndHost : public TestHost {
  public:
    void OnRunnerChanged(uint32_t what) override {
        if ((what & kChangedStatus) != 0 && runner != nullptr && runner->StatusLine() == "测试完毕！" &&
            !held.exchange(true))
            std::this_thread::sleep_for(300ms);
    }
    CApiRunner* runner = nullptr;
    std::atomic<bool> held{false};
};

}  // namespace

TEST_F(ProgramDirTest, AutoTestRenamesTheScriptThatRanNotTheNextOne) {
    fs::path folder = dir_ / "auto";
    fs::create_directories(folder);
    WriteFile(folder / "a.xml", ScriptXml("20200101000000"));
    WriteFile(folder / "b.xml", ScriptXml("20200101000000"));
    SlowEndHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    host.runner = &runner;
    ASSERT_EQ(runner.LoadAutoFolder(folder.string(), 10), 2);
    // While the first run's end is held, the scheduler already loads the second script.
    auto bothRan = [&] {
        runner.WaitForEnd(1);
        return fs::exists(folder / "a.xml_old") && fs::exists(folder / "b.xml_old");
    };
    EXPECT_TRUE(WaitFor(bothRan, 30s));
    EXPECT_FALSE(fs::exists(folder / "a.xml"));
    EXPECT_FALSE(fs::exists(folder / "b.xml"));
}

namespace {

// Holds the scheduler a while in its first call to the page.
class HeldSchedulerHost : public TestHost {
  public:
    void OnRunnerChanged(uint32_t /*what*/) override {
        if (std::this_thread::get_id() == owner || entered.exchange(true)) return;
        std::this_thread::sleep_for(300ms);
    }
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> entered{false};
};

}  // namespace

TEST_F(ProgramDirTest, ClosingThePageWhileTheSchedulerPreparesDoesNotCrash) {
    fs::path folder = dir_ / "auto";
    fs::create_directories(folder);
    WriteFile(folder / "a.xml", ScriptXml("20200101000000"));
    HeldSchedulerHost host;
    {
        CApiRunner runner(host, "127.0.0.1:1");
        ASSERT_EQ(runner.LoadAutoFolder(folder.string(), 10), 1);
        ASSERT_TRUE(WaitFor([&] { return host.entered.load(); }));
    }  // the page goes away while the scheduler prepares the script's threads
    EXPECT_TRUE(fs::exists(folder / "a.xml"));
}

// ---- a whole run against the reference service ----

namespace {

// A second server for what the reference service never answers: a 500, and
// refusals of the report (200 with "retcode" "1") and of the upload.
class OddServer {
  public:
    OddServer() {
        server_.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("{\"retcode\":\"9\"}", "application/json");
        });
        server_.Post("/auto/apitest", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            reports.push_back(req.body);
            res.set_content("{\"retcode\":\"1\",\"message\":\"bad\"}", "application/json");
        });
        server_.Post("/auto/apitest/uploadLog", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"retcode\":\"0\",\"message\":\"已忽略\"}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~OddServer() {
        server_.stop();
        thread_.join();
    }
    int Port() const { return port_; }
    std::vector<std::string> Reports() {
        std::lock_guard lock(mutex_);
        return reports;
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> reports;
};

// Flow 11: a login (200), the odd server's 500 and a closed port (no answer);
// flow 12: the service's echo.
std::string TwoFlowScript(const testsupport::ServiceFixture& svc, int oddPort) {
    std::string odd = "http://127.0.0.1:" + std::to_string(oddPort);
    return "<script starttime=\"20150601093000\">"
           "<flow id=\"11\" name=\"登录流程\" threadcount=\"3\" datatype=\"JSON\" url=\"" +
           svc.BaseUrl() + "\" username=\"" + svc.User() + "\" password=\"" + svc.Password() +
           "\">"
           "<step action=\"post\" page=\"*url*/user/login\" "
           "hparam=\"{^username^:^*username*^,^password^:^*password*^}\"/>"
           "<step action=\"post\" page=\"" +
           odd +
           "/fail\" param=\"token=|token|\"/>"
           "<step action=\"post\" page=\"http://127.0.0.1:1/none\"/>"
           "</flow>"
           "<flow id=\"12\" name=\"echo\" threadcount=\"2\" url=\"" +
           svc.BaseUrl() +
           "\"><step action=\"post\" page=\"*url*/echo\" hparam=\"x\"/></flow>"
           "</script>";
}

// Runs the script as the page does: load, prepare, start, wait for the end.
void RunScript(CApiRunner& runner, const fs::path& script) {
    ASSERT_TRUE(runner.Load(script.string(), 4000));
    ASSERT_EQ(runner.FlowRows().size(), 2u);
    ASSERT_TRUE(runner.Prepare());
    EXPECT_FALSE(runner.PrepareEnabled());
    ASSERT_TRUE(runner.Start());
    ASSERT_TRUE(runner.WaitForEnd(6'000'000));
}

}  // namespace

TEST_F(ProgramDirTest, WholeRunIsWrittenPackedReportedAndUploaded) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    OddServer odd;
    std::string token = svc.Login();
    ASSERT_FALSE(token.empty());
    fs::path script = dir_ / "config" / "two.xml";
    fs::create_directories(script.parent_path());
    WriteFile(script, TwoFlowScript(svc, odd.Port()));

    TestHost host;
    CApiRunner runner(host, svc.HostPort());
    runner.SetToken(token);
    RunScript(runner, script);
    EXPECT_TRUE(host.shown.empty()) << host.shown.front();
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(runner.StatusLine(), "测试完毕！");

    // Result lines: 3 threads x 3 steps and 2 x 1, each "id     thread     status ...\r\n".
    std::string file = ReadFile(dir_ / "result/testresult.txt");
    std::map<std::string, int> seen;  // "flow/status" -> calls
    std::istringstream lines(file);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.back(), '\r');
        std::vector<std::string> cols;
        for (size_t at = 0;;) {
            size_t sep = line.find("     ", at);
            cols.push_back(line.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
            if (sep == std::string::npos || cols.size() == 8) break;
            at = sep + 5;
        }
        ASSERT_GE(cols.size(), 7u) << line;
        ++seen[cols[0] + "/" + cols[2]];
        ++count;
    }
    EXPECT_EQ(count, 11);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"11/0", 3}, {"11/200", 3}, {"11/500", 3}, {"12/200", 2}}));
    EXPECT_NE(file.find("/fail?token="), std::string::npos);  // the login's token passed on
    EXPECT_EQ(runner.ResultRows().size(), 11u);
    auto flows = runner.FlowRows();
    EXPECT_EQ(flows[0].endedThreads, 3);
    EXPECT_EQ(flows[1].endedThreads, 2);

    std::string archive = runner.BuiltinEngine()->LastArchive();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(ZipEntry(archive, "testresult.txt"), file);

    // The service got the first flow's counts and the archive.
    Json::Value dump = ParseJson(svc.Dump());
    Json::Value report;
    for (const auto& r : dump["results"])
        if (r["type"].asString() == "countData") report = ParseJson(r["body"].asString());
    ASSERT_TRUE(report.isObject()) << svc.Dump();
    EXPECT_EQ(report["token"].asString(), token);
    const Json::Value& p = report["params"];
    EXPECT_EQ(p["taskName"].asString(), "登录流程");
    EXPECT_EQ(p["pubUrl"].asString(), svc.BaseUrl());
    EXPECT_EQ(p["userName"].asString(), svc.User());
    EXPECT_EQ(p["dataType"].asString(), "json");
    EXPECT_EQ(p["lineNumber"].asString(), "3");
    EXPECT_EQ(p["autoTime"].asString(), "2015-06-01 09:30:00");
    ASSERT_EQ(p["countData"].size(), 3u);
    const char* codes[] = {"200", "500", "0"};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        const Json::Value& step = p["countData"][i];
        EXPECT_EQ(step["codeData"].getMemberNames(), std::vector<std::string>{codes[i]}) << i;
        EXPECT_EQ(step["codeData"][codes[i]].asInt(), 3);
        EXPECT_EQ(step["runNumber"].asInt(), 3);
    }
    EXPECT_EQ(p["countData"][0]["ApiUrl"].asString(), svc.BaseUrl() + "/user/login");

    Json::Value upload;
    for (const auto& u : dump["uploads"])
        if (u["kind"].asString() == "apitest_log") upload = u;
    ASSERT_TRUE(upload.isObject()) << svc.Dump();
    EXPECT_EQ(upload["token"].asString(), token);
    EXPECT_EQ(upload["original_name"].asString(), fs::path(archive).filename().string());
    EXPECT_EQ(ZipEntry(upload["path"].asString(), "testresult.txt"), file);

    // The tested script carries "_old" now.
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(fs::exists(script.string() + "_old"));
}

TEST_F(ProgramDirTest, RefusedReportAndUploadAreShown) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    OddServer odd;
    fs::path script = dir_ / "two.xml";
    WriteFile(script, TwoFlowScript(svc, odd.Port()));
    {
        // An unknown token: the service refuses the report with 401 (dropped
        // quietly) and the upload with its message.
        TestHost host;
        CApiRunner runner(host, svc.BaseUrl() + "/");
        runner.SetToken("no-such-token");
        RunScript(runner, script);
        EXPECT_EQ(host.shown, std::vector<std::string>{"失败: 令牌无效"});
        EXPECT_EQ(ParseJson(svc.Dump())["uploads"].size(), 0u);
    }
    fs::rename(script.string() + "_old", script);
    {
        // A service answering "retcode" "1" to the report and another message to the upload.
        TestHost host;
        CApiRunner runner(host, "127.0.0.1:" + std::to_string(odd.Port()));
        runner.SetToken("t");
        RunScript(runner, script);
        ASSERT_EQ(host.shown.size(), 2u);
        EXPECT_EQ(host.shown[0], "上报返回: {\"retcode\":\"1\",\"message\":\"bad\"}");
        EXPECT_EQ(host.shown[1], "失败: 已忽略");
        ASSERT_EQ(odd.Reports().size(), 1u);
        EXPECT_EQ(ParseJson(odd.Reports()[0])["token"].asString(), "t");
    }
}

TEST_F(ProgramDirTest, ClosingThePageDuringARunDoesNotHang) {
    testsupport::ServiceFixture svc;
    ASSERT_TRUE(svc.Started()) << svc.Error();
    fs::path script = dir_ / "slow.xml";
    WriteFile(script, "<script><flow id=\"1\" name=\"slow\" threadcount=\"4\"><step action=\"post\" page=\"" +
                          svc.BaseUrl() + "/echo\" param=\"delay_ms=300\"/></flow></script>");
    TestHost host;
    {
        CApiRunner runner(host, svc.HostPort());
        ASSERT_TRUE(runner.Load(script.string(), 10));
        ASSERT_TRUE(runner.Prepare());
        ASSERT_TRUE(runner.Start());
    }  // the last thread ends while the runner goes away: nothing is packed
    EXPECT_FALSE(HasArchive(dir_ / "result"));
    EXPECT_TRUE(fs::exists(script));
}

namespace {

// Takes every connection and never answers: a run's calls wait as long as the client lets them.
class SilentServer {
  public:
    SilentServer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_listen, 8192) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            // Ends when the listening socket is shut down.
            for (int fd; (fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 || errno == EINTR ||
                         errno == ECONNABORTED || errno == EMFILE;) {
                if (fd < 0) continue;
                std::lock_guard lock(m_mutex);
                m_taken.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        for (int fd : m_taken)
            if (fd >= 0) close(fd);
    }
    int Port() const { return m_port; }
    size_t Taken() {
        std::lock_guard lock(m_mutex);
        return m_taken.size();
    }
    // Connections the client has not closed; those it has are closed here too.
    size_t StillOpen() {
        std::lock_guard lock(m_mutex);
        size_t open = 0;
        for (int& fd : m_taken) {
            char buffer[4096];
            ssize_t n = -1;
            while (fd >= 0 && (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (fd >= 0 && (n == 0 || (n < 0 && errno == ECONNRESET))) {
                close(fd);
                fd = -1;
            }
            if (fd >= 0) ++open;
        }
        return open;
    }

  private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_taken;
};

size_t ThreadsOfProcess() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

}  // namespace

TEST_F(ProgramDirTest, ClosingTheRunnerMidRunEndsAndJoinsEveryWorkerBeforeTheEngineGoes) {
    // Real time: an unanswered call would wait its whole 30 s limit.
    plat::SetTimeScale(1.0);
#if defined(__SANITIZE_THREAD__)
    constexpr int kThreads = 500;  // what the race detector's thread table takes, round after round
#else
    constexpr int kThreads = 4000;
#endif
    SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    WriteFile(dir_ / "s.xml", "<script><flow id=\"4\" name=\"silent\" threadcount=\"" +
                                  std::to_string(kThreads) +
                                  "\"><step page=\"http://127.0.0.1:" + std::to_string(silent.Port()) +
                                  "/x\"/><step page=\"http://127.0.0.1:1/never\"/></flow></script>");
    const size_t threadsBefore = ThreadsOfProcess();
    // Closed at the start signal, with some calls sent, and with every call sent.
    for (size_t sent : {size_t{0}, size_t{kThreads / 4}, size_t{kThreads}, size_t{0}, size_t{kThreads}}) {
        const size_t takenBefore = silent.Taken();
        TestHost host;
        const int64_t began = plat::NowRealMs();
        {
            CApiRunner runner(host, "127.0.0.1:1");
            ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 4000));
            ASSERT_TRUE(runner.Prepare());
            ASSERT_EQ(runner.Engine().GetThreadCount(), kThreads);
            ASSERT_TRUE(runner.Start());
            ASSERT_TRUE(WaitFor([&] { return silent.Taken() - takenBefore >= sent; }, 60s)) << sent;
        }
        // Every worker has ended and been joined by now; their calls were cut, not waited out.
        EXPECT_EQ(ThreadsOfProcess(), threadsBefore) << sent;
        EXPECT_LT(plat::NowRealMs() - began, 20000) << sent;
        EXPECT_EQ(silent.StillOpen(), 0u) << sent;
        EXPECT_FALSE(HasArchive(dir_ / "result")) << sent;
        // No call reached the second step, nor was a cut one written down.
        EXPECT_EQ(ReadFile(dir_ / "result/testresult.txt"), "") << sent;
    }
}

TEST_F(ProgramDirTest, ThreadsThatCannotBeCreatedLeaveARunThatEndsAndIsPacked) {
    OddServer odd;
    WriteFile(dir_ / "s.xml",
              "<script><flow id=\"3\" name=\"f\" threadcount=\"6\"><step page=\"http://127.0.0.1:" +
                  std::to_string(odd.Port()) + "/fail\"/></flow></script>");
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    // Every second thread cannot be created, as in a process out of threads.
    std::atomic<int> attempts{0};
    runner.BuiltinEngine()->SetThreadStarter(
        [&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
            return attempts++ % 2 == 1 ? EAGAIN : pthread_create(thread, attr, routine, arg);
        });
    ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 4000));
    ASSERT_TRUE(runner.Prepare());
    EXPECT_EQ(runner.Engine().GetThreadCount(), 3);
    ASSERT_TRUE(runner.Start());
    ASSERT_TRUE(runner.WaitForEnd(6'000'000));
    EXPECT_EQ(runner.StatusLine(), "测试完毕！");
    EXPECT_EQ(runner.FlowRows()[0].endedThreads, 3);
    std::string file = ReadFile(dir_ / "result/testresult.txt");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
    std::string archive = runner.BuiltinEngine()->LastArchive();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(ZipEntry(archive, "testresult.txt"), file);
}

namespace {

// Tries the window's view from inside a listener call, where the run holds the page's lock.
class ViewWhileLockedHost : public TestHost {
  public:
    void OnCallSeen(int32_t, int32_t, const _SUrlRet&) override {
        CApiRunner::View view;
        if (runner != nullptr)
            viewedUnderLock = viewedUnderLock || runner->TryView(kChangedResults, 0, 0, view);
    }
    CApiRunner* runner = nullptr;
    bool viewedUnderLock = false;
};

std::vector<std::string> ThreadIds(const std::vector<apirun::ResultRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.threadId);
    return ids;
}

}  // namespace

TEST_F(ProgramDirTest, ViewGivesOnlyUnseenResultsAndNeverWaitsForTheLock) {
    WriteFile(dir_ / "s.xml", ScriptXml(""));
    ViewWhileLockedHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    host.runner = &runner;
    ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 10));
    CApiRunner::View view;
    ASSERT_TRUE(runner.TryView(kChangedResults | kChangedFlows, 0, 0, view));
    EXPECT_EQ(view.flows.size(), 1u);

    for (int i = 0; i < 3; ++i) runner.OnCallResult(1, i, Call(200, "http://h/"));
    EXPECT_FALSE(host.viewedUnderLock);
    ASSERT_TRUE(runner.TryView(kChangedResults, view.resultsPushed, view.resultClears, view));
    EXPECT_FALSE(view.resultsCleared);
    EXPECT_EQ(ThreadIds(view.newResults), (std::vector<std::string>{"2", "1", "0"}));

    // 150 more since: the newest 100 of them, the list full.
    for (int i = 3; i < 153; ++i) runner.OnCallResult(1, i, Call(200, "http://h/"));
    ASSERT_TRUE(runner.TryView(kChangedResults, view.resultsPushed, view.resultClears, view));
    ASSERT_EQ(view.newResults.size(), 100u);
    EXPECT_EQ(view.newResults.front().threadId, "152");
    EXPECT_EQ(view.newResults.back().threadId, "53");
    EXPECT_EQ(view.resultCount, 100u);
    ASSERT_TRUE(runner.TryView(kChangedResults, view.resultsPushed, view.resultClears, view));
    EXPECT_TRUE(view.newResults.empty());

    // Preparing clears the list: the viewer is told to start afresh, also when as many
    // calls came after the clear as it had seen before.
    const uint64_t seenPushed = view.resultsPushed;
    const uint64_t seenClears = view.resultClears;
    ASSERT_TRUE(runner.Prepare());
    ASSERT_TRUE(runner.TryView(kChangedResults, seenPushed, seenClears, view));
    EXPECT_TRUE(view.resultsCleared);
    EXPECT_TRUE(view.newResults.empty());
    EXPECT_EQ(view.resultCount, 0u);
}

TEST_F(ProgramDirTest, BackgroundPrepareGivesAStartAskedForMeanwhileOnceEveryThreadWaits) {
    OddServer odd;
    WriteFile(dir_ / "s.xml",
              "<script><flow id=\"3\" name=\"f\" threadcount=\"5\"><step page=\"http://127.0.0.1:" +
                  std::to_string(odd.Port()) + "/fail\"/></flow></script>");
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    // Slow thread creation, so that the start comes while the threads are still made.
    std::atomic<int> made{0};
    runner.BuiltinEngine()->SetThreadStarter(
        [&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
            std::this_thread::sleep_for(30ms);
            ++made;
            return pthread_create(thread, attr, routine, arg);
        });
    ASSERT_TRUE(runner.Load((dir_ / "s.xml").string(), 4000));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.PrepareInBackground());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms) << "the caller does not wait for the threads";
    EXPECT_FALSE(runner.PrepareReady());
    EXPECT_FALSE(runner.PrepareEnabled());
    ASSERT_TRUE(runner.Start());
    EXPECT_LT(made.load(), 5);
    ASSERT_TRUE(runner.WaitForEnd(6'000'000));
    EXPECT_TRUE(runner.PrepareReady());
    EXPECT_EQ(runner.StatusLine(), "测试完毕！");
    EXPECT_EQ(runner.FlowRows()[0].endedThreads, 5);
    EXPECT_EQ(runner.ResultRows().size(), 5u);
    EXPECT_TRUE(HasArchive(dir_ / "result"));
}

TEST_F(ProgramDirTest, LoadingAfterABackgroundPrepareEndsTheWaitingThreadsUnstarted) {
    OddServer odd;
    const std::string page = "http://127.0.0.1:" + std::to_string(odd.Port()) + "/fail";
    WriteFile(dir_ / "a.xml", ScriptXml("", page));
    WriteFile(dir_ / "b.xml", ScriptXml("", page));
    TestHost host;
    {
        CApiRunner runner(host, "127.0.0.1:1");
        ASSERT_TRUE(runner.Load((dir_ / "a.xml").string(), 10));
        ASSERT_TRUE(runner.PrepareInBackground());
        ASSERT_TRUE(runner.Load((dir_ / "b.xml").string(), 10));
        EXPECT_TRUE(runner.PrepareReady());
        ASSERT_TRUE(runner.PrepareInBackground());
    }  // and closing the page while its threads wait for the start
    EXPECT_FALSE(fs::exists(dir_ / "result/testresult.txt")) << "no call was made";
    EXPECT_TRUE(fs::exists(dir_ / "a.xml"));
    EXPECT_TRUE(fs::exists(dir_ / "b.xml"));
}

TEST(RunnerHost, AnOwnerTaskThatThrowsStillReleasesItsSender) {
    TestHost host;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        host.SendToOwner(kMsgRunEnded, [] { throw std::bad_alloc(); });
        returned = true;
    });
    bool done = WaitFor([&] {
        EXPECT_NO_THROW(host.RunOwnerTasks());
        return returned.load();
    });
    EXPECT_TRUE(done);
    if (done)
        sender.join();
    else
        sender.detach();
}

namespace {

// Answers /hold only once released, so a run's threads stay in their first call.
class HoldServer {
  public:
    HoldServer() {
        server_.Post("/hold", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return released_; });
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~HoldServer() {
        Release();
        server_.stop();
        thread_.join();
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        released_cv_.notify_all();
    }
    std::string Script(int threads) const {
        return "<script><flow id=\"5\" name=\"h\" threadcount=\"" + std::to_string(threads) +
               "\"><step action=\"post\" page=\"http://127.0.0.1:" + std::to_string(port_) +
               "/hold\"/></flow></script>";
    }

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST_F(ProgramDirTest, StartWaveEndsWhenEveryThreadHasEndedOrAtItsTimeLimit) {
    HoldServer hold;
    WriteFile(dir_ / "h.xml", hold.Script(3));
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    ASSERT_TRUE(runner.Load((dir_ / "h.xml").string(), 10));
    ASSERT_TRUE(runner.Prepare());
    EXPECT_FALSE(runner.StartWaveUnderWay()) << "no start given yet";

    // A long limit: the threads' ends close the wave.
    plat::SetTimeScale(1000);
    ASSERT_TRUE(runner.Start());
    EXPECT_TRUE(runner.StartWaveUnderWay());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(runner.StartWaveUnderWay()) << "the threads are still in their first call";
    hold.Release();
    ASSERT_TRUE(WaitUntil([&] { return runner.FlowRows()[0].endedThreads == 3; }, 10s));
    EXPECT_FALSE(runner.StartWaveUnderWay());
    plat::SetTimeScale(0.01);
    ASSERT_TRUE(runner.WaitForEnd(6'000'000));
    EXPECT_FALSE(runner.StartWaveUnderWay());
}

TEST_F(ProgramDirTest, StartWaveOfThreadsThatDoNotEndStopsAtItsTimeLimit) {
    HoldServer hold;
    WriteFile(dir_ / "h.xml", hold.Script(3));
    TestHost host;
    CApiRunner runner(host, "127.0.0.1:1");
    ASSERT_TRUE(runner.Load((dir_ / "h.xml").string(), 10));
    // Background preparation: the start is given on the runner's thread.
    ASSERT_TRUE(runner.PrepareInBackground());
    ASSERT_TRUE(runner.Start());
    ASSERT_TRUE(WaitUntil([&] { return runner.PrepareReady(); }, 10s));
    // The limit is 10 ms here.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runner.FlowRows()[0].endedThreads, 0);
    EXPECT_FALSE(runner.StartWaveUnderWay());
    hold.Release();
    ASSERT_TRUE(runner.WaitForEnd(6'000'000));
}
