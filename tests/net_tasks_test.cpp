#include "adaptation/net_tasks.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/page_core.h"
#include "adaptation/update_checker.h"
#include "apkgen/apkgen.h"
#include "bridge/adbfile.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/settings.h"
#include "foundation/sha1.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/download.h"
#include "service/net_task.h"
#include "support/files.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::tm At(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return t;
}

// One task object of an assign_task answer; keys in the given order.
std::string TaskJson(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string s = "{";
    for (const auto& [k, v] : members) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    return s + "}";
}

std::string Reply(const std::vector<std::string>& tasks, const std::string& retcode = "0") {
    std::string data;
    for (const std::string& t : tasks) data += (data.empty() ? "" : ",") + t;
    return "{\"retcode\":\"" + retcode + "\",\"message\":\"ok\",\"data\":[" + data + "]}";
}

std::vector<std::pair<std::string, std::string>> FullTask(const std::string& id, const std::string& url,
                                                          const std::string& imei,
                                                          const std::string& end = "2099-01-01 00:00:00") {
    return {{"product_title", "title " + id},
            {"task_id", id},
            {"file_url", url},
            {"sha1", "abc" + id},
            {"end_time", end},
            {"runNumber", "2"},
            {"deviceId", imei}};
}

}  // namespace

TEST(NetTaskEndTime, TheCascadeAndMalformedTexts) {
    const std::tm now = At(2026, 12, 15, 10, 21);
    struct Case {
        const char* end;
        std::tm now;
        int result;
    };
    const Case cases[] = {
        // Within the end hour: dropped 10 minutes before the end minute.
        {"2026-12-15 10:30:00", At(2026, 12, 15, 10, 21), -1},
        {"2026-12-15 10:30:00", At(2026, 12, 15, 10, 20), -1},
        {"2026-12-15 10:30:00", At(2026, 12, 15, 10, 19), 0},
        // An earlier hour of the end day never counts, however close.
        {"2026-12-15 10:05:00", At(2026, 12, 15, 9, 58), 0},
        {"2026-12-15 10:30:00", At(2026, 12, 15, 9, 55), 0},
        {"2026-12-15 09:59:00", now, -1},
        {"2026-12-14 23:59:59", now, -1},
        {"2026-11-30 23:00:00", now, -1},
        {"2025-12-31 23:59:59", now, -1},
        // Field by field: a later year wins over an earlier month or day.
        {"2027-01-01 00:05:00", now, 0},
        {"2026-12-16 00:00:00", now, 0},
        {"2026-12-15  10:45:00", now, 0},  // blanks between are one separator
        // Malformed.
        {"", now, -1},
        {"2026-12-15", now, -1},
        {"2026-12-15T10:30:00", now, -1},
        {"2026/12/15 10:30:00", now, -1},
        {"2026-12 10:30:00", now, -1},
        {"2026-12-15 10:30", now, -1},
        {"2026-12-15 10:30:00 extra", now, -1},
        {"2026-12-15 10:30:00:00", now, -1},
        // Pieces read as leading digits: letters read as 0.
        {"abc-12-15 10:30:00", now, -1},
        {"2026-12-15 xx:yy:zz", now, -1},
        {"2099x-12-15 10:30:00", now, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckTaskEndTime(c.end, c.now), c.result) << c.end;
}

TEST(NetTaskBody, OnlyFifteenOrThirtyTwoCharacterImeisAreOfferedAndTheLaterTwinWins) {
    const std::string body = AssignTaskBody("tok", {{"86123456789012", "A", "short"},
                                                    {"861234567890123", "Xiaomi", "MI 9"},
                                                    {std::string(32, 'f'), "HUAWEI", "P30"},
                                                    {"861234567890123", "OPPO", "R17"},
                                                    {"8612345678901234", "A", "long"}});
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 3), "\n  ");
    EXPECT_LT(body.find("\"params\""), body.find("\"token\""));
    EXPECT_LT(body.find("\"token\""), body.find("\"type\""));
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(body, doc));
    EXPECT_EQ(doc["type"].asString(), "assign_task");
    EXPECT_EQ(doc["token"].asString(), "tok");
    const Json::Value& list = doc["params"]["phoneList"];
    EXPECT_EQ(list.getMemberNames(), (std::vector<std::string>{"861234567890123", std::string(32, 'f')}));
    EXPECT_EQ(list["861234567890123"].asString(), "OPPO R17");
    EXPECT_EQ(list[std::string(32, 'f')].asString(), "HUAWEI P30");
}

TEST(NetTaskReplyWalk, TasksAreFiledAtTheirDeviceIdAndMissingKeysInherit) {
    const std::tm now = At(2026, 12, 15, 10, 0);
    std::vector<NetTask> table;
    const std::string reply = Reply({
        TaskJson(FullTask("11", "http://h/files/tasks/11/one.apk", "861234567890123")),
        // No title, rounds or SHA-1: the first task's values stay.
        TaskJson({{"task_id", "12"}, {"file_url", "http://h/two.apk"}, {"deviceId", "861234567890456"}}),
    });
    ASSERT_EQ(WalkAssignReply(reply, now, table), 2u);
    EXPECT_STREQ(table[0].product_title, "title 11");
    EXPECT_STREQ(table[0].task_id, "11");
    EXPECT_STREQ(table[0].file_url, "http://h/files/tasks/11/one.apk");
    EXPECT_STREQ(table[0].fileName, "one.apk");
    EXPECT_STREQ(table[0].localName, "11_one.apk");
    EXPECT_STREQ(table[0].runNumber, "2");
    EXPECT_STREQ(table[0].sha1, "abc11");
    EXPECT_STREQ(table[0].deviceId, "861234567890123");
    EXPECT_STREQ(table[1].product_title, "title 11");
    EXPECT_STREQ(table[1].runNumber, "2");
    EXPECT_STREQ(table[1].sha1, "abc11");
    EXPECT_STREQ(table[1].localName, "12_two.apk");
    EXPECT_STREQ(table[1].deviceId, "861234567890456");

    // "task_id" after "file_url" still names the file after its own task.
    ASSERT_EQ(WalkAssignReply(Reply({TaskJson({{"file_url", "http://h/a.apk"},
                                               {"task_id", "7"},
                                               {"end_time", "2099-01-01 00:00:00"},
                                               {"deviceId", "x"}})}),
                              now, table),
              1u);
    EXPECT_STREQ(table[0].localName, "7_a.apk");
}

TEST(NetTaskReplyWalk, RetcodeFileNamesEndTimesAndHostileIdsDecideWhatIsFiled) {
    const std::tm now = At(2026, 12, 15, 10, 0);
    const std::string ok = TaskJson(FullTask("1", "http://h/ok.apk", "861234567890123"));
    struct Case {
        const char* what;
        std::string reply;
        std::vector<std::string> ids;  // task ids filed, in order
    };
    const std::vector<Case> cases = {
        {"non-zero retcode first", Reply({ok}, "1"), {}},
        {"retcode after a task keeps it", "{\"data\":[" + ok + "],\"retcode\":\"3\"}", {"1"}},
        {"bare retcode number reads as the next key",
         "{\"retcode\":1,\"message\":\"m\",\"data\":[" + ok + "]}",
         {"1"}},
        {"zip extension", Reply({TaskJson(FullTask("2", "http://h/a.zip", "i")), ok}), {"1"}},
        {"two dots before apk", Reply({TaskJson(FullTask("2", "http://h/a.b.apk", "i")), ok}), {"1"}},
        {"upper-case extension", Reply({TaskJson(FullTask("2", "http://h/a.APK", "i")), ok}), {"1"}},
        // A directory URL names no file; it must not reuse the previous task's name.
        {"url ending in a slash", Reply({ok, TaskJson(FullTask("2", "http://h/files/", "i"))}), {"1"}},
        {"expired",
         Reply({TaskJson(FullTask("2", "http://h/a.apk", "i", "2026-12-15 10:05:00")), ok}),
         {"1"}},
        {"malformed end", Reply({TaskJson(FullTask("2", "http://h/a.apk", "i", "soon")), ok}), {"1"}},
        {"id climbing out", Reply({TaskJson(FullTask("../x", "http://h/a.apk", "i")), ok}), {"1"}},
        {"id with a slash", Reply({TaskJson(FullTask("a/b", "http://h/a.apk", "i")), ok}), {"1"}},
        {"id with a NUL",
         Reply({TaskJson(FullTask(std::string("5\0/x", 4), "http://h/a.apk", "i")), ok}),
         {"1"}},
        {"a key among the last two pieces has no value", Reply({ok}) + "\"deviceId\"", {"1"}},
    };
    for (const Case& c : cases) {
        std::vector<NetTask> table;
        WalkAssignReply(c.reply, now, table);
        std::vector<std::string> ids;
        for (const NetTask& t : table) ids.emplace_back(t.task_id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST(NetTaskLocalName, ItStaysOneFileInsideApktemp) {
    struct Case {
        std::string id, file;
        bool safe;
    };
    const Case cases[] = {
        {"12", "game.apk", true},    {"", "game.apk", false},
        {"12", "", false},           {"..", "game.apk", false},
        {"12", "..", false},         {"a/b", "game.apk", false},
        {"12", "x/game.apk", false}, {std::string("1\0", 2), "game.apk", false},
        {"-1", "a b.apk", true},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeLocalName(c.id, c.file), c.safe) << c.id << "_" << c.file;
}

TEST(NetTaskReplyWalk, ThirtyOneTasksGiveThirtyAndLongTextsAreCutOnCharacters) {
    std::vector<std::string> tasks;
    for (int i = 1; i <= 31; ++i)
        tasks.push_back(TaskJson(FullTask(std::to_string(i), "http://h/f.apk", "861234567890123")));
    std::vector<NetTask> table;
    EXPECT_EQ(WalkAssignReply(Reply(tasks), At(2026, 1, 1, 0, 0), table), kMaxFetchedTasks);
    EXPECT_STREQ(table.back().task_id, "30");

    std::string title;
    for (int i = 0; i < 30; ++i) title += "测";  // 90 bytes
    auto task = FullTask("1", "http://h/" + std::string(300, 'n') + ".apk", "861234567890123");
    task[0].second = title;
    ASSERT_EQ(WalkAssignReply(Reply({TaskJson(task)}), At(2026, 1, 1, 0, 0), table), 0u)
        << "a file name longer than its field cannot keep its extension";
    task[2].second = "http://h/f.apk";
    ASSERT_EQ(WalkAssignReply(Reply({TaskJson(task)}), At(2026, 1, 1, 0, 0), table), 1u);
    std::string cut;
    for (int i = 0; i < 21; ++i) cut += "测";  // 63 bytes: the field less one
    EXPECT_EQ(std::string(table[0].product_title), cut);
}

TEST(NetTaskDecisions, AutomaticStartAndNetworkStart) {
    struct Timers : IPageTimers {
        std::map<int, std::int64_t> armed;
        void SetTimer(int id, std::int64_t ms) override { armed[id] = ms; }
        void KillTimer(int id) override { armed.erase(id); }
    } timers;
    struct Sink : IPageEventSink {
        void PostPageEvent(PageEvent) override {}
    } sink;
    CNetTaskManager net(sink, timers);
    using D = CNetTaskManager::StartDecision;
    EXPECT_EQ(net.AutoStartNetTasks(true, false, -1), D::kBusy);
    EXPECT_EQ(timers.armed[pagetimer::kNetStart], 30000);
    timers.armed.clear();
    EXPECT_EQ(net.AutoStartNetTasks(false, true, -1), D::kBusy);
    EXPECT_EQ(net.AutoStartNetTasks(false, false, 0), D::kRunGoing);
    EXPECT_EQ(net.AutoStartNetTasks(false, false, -1), D::kStart);
    net.OnAutoStartFailed();
    EXPECT_EQ(timers.armed[pagetimer::kNetStart], 180000);

    EXPECT_EQ(CNetTaskManager::NetStartCheck(-1, 3, 3), -1);
    EXPECT_EQ(CNetTaskManager::NetStartCheck(0, 0, 0), -1);
    EXPECT_EQ(CNetTaskManager::NetStartCheck(0, 0, 2), 0);
    EXPECT_EQ(CNetTaskManager::NetStartCheck(0, 1, 0), 0);

    // A message without a fetch going (one the watchdog abandoned) is dropped.
    timers.armed.clear();
    EXPECT_FALSE(net.OnTaskThreadMsg(101, -1));
    EXPECT_TRUE(timers.armed.empty());
}

// ---------------------------------------------------------------- against the reference service

namespace {

const std::string kImeiA = "861234567890123";
const std::string kImeiB = "861234567890456";
const std::string kImeiC = "861234567890789";
const std::string kImeiD = "861234567890999";

class TestTimers : public IPageTimers {
  public:
    void SetTimer(int id, std::int64_t ms) override {
        std::lock_guard<std::mutex> lock(m);
        armed[id] = ms;
    }
    void KillTimer(int id) override {
        std::lock_guard<std::mutex> lock(m);
        armed.erase(id);
    }
    std::int64_t Armed(int id) {
        std::lock_guard<std::mutex> lock(m);
        auto it = armed.find(id);
        return it == armed.end() ? -1 : it->second;
    }

  private:
    std::mutex m;
    std::map<int, std::int64_t> armed;
};

class RecordingSink : public IPageEventSink {
  public:
    void PostPageEvent(PageEvent ev) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.emplace_back(ev.message, static_cast<int>(ev.wParam));
        m_cv.notify_all();
    }
    // The wParam of the next 1137, -1 when none came in time.
    int Next1137(std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_cv.wait_for(lock, limit, [&] { return m_taken < m_events.size(); })) return -1;
        const auto [message, code] = m_events[m_taken++];
        return message == msg::kTaskThread ? code : -2;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events.size();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::pair<int, int>> m_events;
    std::size_t m_taken = 0;
};

DEVICE_STRUCT Device(const std::string& serial, const std::string& imei, const std::string& brand,
                     const std::string& model) {
    DEVICE_STRUCT d = NewDevice();
    SetField(d.deviceId, serial);
    SetField(d.imei, imei);
    SetField(d.brandName, brand);
    SetField(d.deviceName, model);
    SetField(d.sysVersion, "Android10");
    d.lineType = 2;
    return d;
}

std::set<std::string> ApkTemp(const fs::path& prog) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(prog / "apktemp")) names.insert(e.path().filename().string());
    return names;
}

class NetTasksService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const std::string mark = std::to_string(getpid());
        setenv("VELMORA_NET_TASKS_TEST", mark.c_str(), 1);
        plat::SetProcessFilter(
            [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_NET_TASKS_TEST", mark); });
        SetDebugLogEcho(nullptr);
        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
        s_dir = new testsupport::TempDir("net-tasks");
        ASSERT_TRUE(StageAdbFile(Prog().string()));
        fs::create_directories(Prog() / "data");
        plat::OverrideProgramDir(Prog().string());
        s_request = new CServiceRequest(s_service->HostPort());
        s_token = s_service->Login();
        ASSERT_FALSE(s_token.empty());
    }
    static void TearDownTestSuite() {
        delete s_request;
        delete s_service;
        plat::OverrideProgramDir("");
        delete s_dir;
    }
    void SetUp() override {
        s_service->ClearFaults();
        for (const auto& e : fs::directory_iterator(Prog() / "apktemp")) fs::remove_all(e.path());
    }

    static fs::path Prog() { return s_dir->path() / "velmora prog"; }
    // A real APK above the downloader's 10,000-byte floor.
    static std::string Apk(const std::string& name, const std::string& package) {
        const fs::path path = s_dir->path() / "offers" / name;
        fs::create_directories(path.parent_path());
        apkgen::ApkSpec desc;
        desc.packageName = package;
        desc.launchableActivity = package + ".Main";
        desc.paddingBytes = 20000;
        EXPECT_TRUE(apkgen::WriteApk(path.string(), desc));
        return path.string();
    }
    static testsupport::TaskOffer Offer(const std::string& apk, const std::string& imei) {
        testsupport::TaskOffer o;
        o.apk = apk;
        o.rounds = 2;
        o.endTime = testsupport::ServiceFixture::TimeFromNow(2 * 86400);
        o.imei = imei;
        return o;
    }
    CNetTaskManager::Deps Deps(std::vector<DEVICE_STRUCT> devices) {
        CNetTaskManager::Deps deps;
        deps.refreshDevices = [devices](std::stop_token, std::vector<DEVICE_STRUCT>& out) {
            out = devices;
            return 0;
        };
        deps.request = s_request;
        deps.token = [] { return s_token; };
        deps.programDir = Prog().string();
        return deps;
    }

    static testsupport::ServiceFixture* s_service;
    static testsupport::TempDir* s_dir;
    static CServiceRequest* s_request;
    static std::string s_token;
};

testsupport::ServiceFixture* NetTasksService::s_service = nullptr;
testsupport::TempDir* NetTasksService::s_dir = nullptr;
CServiceRequest* NetTasksService::s_request = nullptr;
std::string NetTasksService::s_token;

}  // namespace

TEST_F(NetTasksService, SecondOfThreeDownloadsFailingLeavesTwoEntriesEachWithItsOwnTask) {
    const std::string imei = "869999999999001";
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 3; ++i) {
        testsupport::TaskOffer o =
            Offer(Apk("three" + std::to_string(i) + ".apk", "com.velmora.three" + std::to_string(i)), imei);
        o.title = "task " + std::to_string(i);
        ids.push_back(s_service->AddTask(o));
        ASSERT_GT(ids.back(), 0);
    }
    testsupport::FaultRule drop;
    drop.path = "/files/tasks/" + std::to_string(ids[1]) + "/*";
    drop.mode = "drop";
    drop.count = 0;
    ASSERT_TRUE(s_service->AddFault(drop));

    TestTimers timers;
    RecordingSink sink;
    CNetTaskManager net(sink, timers,
                        Deps({Device("s1", imei, "Velmora", "Three"),
                              Device("s2", "86999999999900", "Velmora", "Fourteen")}));
    net.StartTask();
    EXPECT_EQ(timers.Armed(pagetimer::kFetchWatchdog), 600000);
    ASSERT_EQ(sink.Next1137(), 101);
    ASSERT_TRUE(net.OnTaskThreadMsg(101, -1));
    EXPECT_EQ(timers.Armed(pagetimer::kFetchWatchdog), -1);
    EXPECT_EQ(timers.Armed(pagetimer::kNetStart), 60000);

    std::optional<NetTaskQueue> queue = net.TakeFetchedQueue();
    ASSERT_TRUE(queue.has_value());
    ASSERT_EQ(queue->size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ((*queue)[static_cast<std::size_t>(i)].index, i);
    const QueuedNetTask& third = (*queue)[1];
    EXPECT_EQ(std::string(third.task.task_id), std::to_string(ids[2]));
    EXPECT_STREQ(third.task.product_title, "task 3");
    EXPECT_EQ(third.deviceId, imei);
    EXPECT_STREQ(third.apkInfo.packageName, "com.velmora.three3");
    EXPECT_STREQ(third.apkInfo.apkName, "three3.apk");
    EXPECT_EQ(ApkTemp(Prog()), (std::set<std::string>{std::string((*queue)[0].task.localName),
                                                      std::string(third.task.localName)}));

    // The phone with a 14-character IMEI was not offered.
    const auto asked = s_service->Requests("/Auto/Service", "assign_task");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().json["params"]["phoneList"].getMemberNames(), (std::vector<std::string>{imei}));
}

TEST_F(NetTasksService, ExpiredBadSha1AndUnusableTasksAreNeverQueuedAndTheQueueInUseOutlivesAFetch) {
    const std::string imei = "869999999999002";
    const std::string good = Apk("good.apk", "com.velmora.good");
    std::string digest;
    ASSERT_TRUE(SHA1().FileDigest(good, digest));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    testsupport::TaskOffer upper = Offer(good, imei);
    upper.sha1 = digest;  // stated in upper case: still the same digest
    ASSERT_GT(s_service->AddTask(upper), 0);
    testsupport::TaskOffer expired = Offer(Apk("old.apk", "com.velmora.old"), imei);
    expired.endTime = testsupport::ServiceFixture::TimeFromNow(-3600);
    ASSERT_GT(s_service->AddTask(expired), 0);
    testsupport::TaskOffer badSha = Offer(Apk("evil.apk", "com.velmora.evil"), imei);
    badSha.sha1 = std::string(40, '0');
    ASSERT_GT(s_service->AddTask(badSha), 0);
    testsupport::TaskOffer zip = Offer(Apk("zipped.apk", "com.velmora.zip"), imei);
    zip.urlName = "zipped.zip";
    ASSERT_GT(s_service->AddTask(zip), 0);

    TestTimers timers;
    RecordingSink sink;
    CNetTaskManager net(sink, timers, Deps({Device("s1", imei, "Velmora", "Good")}));
    net.StartTask();
    ASSERT_EQ(sink.Next1137(), 101);
    ASSERT_TRUE(net.OnTaskThreadMsg(101, -1));
    std::optional<NetTaskQueue> queue = net.TakeFetchedQueue();
    ASSERT_TRUE(queue && queue->size() == 1u);
    EXPECT_STREQ((*queue)[0].apkInfo.packageName, "com.velmora.good");
    EXPECT_EQ((*queue)[0].sha1, digest);
    const std::string inUse = (*queue)[0].task.localName;
    EXPECT_EQ(ApkTemp(Prog()), (std::set<std::string>{inUse}));

    // A fetch during a run waits aside; the queue in use keeps its file.
    net.StartTask();
    ASSERT_EQ(sink.Next1137(), 101);
    ASSERT_TRUE(net.OnTaskThreadMsg(101, 0));
    EXPECT_EQ(timers.Armed(pagetimer::kNetStart), 60000) << "left from the first fetch only";
    EXPECT_TRUE(net.HasFetchedQueue());
    testsupport::WriteFile(Prog() / "apktemp" / "stray.apk", "x");
    net.EndNetTaskThread(true);
    EXPECT_EQ(ApkTemp(Prog()), (std::set<std::string>{inUse}));
    EXPECT_FALSE(net.HasFetchedQueue());
    net.EndNetTaskThread(false);
    EXPECT_TRUE(ApkTemp(Prog()).empty());
    EXPECT_EQ(net.ClearNetTaskData(), -1);
}

TEST_F(NetTasksService, ARefusingReplyGivesNoTaskAndThirtyOneOffersGiveThirty) {
    testsupport::FaultRule refuse;
    refuse.type = "assign_task";
    refuse.mode = "answer";
    refuse.status = 200;
    refuse.body = Reply({TaskJson(FullTask("1", "http://127.0.0.1:9/a.apk", kImeiA))}, "5");
    ASSERT_TRUE(s_service->AddFault(refuse));
    TestTimers timers;
    RecordingSink sink;
    {
        CNetTaskManager net(sink, timers, Deps({Device("s1", kImeiA, "Velmora", "A")}));
        net.StartTask();
        ASSERT_EQ(sink.Next1137(), 102);
        ASSERT_TRUE(net.OnTaskThreadMsg(102, -1));
        EXPECT_EQ(timers.Armed(pagetimer::kNetFetch), 1800000);
        EXPECT_EQ(timers.Armed(pagetimer::kNetStart), -1);
        EXPECT_FALSE(net.HasFetchedQueue());
    }

    const std::string apk = Apk("many.apk", "com.velmora.many");
    for (int i = 0; i < 31; ++i) ASSERT_GT(s_service->AddTask(Offer(apk, kImeiB)), 0);
    std::vector<NetTask> table;
    EXPECT_EQ(MatchNetTasks(0, {Device("s2", kImeiB, "Velmora", "B")}, *s_request, s_token, table), 0);
    EXPECT_EQ(table.size(), 30u);
    EXPECT_EQ(MatchNetTasks(-1, {Device("s2", kImeiB, "Velmora", "B")}, *s_request, s_token, table), -1);
    EXPECT_TRUE(table.empty());
}

TEST_F(NetTasksService, AFetchThatNeverAnswersIsAbandonedByTheWatchdog) {
    testsupport::FaultRule stall;
    stall.type = "assign_task";
    stall.mode = "stall";
    stall.ms = 60000;
    stall.count = 0;
    ASSERT_TRUE(s_service->AddFault(stall));
    testsupport::WriteFile(Prog() / "apktemp" / "9_left.apk", "x");

    TestTimers timers;
    RecordingSink sink;
    auto net = std::make_unique<CNetTaskManager>(sink, timers, Deps({Device("s1", kImeiA, "Velmora", "A")}));
    net->StartTask();
    ASSERT_TRUE(s_service->WaitForRequests("", "", 1));
    std::this_thread::sleep_for(200ms);
    net->EndNetTaskThread(false);
    EXPECT_FALSE(net->Fetching());
    EXPECT_EQ(timers.Armed(pagetimer::kFetchWatchdog), -1);
    EXPECT_EQ(timers.Armed(pagetimer::kNetFetch), 1800000);
    EXPECT_TRUE(ApkTemp(Prog()).empty());
    // The abandoned fetch ends at its answer time-out and reports nothing.
    const auto before = std::chrono::steady_clock::now();
    net.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(NetTasksService, TheFetchOffersTheSimulatedPhonesByTheirCachedImeis) {
    testsupport::PhoneFarm farm({testsupport::PhoneSpec().Brand("Xiaomi").Model("MI9").Imei(kImeiC),
                                 testsupport::PhoneSpec().Brand("HUAWEI").Model("P30").Imei(kImeiD)});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    ClearIMEIBuffer();
    AddIMEIPair(farm.Serial(0), kImeiC);
    AddIMEIPair(farm.Serial(1), kImeiD);
    testsupport::TaskOffer byModel = Offer(Apk("model.apk", "com.velmora.model"), "");
    byModel.model = "HUAWEI P30";
    ASSERT_GT(s_service->AddTask(byModel), 0);

    TestTimers timers;
    RecordingSink sink;
    CNetTaskManager::Deps deps = Deps({});
    deps.refreshDevices = RefreshDevicesDirect;
    CNetTaskManager net(sink, timers, deps);
    net.StartTask();
    ASSERT_EQ(sink.Next1137(), 101);
    ASSERT_TRUE(net.OnTaskThreadMsg(101, -1));
    std::optional<NetTaskQueue> queue = net.TakeFetchedQueue();
    ASSERT_TRUE(queue.has_value());
    std::set<std::string> forB;
    for (const QueuedNetTask& e : *queue)
        if (e.deviceId == kImeiD) forB.insert(e.apkInfo.packageName);
    EXPECT_EQ(forB.count("com.velmora.model"), 1u);
    const auto asked = s_service->Requests("/Auto/Service", "assign_task");
    ASSERT_FALSE(asked.empty());
    const Json::Value& list = asked.back().json["params"]["phoneList"];
    EXPECT_EQ(list[kImeiC].asString(), "Xiaomi MI9");
    EXPECT_EQ(list[kImeiD].asString(), "HUAWEI P30");
    farm.KillAdbServer();
}

TEST_F(NetTasksService, ADownloadEndsWhenAsked) {
    const std::int64_t id = s_service->AddTask(Offer(Apk("slow.apk", "com.velmora.slow"), "869999999999003"));
    ASSERT_GT(id, 0);
    testsupport::FaultRule stall;
    stall.path = "/files/tasks/" + std::to_string(id) + "/*";
    stall.mode = "stall";
    stall.ms = 60000;
    stall.count = 0;
    ASSERT_TRUE(s_service->AddFault(stall));
    // At real time the downloader alone would wait 5 s for a stalled transfer.
    const double scale = plat::TimeScale();
    plat::SetTimeScale(1.0);
    std::stop_source stop;
    std::jthread asker([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto before = std::chrono::steady_clock::now();
    const int result = DownloadFile(s_service->BaseUrl() + "/files/tasks/" + std::to_string(id) + "/slow.apk",
                                    (Prog() / "apktemp" / "slow.part").string(), stop.get_token());
    const auto took = std::chrono::steady_clock::now() - before;
    plat::SetTimeScale(scale);
    EXPECT_NE(result, 0);
    EXPECT_LT(took, 3500ms);
}

// ---------------------------------------------------------------- the page's whole path

namespace {

class PageView : public IAdaptPageView {
  public:
    void SetRoundsText(const std::string& t) override { rounds = t; }
    void SetFolderText(const std::string& t) override { folder = t; }
    void SetVersionText(const std::string&) override {}
    std::string RoundsText() const override { return rounds; }
    std::string FolderText() const override { return folder; }
    void LimitRoundsText(int) override {}
    void InsertTaskRow(int row, const std::string& number) override {
        tasks.insert(tasks.begin() + row, std::vector<std::string>(pagecol::kTaskColumns));
        tasks[static_cast<std::size_t>(row)][0] = number;
    }
    void SetTaskCell(int row, int column, const std::string& text) override {
        tasks.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column)) = text;
    }
    void DeleteAllTaskRows() override { tasks.clear(); }
    void InsertDeviceRow(int, const std::string&) override {}
    void SetDeviceCell(int, int, const std::string&) override {}
    void DeleteAllDeviceRows() override {}
    void ClearApkTree() override {}
    void AddApkTreeItem(const std::string&, int) override {}
    std::vector<int> CheckedApkItems() const override { return {}; }
    void ClearNetTaskTree() override { netTree.clear(); }
    void AddNetTaskTreeItem(const std::string& name) override { netTree.push_back(name); }
    void ShowMessage(const std::string& text, const std::string&) override { messages.push_back(text); }

    std::string rounds = "1";
    std::string folder;
    std::vector<std::vector<std::string>> tasks;
    std::vector<std::string> netTree;
    std::vector<std::string> messages;
};

class PageHost : public IPageHost {
  public:
    void WakeOwner() override {
        std::lock_guard<std::mutex> lock(m);
        woken = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 50ms, [&] { return woken; });
        woken = false;
    }
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
};

std::vector<std::string> LineTypes(const testsupport::StoredResult& beat) {
    std::vector<std::string> out;
    for (const Json::Value& d : beat.doc["params"]["data"]) out.push_back(d["lineType"].asString());
    return out;
}

}  // namespace

// Refresh, update check, companion phase (which reads the IMEIs), first fetch,
// the queue shown, timer 102, real network workers, heartBeat reports.
TEST_F(NetTasksService, ThePageFetchesShowsAndRunsTheQueueOnTheRightPhones) {
    const std::string imeiE = "861234567891111";
    const std::string imeiF = "861234567892222";
    testsupport::PhoneFarm farm(
        {testsupport::PhoneSpec().Brand("Xiaomi").Model("E1").Imei(imeiE).InstallMs(200),
         testsupport::PhoneSpec().Brand("Xiaomi").Model("F1").Imei(imeiF).InstallMs(200)});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(2));
    ASSERT_TRUE(testsupport::WriteRavlinApk(Prog().string()));
    // No IMEI is known before the companion phase reads them from the phones.
    ClearIMEIBuffer();
    const std::int64_t taskE = s_service->AddTask(Offer(Apk("pe.apk", "com.velmora.pe"), imeiE));
    const std::int64_t taskF = s_service->AddTask(Offer(Apk("pf.apk", "com.velmora.pf"), imeiF));
    ASSERT_GT(taskE, 0);
    ASSERT_GT(taskF, 0);
    testsupport::WriteFile(Prog() / "data" / "page.conf", "[default]\ntestTimes=1\n");
    SetSettingsFilePath((Prog() / "data" / "page.conf").string());
    TestSettings settings = GetTestSettings();
    settings.spaceTime = 0;
    settings.waitInstall = 6;
    settings.runTime = 2;
    SetTestSettings(settings);
    // The workers and the services talk through the program-wide request object.
    ::m_httpReq.SetServiceHost(s_service->HostPort());
    SetLoginUser(s_service->User(), s_service->Password());
    ASSERT_EQ(::m_httpReq.LoginRequest(), 0);

    PageView view;
    TestTimers timers;
    PageHost host;
    const std::size_t beats = s_service->Results("heartBeat").size();
    {
        CAdaptPageCore core(host, view, timers);
        core.EnableNetworkServices();
        auto pump = [&](const std::function<bool()>& done, int rounds = 2400) {
            for (int i = 0; i < rounds; ++i) {
                core.RunPendingEvents();
                if (done()) return true;
                host.Wait();
            }
            return false;
        };
        ASSERT_TRUE(core.OnBnClickedRefreshButton());
        ASSERT_TRUE(pump([&] { return core.UpdateState() == 1; }));
        // The start button waits for the update check.
        EXPECT_FALSE(core.OnStartButton());
        ASSERT_TRUE(pump([&] { return core.FirstFetchFlag() == 2 && core.NetTaskCount() == 2; }))
            << core.FirstFetchFlag() << " " << core.NetTaskCount();
        EXPECT_EQ(core.UpdateState(), 0);
        EXPECT_EQ(core.InitState(), 0);
        EXPECT_EQ(timers.Armed(pagetimer::kUpdateCheck), updatetimer::kCheckMs);
        EXPECT_EQ(timers.Armed(pagetimer::kNetStart), nettimer::kStartMs);
        EXPECT_EQ(timers.Armed(pagetimer::kFetchWatchdog), -1);
        ASSERT_EQ(view.tasks.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(view.tasks[i][0], std::to_string(i + 1));
            EXPECT_EQ(view.tasks[i][pagecol::kTaskState], "排队中");
        }
        EXPECT_EQ(view.netTree.size(), 2u);
        for (const DEVICE_STRUCT& d : core.Devices())
            EXPECT_TRUE(d.imei == imeiE || d.imei == imeiF) << d.imei;

        core.OnTimer(pagetimer::kNetStart);
        ASSERT_TRUE(pump([&] { return core.NetState() == 2; })) << core.NetState();
        EXPECT_EQ(core.TestState(), 0);
        EXPECT_EQ(timers.Armed(pagetimer::kStateReport), pagetimer::kStateReportMs);
        // A start while the run goes is refused without a retry (once the start
        // thread has ended: while it runs, the start is retried 30 s later).
        ASSERT_TRUE(pump([&] { return !core.StartThreadRunning(); }));
        core.OnTimer(pagetimer::kNetStart);
        EXPECT_EQ(timers.Armed(pagetimer::kNetStart), -1);
        core.OnTimer(pagetimer::kStateReport);
        // The fetch watchdog leaves the queue of a run going to its workers.
        core.OnTimer(pagetimer::kFetchWatchdog);
        EXPECT_EQ(core.NetTaskCount(), 2u);
        ASSERT_TRUE(pump([&] { return core.TestState() == -1; }, 6000)) << core.FinishedNum();
        EXPECT_EQ(timers.Armed(pagetimer::kNetFetch), pagetimer::kNetFetchMs);
        // Without a run it empties the queue and the page's task tree.
        core.OnTimer(pagetimer::kFetchWatchdog);
        EXPECT_EQ(core.NetTaskCount(), 0u);
        EXPECT_TRUE(view.netTree.empty());
        EXPECT_EQ(timers.Armed(pagetimer::kNetFetch), nettimer::kFetchMs);
    }
    std::map<std::int64_t, testsupport::DrawRecord> draws;
    for (const testsupport::DrawRecord& d : s_service->Draws()) draws[d.taskId] = d;
    ASSERT_EQ(draws.count(taskE), 1u);
    ASSERT_EQ(draws.count(taskF), 1u);
    EXPECT_EQ(draws[taskE].imei, imeiE);
    EXPECT_EQ(draws[taskF].imei, imeiF);
    EXPECT_FALSE(draws[taskE].submittedAt.empty());
    EXPECT_FALSE(draws[taskF].submittedAt.empty());

    // Companion phase start and end, the states after the run's start, the run's
    // end (sent on the reporter's own thread).
    for (int i = 0; i < 200 && s_service->Results("heartBeat").size() < beats + 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stored = s_service->Results("heartBeat");
    ASSERT_EQ(stored.size(), beats + 4);
    const std::vector<std::string> busy{"3", "3"}, idle{"2", "2"};
    EXPECT_EQ(LineTypes(stored[beats]), busy);
    EXPECT_EQ(LineTypes(stored[beats + 1]), idle);
    EXPECT_EQ(LineTypes(stored[beats + 2]), busy);
    EXPECT_EQ(LineTypes(stored[beats + 3]), idle);
    std::set<std::string> imeis;
    for (const Json::Value& d : stored[beats + 1].doc["params"]["data"]) imeis.insert(d["imei"].asString());
    EXPECT_EQ(imeis, (std::set<std::string>{imeiE, imeiF}));
    farm.KillAdbServer();
}
