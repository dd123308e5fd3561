/*
 * Drives CAdaptPageCore without a window. RecordingView, TestTimers, TestHost and
 * RecordingReporter take the places of the page's interfaces, and PageHarness runs the page's
 * queued events on the test's thread until a condition holds. Most tests use FakeWorkers, which
 * post scripted state codes from the slot threads, while PageRealRun uses the default workers with
 * simulated phones and a service. The program folder, the settings path, the device list and the
 * login are shared by the whole process, so fixtures set them up again for their tests. A page has
 * to be destroyed before its phones and folders.
 */
#include "adaptation/page_core.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/apk_scan.h"
#include "adaptation/thread_table.h"
#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/service_request.h"
#include "support/files.h"
#include "support/own_processes.h"
#include "support/phone_fixture.h"
#include "support/ravlin_apk.h"
#include "support/service_fixture.h"
#include "support/start_hold.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- test doubles

// The page as the tests see it: both lists, the trees, the boxes and every
// message, all on the owner's thread (a call from any other thread fails).
class RecordingView : public IAdaptPageView {
  public:
    // One write of a cell. The flag tells the task list from the device list, since both kinds of
    // writes go into one history.
    struct Cell {
        bool task;
        int row;
        int column;
        std::string text;
    };

    // What the user would have typed. The page reads it back on a start, so a test sets it to
    // choose the number of rounds.
    std::string rounds = "2";
    std::string folder;
    std::string version;
    int roundsLimit = 0;
    // While true, all items in the tree count as ticked. A test that wants a choice sets it to
    // false and puts item indexes in ticked, where an empty list means nothing is ticked.
    bool tickAll = true;
    std::vector<int> ticked;
    std::vector<std::vector<std::string>> tasks;
    std::vector<std::vector<std::string>> devices;
    // Cell writes in order, kept even when the list is cleared or the cell is overwritten.
    // DeviceHadText searches it for texts that are gone from the row by the time the test looks.
    std::vector<Cell> history;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> apkTree;
    std::vector<std::string> netTree;

    void SetRoundsText(const std::string& text) override { OnOwner(), rounds = text; }
    void SetFolderText(const std::string& text) override { OnOwner(), folder = text; }
    void SetVersionText(const std::string& text) override { OnOwner(), version = text; }
    std::string RoundsText() const override { return rounds; }
    std::string FolderText() const override { return folder; }
    void LimitRoundsText(int chars) override { roundsLimit = chars; }

    // The task list has four columns; column 1 shows the file name and column 2 the state.
    void InsertTaskRow(int row, const std::string& number) override { Insert(tasks, row, number, 4); }
    void SetTaskCell(int row, int column, const std::string& text) override {
        Set(true, tasks, row, column, text);
    }
    void DeleteAllTaskRows() override { OnOwner(), tasks.clear(); }
    // The device list has eleven columns, 0 to 10. The tests use 4 for the connection, 6 for the
    // round in progress and 10 for the result.
    void InsertDeviceRow(int row, const std::string& number) override { Insert(devices, row, number, 11); }
    void SetDeviceCell(int row, int column, const std::string& text) override {
        Set(false, devices, row, column, text);
    }
    void DeleteAllDeviceRows() override { OnOwner(), devices.clear(); }

    void ClearApkTree() override { OnOwner(), apkTree.clear(); }
    void AddApkTreeItem(const std::string& name, int data) override {
        OnOwner();
        // The page numbers the items from 0 in the order it adds them. The ticked indexes rely on
        // this, as they are positions in the same list.
        EXPECT_EQ(data, static_cast<int>(apkTree.size()));
        apkTree.push_back(name);
    }
    std::vector<int> CheckedApkItems() const override {
        if (!tickAll) return ticked;
        std::vector<int> all;
        for (std::size_t i = 0; i < apkTree.size(); ++i) all.push_back(static_cast<int>(i));
        return all;
    }
    void ClearNetTaskTree() override { netTree.clear(); }
    void AddNetTaskTreeItem(const std::string& name) override { netTree.push_back(name); }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        OnOwner();
        messages.emplace_back(text, caption);
    }

    std::string Device(int row, int column) const { return devices.at(row).at(column); }
    std::string Task(int row, int column) const { return tasks.at(row).at(column); }
    bool DeviceHadText(int row, int column, const std::string& text) const {
        for (const Cell& c : history)
            if (!c.task && c.row == row && c.column == column && c.text == text) return true;
        return false;
    }
    std::string LastMessage() const { return messages.empty() ? "" : messages.back().first; }

  private:
    // An EXPECT, so the call is reported as a failure and still goes through.
    void OnOwner() const {
        EXPECT_EQ(std::this_thread::get_id(), m_owner) << "view called off the owner's thread";
    }
    void Insert(std::vector<std::vector<std::string>>& list, int row, const std::string& number,
                int columns) {
        OnOwner();
        // A row equal to the list's size appends. A negative row turns into a huge unsigned number
        // and fails here too.
        ASSERT_LE(static_cast<std::size_t>(row), list.size());
        std::vector<std::string> cells(static_cast<std::size_t>(columns));
        cells[0] = number;
        // New rows are empty apart from their number in column 0, and inserting is not entered in
        // the history.
        list.insert(list.begin() + row, cells);
    }
    void Set(bool task, std::vector<std::vector<std::string>>& list, int row, int column,
             const std::string& text) {
        OnOwner();
        // The row has to exist already, so a cell written before its row was inserted fails the
        // test. A column out of range throws from at().
        ASSERT_LT(static_cast<std::size_t>(row), list.size());
        list[static_cast<std::size_t>(row)].at(static_cast<std::size_t>(column)) = text;
        history.push_back({task, row, column, text});
    }
    // The thread that builds the view is taken as the owner, so the view must be made on the
    // thread that runs the page's events.
    std::thread::id m_owner = std::this_thread::get_id();
};

// Timers that do not fire on their own: they are noted with their interval, and a test calls
// OnTimer with the id when the time should be up. Setting an id again replaces its interval. Ask
// with Armed(), because reading armed[id] for a timer that is not set adds an entry and makes it
// look armed.
class TestTimers : public IPageTimers {
  public:
    void SetTimer(int id, std::int64_t ms) override { armed[id] = ms; }
    void KillTimer(int id) override { armed.erase(id); }
    bool Armed(int id) const { return armed.count(id) != 0; }
    std::map<int, std::int64_t> armed;
};

// The wake signal from other threads to the page's owner. A flag remembers it, so a wake that
// comes before the wait is not lost, and several wakes before one wait count as one.
class TestHost : public IPageHost {
  public:
    void WakeOwner() override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_woken = true;
        m_cv.notify_all();
    }
    // True when the owner was woken.
    bool WaitWake(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        const bool woken = m_cv.wait_for(lock, limit, [this] { return m_woken; });
        // Cleared under the same lock whether or not the wait succeeded, so the next wait needs a
        // new wake.
        m_woken = false;
        return woken;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_woken = false;
};

// Keeps the kind and the phones' line types of each report at the moment of the call, since the
// page goes on changing its devices. In these tests 3 is a busy phone and 2 an idle one.
class RecordingReporter : public IDeviceStateReporter {
  public:
    void ReportRavlinInstallStart(const std::vector<DEVICE_STRUCT>& d) override { Add("ravlin-start", d); }
    void ReportRavlinInstallEnd(const std::vector<DEVICE_STRUCT>& d) override { Add("ravlin-end", d); }
    void ReportCurrentStates(const std::vector<DEVICE_STRUCT>& d) override { Add("current", d); }
    void ReportRunEnd(const std::vector<DEVICE_STRUCT>& d) override { Add("run-end", d); }
    struct Report {
        std::string kind;
        std::vector<int> lineTypes;
    };
    std::vector<Report> reports;

  private:
    void Add(const char* kind, const std::vector<DEVICE_STRUCT>& d) {
        Report r{kind, {}};
        for (const auto& dev : d) r.lineTypes.push_back(dev.lineType);
        reports.push_back(r);
    }
};

// The state records a worker posts, as the worker fills them.
struct CodeRow {
    int code;
    int msgType;
    int column;
    const char* text;
};
// The table gives the list column and text that go with a code. Type 0 entries name the state
// column of the task list and type 1 entries a column of the device row. Code 14 carries no text,
// so the progress line the tests see in column 6, such as 测试包:1第2次测试, is not taken from here.
constexpr CodeRow kCodes[] = {
    {10, 0, 2, "执行中"},           {11, 0, 2, "执行完毕"},     {14, 1, 6, ""},
    {15, 1, 7, "执行中"},           {16, 1, 7, "安装成功"},     {27, 1, 10, "统计成功"},
    {46, 1, 10, "统计完毕"},        {29, 2, 0, "全部测试完毕"}, {30, 3, 0, ""},
    {32, 1, 7, "Ravlin安装执行中"}, {34, 1, 7, "安装成功"},     {38, 2, 0, ""},
    {17, 1, 7, "安装失败"},         {35, 1, 8, "Ravlin启动中"}, {36, 1, 8, "Ravlin启动成功"},
    {40, 1, 8, "monkey启动成功"},   {23, 1, 9, "卸载成功"},
};

void PostCode(const WorkerContext& ctx, int message, int slot, int code, int taskRow = 0, int round = 0) {
    const CodeRow* row = nullptr;
    for (const CodeRow& r : kCodes)
        if (r.code == code) row = &r;
    // A code missing from the table fails the test and posts nothing. The ASSERT leaves this
    // function only, so the worker that called it goes on.
    ASSERT_NE(row, nullptr) << code;
    PageEvent ev;
    ev.message = message;
    ev.wParam = code;
    // The worker's generation travels with the event. The page uses it to drop events from a
    // worker that has been stopped, even when a new worker runs in the same slot.
    ev.generation = ctx.generation;
    ev.threadMsg = std::make_unique<ThreadMsg>();
    // The message is a plain record, cleared as a whole so that fields not set below read as 0.
    std::memset(ev.threadMsg.get(), 0, sizeof(ThreadMsg));
    ev.threadMsg->slot = static_cast<std::uint8_t>(slot);
    ev.threadMsg->msgType = static_cast<std::uint8_t>(row->msgType);
    ev.threadMsg->taskRow = static_cast<std::uint8_t>(taskRow);
    ev.threadMsg->round = static_cast<std::uint8_t>(round);
    ev.threadMsg->column = static_cast<std::uint8_t>(row->column);
    // The table is UTF-8 as the source is, while the message carries ANSI text.
    SetField(ev.threadMsg->text, Utf8ToAnsi(row->text));
    ctx.sink->PostPageEvent(std::move(ev));
}

// Scripted slot workers: each posts the codes the test queues for its slot
// with its own generation, and ends on a stop or on End().
class FakeWorkers {
  public:
    // A negative code is the order to end. Task row and round count from 0, so round 1 here is
    // shown as the second round.
    struct Step {
        int code;
        int taskRow = 0;
        int round = 0;
    };
    // A stopped worker still posts code 29 on its way out (it must be dropped).
    bool lastWordOnStop = false;
    // Companion threads answer with an IMEI at once; otherwise they wait for a stop.
    bool companionAnswers = true;

    // Counts test and companion workers that are inside their function. It goes down as the last
    // thing they do, after their last post, so once it is 0 their events are already in the page's
    // queue.
    std::atomic<int> alive{0};
    // Counts starts of test workers and does not go down, which is why a test compares it with its
    // value before the start.
    std::atomic<int> started{0};

    void Post(int slot, int code, int taskRow = 0, int round = 0) { Push(slot, {code, taskRow, round}); }
    // The end is queued behind the earlier steps, so codes posted before it are still delivered.
    void End(int slot) { Push(slot, {-1}); }
    // Returns a copy taken under the lock, as a worker thread may write the same entry.
    std::string RavlinSeen(int slot) {
        std::lock_guard<std::mutex> lock(m_seenLock);
        return m_ravlinSeen[static_cast<std::size_t>(slot)];
    }
    std::size_t PlanSeen(int slot) {
        std::lock_guard<std::mutex> lock(m_seenLock);
        return m_planSeen[static_cast<std::size_t>(slot)];
    }

    // The functions keep a pointer to this object and run on the page's threads, so the object has
    // to outlive them.
    SlotWorkerFns Fns() {
        SlotWorkerFns fns;
        fns.test = [this](WorkerContext ctx, int slot, int /*mode*/) {
            ++alive;
            {
                std::lock_guard<std::mutex> lock(m_seenLock);
                // What the page handed to this worker: the companion's install text saved for the
                // slot and the length of the plan. Both are noted before started is raised, so a
                // test that has waited for the start can read them.
                m_ravlinSeen[static_cast<std::size_t>(slot)] = ctx.ravlinSaved.installOut;
                m_planSeen[static_cast<std::size_t>(slot)] = ctx.localPlan ? ctx.localPlan->size() : 0;
            }
            ++started;
            Queue& q = m_queues[static_cast<std::size_t>(slot)];
            for (;;) {
                Step step{-1};
                {
                    std::unique_lock<std::mutex> lock(q.lock);
                    // The wait returns false only when a stop was asked for and the queue is
                    // empty. Steps already queued at a stop are therefore still posted before the
                    // worker leaves, with its old generation.
                    if (!q.cv.wait(lock, ctx.stop, [&] { return !q.steps.empty(); })) break;
                    step = q.steps.front();
                    q.steps.pop_front();
                }
                if (step.code < 0) break;
                PostCode(ctx, msg::kThreadState, slot, step.code, step.taskRow, step.round);
            }
            // Code 29 would count the phone as finished. Sending it after the stop shows that the
            // page goes by the generation and not by the code.
            if (ctx.stop.stop_requested() && lastWordOnStop) PostCode(ctx, msg::kThreadState, slot, 29);
            --alive;
        };
        // The companion phase for one slot: two state codes, then either the device's IMEI or a
        // wait for the stop. The record it returns reaches the test worker of the same slot later
        // as ravlinSaved.
        fns.companion = [this](WorkerContext ctx, int slot) {
            ++alive;
            PostCode(ctx, msg::kRavlinState, slot, 32);
            PostCode(ctx, msg::kRavlinState, slot, 34);
            RavlinInstallRecord rec;
            rec.installOK = 1;
            std::snprintf(rec.installOut, sizeof rec.installOut, "installed on slot %d", slot);
            if (companionAnswers) {
                PageEvent ev;
                ev.message = msg::kDeviceId;
                ev.wParam = 0;
                ev.generation = ctx.generation;
                ev.deviceIdMsg = std::make_unique<DeviceIdMsg>();
                std::memset(ev.deviceIdMsg.get(), 0, sizeof(DeviceIdMsg));
                ev.deviceIdMsg->slot = static_cast<std::uint8_t>(slot);
                // Thirteen digits plus a two-digit ending make fifteen, so slot 0 gets
                // 869000000000010 and slot 2 gets 869000000000012. Starting the ending at 10 keeps
                // the length the same for the 36 slots.
                SetField(ev.deviceIdMsg->imei, "8690000000000" + std::to_string(10 + slot));
                ctx.sink->PostPageEvent(std::move(ev));
            } else {
                // Nobody notifies this variable and the predicate stays false, so the stop token
                // alone can end the wait. This holds the companion phase open for as long as a
                // test needs it.
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, ctx.stop, [] { return false; });
            }
            --alive;
            return rec;
        };
        return fns;
    }

  private:
    struct Queue {
        std::mutex lock;
        std::condition_variable_any cv;
        std::deque<Step> steps;
    };
    void Push(int slot, Step step) {
        Queue& q = m_queues[static_cast<std::size_t>(slot)];
        {
            std::lock_guard<std::mutex> lock(q.lock);
            q.steps.push_back(step);
        }
        // Notified after the lock is released, so the woken worker can take it at once.
        q.cv.notify_all();
    }
    // One queue per slot; 36 is the largest number of phones the page accepts.
    std::array<Queue, 36> m_queues;
    std::mutex m_seenLock;
    std::array<std::string, 36> m_ravlinSeen;
    std::array<std::size_t, 36> m_planSeen{};
};

// Processes of this test program (they inherit its mark) by kernel name.
int CountOwn(const std::string& name) {
    // Counts by the name the kernel shows. Processes outside this test program do not count once
    // MarkOwnProcesses has run.
    return AdbCommand::CountProcessesByName(name);
}

// Copies of adb by name, without an adb server one of them had to start (it
// serves every phone and stays).
int CountCopies(const std::string& name) {
    int n = 0;
    for (pid_t pid : plat::FindProcessesByName(name, false))
        if (!plat::ProcessHasArg(pid, "fork-server")) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- thread table

TEST(ThreadTable, StopRetiresTheGenerationAndReleasedThreadsAreJoinedWhenDone) {
    // Begin gives a slot's thread a generation number, and Accepts tells whether events with that
    // number still count. Slot 0 obeys its stop token. Slot 1 ignores it and ends when release is
    // set, so the test decides when that thread returns.
    CThreadTable table;
    std::atomic<bool> release{false};
    const auto g0 = table.Begin(0, [](std::stop_token stop, std::uint64_t) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    const auto g1 = table.Begin(1, [&](std::stop_token, std::uint64_t) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_NE(g0, 0u);
    ASSERT_NE(g1, g0);
    EXPECT_TRUE(table.Running(0));
    EXPECT_EQ(table.Alive(), 2);
    EXPECT_EQ(table.Stop(5), 0);  // no record

    // The return value tells the cases apart: -1 when a running thread was told to stop, 0 when
    // there was no record or the thread had already returned.
    EXPECT_EQ(table.Stop(0), -1);
    // The generation is refused from the moment of the stop, without waiting for the thread to
    // end.
    EXPECT_FALSE(table.Accepts(g0));
    EXPECT_TRUE(table.Accepts(g1));
    table.Release(0);
    EXPECT_FALSE(table.Has(0));

    // A released thread that still runs keeps its events and is joined once done.
    table.Release(1);
    EXPECT_TRUE(table.Accepts(g1));
    release = true;
    // Waits at most about a second, 500 times 2 ms, so a thread that does not end fails the next
    // check instead of hanging the test.
    for (int i = 0; i < 500 && table.Alive() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(table.Alive(), 0);
    // Joins released threads that have returned. Afterwards no record of slot 1 is left.
    table.Reap();
    EXPECT_TRUE(table.ReleasedFlags().empty());

    // A thread that has returned is not "stopped", but its late events are gone too.
    // Slot threads run below the owner's priority from their start.
    std::atomic<int> nice{-100};
    const auto g2 = table.Begin(2, [&](std::stop_token, std::uint64_t) {
        // On Linux the nice value belongs to the thread, so it is read for this thread's id. The
        // variable starts at -100, outside the range of nice values, so a thread that did not run
        // cannot pass the check.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    for (int i = 0; i < 500 && table.Running(2); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(table.Stop(2), 0);
    EXPECT_FALSE(table.Accepts(g2));
    EXPECT_GE(nice.load(), 5);

    // A joined table starts threads again; a stop reaches a thread whether it
    // was asked for before or after the starter made it.
    table.JoinAll();
    std::atomic<bool> sawStop{false};
    table.Begin(3, [&](std::stop_token stop, std::uint64_t) {
        // The loop gives up by itself after 5000 turns, so a stop that gets lost shows as sawStop
        // being false and not as a test that hangs in JoinAll.
        for (int i = 0; i < 5000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
        sawStop = stop.stop_requested();
    });
    // The stop follows at once and may come before the thread has begun. JoinAll then makes sure
    // the thread has written sawStop before it is read.
    table.Stop(3);
    table.JoinAll();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(table.Alive(), 0);
}

// ---------------------------------------------------------------- APK scan names

TEST(ApkScan, NamesWithUnitsFromA0AreRejectedAndTheListIsSorted) {
    // A file name in UTF-8 and whether it must be refused.
    struct Case {
        const char* name;
        bool wide;
    };
    // The limit is tested from both sides: the bytes C2 A0 are U+00A0 and are refused, while C2 9F
    // is U+009F, one below, and passes.
    const Case cases[] = {
        {"game.apk", false},        {"a b-c_1.apk", false},
        {"caf\xC3\xA9.apk", true},  {"\xE6\xB8\xB8\xE6\x88\x8F.apk", true},
        {"nb\xC2\xA0sp.apk", true}, {"ctl\xC2\x9F.apk", false},
    };
    for (const Case& c : cases) EXPECT_EQ(apkscan::NameHasWideChars(c.name), c.wide) << c.name;

    testsupport::TempDir dir("scan-names");
    // The extension counts in either case but has to be the end of the name, so a.APK is listed
    // while c.apk.txt and d.apkx are not. b.apk is written first to show that the order comes from
    // sorting.
    for (const char* name : {"b.apk", "a.APK", "c.apk.txt", "d.apkx"})
        testsupport::WriteFile(dir / name, "x");
    // A folder with a matching name must be left out, as only files can be packages.
    fs::create_directory(dir / "e.apk");
    EXPECT_EQ(apkscan::ListApkFiles(dir.path().string()), (std::vector<std::string>{"a.APK", "b.apk"}));
    // A missing folder gives an empty list and no exception.
    EXPECT_TRUE(apkscan::ListApkFiles((dir / "absent").string()).empty());
}

// ---------------------------------------------------------------- the page against simulated phones

namespace {

const std::string kMarkName = "VELMORA_PAGE_TEST_OWNER";

// Only processes of this test program count for the name functions.
void MarkOwnProcesses() {
    // Called before the suites start any phones or tools, because child processes inherit the mark
    // from this one.
    testsupport::MarkOwnProcesses(kMarkName);
}

// A program folder with the tools, the companion package, the settings file
// and a folder of APKs.
void StageProgram(const fs::path& prog, const std::string& aaptSource = "/usr/bin/aapt") {
    // The source for aapt can be replaced, which lets a test put a script in its place. The ASSERT
    // ends this function only, so after a failure the folder is not set.
    ASSERT_TRUE(StageAdbFile(prog.string(), "/usr/bin/adb", aaptSource));
    fs::create_directories(prog / "appfile");
    fs::create_directories(prog / "data");
    // The folder holds for the whole process. Tests set it back with an empty string before the
    // folder is deleted.
    plat::OverrideProgramDir(prog.string());
}

void WriteApks(const fs::path& folder, const std::vector<std::string>& names) {
    // The packages are numbered from 1 in the order of the names, so the fourth name gets
    // com.velmora.pkg4.
    testsupport::WriteApks(folder, names, "com.velmora.pkg");
}

void WriteSettings(const fs::path& prog, const std::string& apkFolder,
                   const std::string& serviceHost = "127.0.0.1:9") {
    // The two rounds set here are what StartUp tests expect to see in an empty rounds box. A run
    // changes this file, so fixtures write it again before each test.
    testsupport::WriteFile(prog / "data" / "start.conf",
                           "[default]\ntestTimes=2\nspaceTime=0\nwaitInstall=6\nrunTime=2\nworkPath=" +
                               apkFolder + "\nserviceHost=" + serviceHost + "\n");
    SetSettingsFilePath((prog / "data" / "start.conf").string());
}

// One page logic with its recording view, timers, host and scripted workers.
class PageHarness {
  public:
    RecordingView view;
    TestTimers timers;
    TestHost host;
    RecordingReporter reporter;
    FakeWorkers fakes;
    // Declared last so that it is destroyed first. The page refers to the view, timers, host and
    // reporter above, and its threads use the fake workers, so these must still exist while it
    // closes.
    std::unique_ptr<CAdaptPageCore> core;

    void Make(SlotWorkerFns fns) {
        core = std::make_unique<CAdaptPageCore>(host, view, timers, std::move(fns));
        core->SetStateReporter(&reporter);
    }
    void MakeFake() { Make(fakes.Fns()); }

    // Runs the page's events until done() holds; false after the limit.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        // A pass over the events comes before the first check, and the time limit is looked at
        // after the check, so a condition that already holds succeeds even with a tiny limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            core->RunPendingEvents();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            // The wait is short even without a wake, because many conditions read counters such as
            // fakes.alive that change without waking the page.
            host.WaitWake(20ms);
        }
    }
    // A device check by the Refresh button (no companion phase follows).
    void Discover(int count) {
        // With flag 2 the check ends after the device list. Flag 1 would go on to the companion
        // phase.
        core->SetFirstFetchFlag(2);
        ASSERT_TRUE(core->OnBnClickedRefreshButton());
        // The update check must have ended as well, since a start pressed during it is refused.
        ASSERT_TRUE(Pump([&] {
            return !core->DeviceCheckRunning() && core->DeviceCount() == count && core->UpdateState() == 0;
        })) << core->DeviceCount();
    }
    void Scan(const fs::path& folder, std::size_t files) {
        // The file count is part of the condition because the scan can be over as a thread before
        // its results have been taken in by the page.
        core->OnChooseFolder(folder.string());
        ASSERT_TRUE(Pump([&] { return !core->ScanRunning() && core->ApkFiles().size() == files; }))
            << core->ApkFiles().size();
    }
    void StartRun(int workers) {
        // Remembered because started keeps growing over several runs of one test. For a second run
        // on three phones the target is 3 + 3 = 6.
        const int before = fakes.started;
        ASSERT_TRUE(core->OnStartButton()) << view.LastMessage();
        // The button only begins the start; the plan and the discovery follow on another thread.
        // The run counts as started when the state is 0 and the workers have recorded what they
        // were given.
        ASSERT_TRUE(Pump([&] { return core->TestState() == 0 && fakes.started == before + workers; }))
            << view.LastMessage();
    }
    // Every phone's row shows a round in progress.
    bool RoundsStarted() const {
        // Checked first because Device() throws for a row that does not exist.
        if (view.devices.size() < 3) return false;
        for (int s = 0; s < 3; ++s)
            if (view.Device(s, 6).empty()) return false;
        return true;
    }
    bool WorkersEnded(std::chrono::milliseconds limit = 5s) {
        // Both counts are needed: alive shows that the worker functions have ended,
        // AliveSlotThreads that the page's threads around them have returned.
        return Pump([&] { return fakes.alive == 0 && core->AliveSlotThreads() == 0; }, limit);
    }
};

// Tests with scripted workers on three simulated phones. The phones and the program folder are
// made once for the suite because starting them is slow work, while the page is new in each test.
class PageCore : public ::testing::Test, public PageHarness {
  protected:
    static void SetUpTestSuite() {
        MarkOwnProcesses();
        std::vector<testsupport::PhoneSpec> phones(3);
        for (auto& p : phones) p.installMs = 200;
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        // The space in the folder's name is on purpose part of the set-up: paths handed to tools
        // have to survive it.
        s_prog = new fs::path(s_farm->Dir() / "velmora prog");
        StageProgram(*s_prog);
        WriteApks(ApkDir(), {"one.apk", "two.apk"});
    }
    static void TearDownTestSuite() {
        // The program folder lies inside the farm's folder, so it goes with the farm, and
        // afterwards the process must stop pointing at it.
        delete s_farm;
        s_farm = nullptr;
        plat::OverrideProgramDir("");
        delete s_prog;
        s_prog = nullptr;
    }
    void SetUp() override {
        // The page's close ends the adb server; the phones come back with the next one.
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        plat::OverrideProgramDir(s_prog->string());
        WriteSettings(*s_prog, ApkDir().string());
        // IMEIs and slot order are stored between sessions. The files and the buffer in memory are
        // cleared so that one test's phones do not decide the slots or IMEIs of the next.
        fs::remove(*s_prog / "data" / "tempdata.dat");
        fs::remove(*s_prog / "data" / "slotorder.dat");
        ClearIMEIBuffer();
    }
    // The page is closed here, while the farm is still up. This also covers a test that left early
    // through an ASSERT during a run.
    void TearDown() override { core.reset(); }

    static fs::path ApkDir() { return *s_prog / "apks"; }
    // Discovery, the folder scan and a started run of the first package on the three phones.
    void RunningOnThreePhones() {
        MakeFake();
        Discover(3);
        Scan(ApkDir(), 2);
        // Ticks the first package alone, so the plan has one entry although the folder holds two.
        view.tickAll = false;
        view.ticked = {0};
        StartRun(3);
    }

    static testsupport::PhoneFarm* s_farm;
    static fs::path* s_prog;
};

testsupport::PhoneFarm* PageCore::s_farm = nullptr;
fs::path* PageCore::s_prog = nullptr;

}  // namespace

TEST_F(PageCore, APackageIsDoneOnlyWhenEveryPhoneFinishedItAndTheLastEndIdlesTheRun) {
    RunningOnThreePhones();
    for (int s = 0; s < 3; ++s) {
        // One package was ticked, and each worker has to receive exactly that plan.
        EXPECT_EQ(fakes.PlanSeen(s), 1u);
        EXPECT_EQ(core->Devices()[static_cast<std::size_t>(s)].lineType, 3);
    }
    EXPECT_TRUE(timers.Armed(pagetimer::kStateReport));
    ASSERT_EQ(view.tasks.size(), 1u);
    EXPECT_EQ(view.Task(0, 1), "one.apk");
    EXPECT_EQ(view.Task(0, 2), "排队中");

    // Two rounds on every phone; the second install fails on phone 1.
    for (int s = 0; s < 3; ++s) {
        fakes.Post(s, 10);
        for (int r = 0; r < 2; ++r) {
            // Phone 1 fails the install of its second round. The start, companion, monkey and
            // uninstall codes are then left out, as a worker would not reach those steps.
            const std::vector<int> codes =
                s == 1 && r == 1 ? std::vector<int>{14, 17} : std::vector<int>{14, 16, 35, 36, 40, 23};
            for (int code : codes) fakes.Post(s, code, 0, r);
        }
        for (int code : {27, 46}) fakes.Post(s, code, 0, 1);
    }
    // Code 46 is the last one queued for a phone, and a phone's codes arrive in order, so its text
    // in column 10 means the earlier ones have been handled.
    ASSERT_TRUE(Pump([&] {
        for (int s = 0; s < 3; ++s)
            if (view.Device(s, 10) != "统计完毕") return false;
        return true;
    }));
    EXPECT_EQ(view.Task(0, 2), "执行中");
    // Indexes count from 0 in the messages and from 1 on the page: task row 0 and round 1 read as
    // package 1, second test.
    EXPECT_EQ(view.Device(1, 6), "测试包:1第2次测试");
    // 统计成功 has been overwritten by the text of code 46, so it can be found only in the history.
    EXPECT_TRUE(view.DeviceHadText(2, 10, "统计成功"));
    EXPECT_TRUE(timers.Armed(pagetimer::kRunWatchdog));
    for (int s = 0; s < 3; ++s) EXPECT_TRUE(timers.Armed(pagetimer::SlotWatchdog(s)));

    fakes.Post(0, 11);
    fakes.Post(1, 11);
    // Two of three phones are done with the package, which must not be enough to close its row.
    ASSERT_TRUE(Pump([&] { return core->CountApk(0) == 2; }));
    EXPECT_EQ(view.Task(0, 2), "执行中");
    fakes.Post(2, 11);
    ASSERT_TRUE(Pump([&] { return core->CountApk(0) == 3; }));
    EXPECT_EQ(view.Task(0, 2), "执行完毕");

    for (int s = 0; s < 3; ++s) {
        fakes.Post(s, 29);
        fakes.Post(s, 30);
        fakes.End(s);
    }
    ASSERT_TRUE(Pump([&] { return core->TestState() == -1; }));
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(core->ThreadState(), -1);
    // The counters are back at 0 so that the next run does not start with old numbers.
    EXPECT_EQ(core->FinishedNum(), 0);
    EXPECT_EQ(core->CountApk(0), 0);
    ASSERT_FALSE(reporter.reports.empty());
    EXPECT_EQ(reporter.reports.back().kind, "run-end");
    EXPECT_EQ(reporter.reports.back().lineTypes, (std::vector<int>{2, 2, 2}));
    // The end's result is each phone's verdict over every round, not the last one's.
    EXPECT_EQ(view.Device(0, 10), "测试成功");
    // One failed round out of two. The statistics codes that came after it do not turn the phone
    // into a success.
    EXPECT_EQ(view.Device(1, 10), "测试失败1/2");
    EXPECT_EQ(view.Device(2, 10), "测试成功");
    for (int s = 0; s < 3; ++s) EXPECT_FALSE(timers.Armed(pagetimer::SlotWatchdog(s)));
    EXPECT_FALSE(timers.Armed(pagetimer::kRunWatchdog));
    // The end of a run arms the network fetch: 1800000 ms are 30 minutes.
    EXPECT_EQ(timers.armed[pagetimer::kNetFetch], 1800000);
}

// A pass with a budget stops early and asks for the next one, so nothing
// queued waits for an unrelated post; every item still runs, once.
TEST_F(PageCore, ABudgetedPassLeavesTheRestForTheNextWake) {
    MakeFake();
    // Empties the queue first, so the count below is made up of the posted events alone.
    core->RunPendingEvents();
    constexpr int kEvents = 300000;
    for (int i = 0; i < kEvents; ++i) core->PostPageEvent(PageEvent{});  // nothing to do for each
    // Takes the wake that the posts caused. A later wake can then come only from a pass that left
    // something behind.
    ASSERT_TRUE(host.WaitWake(0ms));                                     // the posts' wake
    // A budget of 1 must run something but not everything. The large number of events is there so
    // that even a fast machine cannot finish them in one pass.
    int ran = core->RunPendingEvents(1);
    ASSERT_GT(ran, 0);
    ASSERT_LT(ran, kEvents);
    int passes = 1;
    // The limit on passes ends the test if the page asks again and again without getting anywhere.
    for (; ran < kEvents && passes < 100000; ++passes) {
        ASSERT_TRUE(host.WaitWake(1s)) << "a pass left " << kEvents - ran << " items without asking again";
        ran += core->RunPendingEvents(1);
    }
    EXPECT_EQ(ran, kEvents);
    // The sum is exact, so no event was run twice or dropped, and nothing is left over.
    EXPECT_EQ(core->RunPendingEvents(1), 0);
}

TEST_F(PageCore, ASilentPhoneIsStoppedAsLostAndASilentRunIsEndedByItsWatchdog) {
    fakes.lastWordOnStop = true;
    RunningOnThreePhones();
    for (int s = 0; s < 3; ++s) {
        fakes.Post(s, 10);
        fakes.Post(s, 14);
    }
    ASSERT_TRUE(Pump([&] { return RoundsStarted(); }));

    // Phone 1 stops answering: its watchdog marks it, its worker's last word is dropped.
    core->OnTimer(pagetimer::SlotWatchdog(1));
    EXPECT_EQ(view.Device(1, 10), "测试异常");
    EXPECT_EQ(view.Device(1, 6), "");
    // A lost phone counts as finished, otherwise the run would wait for it forever.
    EXPECT_EQ(core->FinishedNum(), 1);
    EXPECT_FALSE(timers.Armed(pagetimer::SlotWatchdog(1)));
    // The worker lowers alive after its last post, so at 2 the late code 29 is already in the
    // queue. The next pass has to drop it; if it were taken, FinishedNum would be 2.
    ASSERT_TRUE(Pump([&] { return fakes.alive == 2; }, 5s));
    core->RunPendingEvents();
    EXPECT_EQ(core->FinishedNum(), 1);
    EXPECT_EQ(view.Device(1, 10), "测试异常");

    // The others go on and end the run, every round passed.
    auto passRounds = [this](int s) {
        // Code 14 of the first round was posted before this is called, in both parts of the test,
        // so it is sent for the second round only.
        for (int r = 0; r < 2; ++r) {
            if (r > 0) fakes.Post(s, 14, 0, r);
            for (int code : {16, 35, 36, 40, 23}) fakes.Post(s, code, 0, r);
        }
    };
    // One lost phone and two codes 29 make three finished phones, and that ends the run. Code 30
    // is not sent here, so the end does not depend on it.
    for (int s : {0, 2}) {
        passRounds(s);
        fakes.Post(s, 27);
        fakes.Post(s, 11);
        fakes.Post(s, 29);
        fakes.End(s);
    }
    ASSERT_TRUE(Pump([&] { return core->TestState() == -1; }));
    EXPECT_EQ(view.Device(0, 10), "测试成功");
    EXPECT_EQ(view.Device(1, 10), "测试异常");
    ASSERT_TRUE(WorkersEnded());

    // A run without progress: phone 0 has finished, 1 and 2 hang; timer 7 ends it.
    fakes.lastWordOnStop = false;
    StartRun(3);
    for (int s = 0; s < 3; ++s) fakes.Post(s, 14);
    // Phone 0 passes both rounds and reports its end, while the other two stay at code 14.
    passRounds(0);
    fakes.Post(0, 29);
    fakes.End(0);
    // Phone 0's thread has returned (not only its worker), so the watchdog finds it ended.
    ASSERT_TRUE(Pump([&] { return core->FinishedNum() == 1 && core->AliveSlotThreads() == 2; }));
    core->OnTimer(pagetimer::kRunWatchdog);
    // The watchdog ends the run inside the timer call, so the state and the rows can be checked
    // without another pass.
    EXPECT_EQ(core->TestState(), -1);
    EXPECT_EQ(view.Task(0, 2), "执行完毕");
    // The phone that had finished keeps its success; the end by the watchdog changes the hanging
    // ones alone.
    EXPECT_EQ(view.Device(0, 10), "测试成功");
    // Hung phones are no finding about the app: the phone's side failed.
    EXPECT_EQ(view.Device(1, 10), "测试异常");
    EXPECT_EQ(view.Device(2, 10), "测试异常");
    EXPECT_FALSE(timers.Armed(pagetimer::kRunWatchdog));
    for (int s = 0; s < 3; ++s) EXPECT_FALSE(timers.Armed(pagetimer::SlotWatchdog(s)));
    EXPECT_TRUE(WorkersEnded());
    EXPECT_EQ(core->Plan().size(), 0u);
}

TEST_F(PageCore, StopEndsEveryWorkerDropsTheirLateWordsAndStartWorksAgain) {
    fakes.lastWordOnStop = true;
    RunningOnThreePhones();
    for (int s = 0; s < 3; ++s) {
        fakes.Post(s, 10);
        fakes.Post(s, 14);
        fakes.Post(s, 15);
    }
    // Code 15 is the last one posted to a phone, so its text in column 7 shows that codes 10 and
    // 14 have been handled there.
    ASSERT_TRUE(Pump([&] { return view.Device(2, 7) == "执行中" && view.Device(0, 7) == "执行中"; }));

    core->OnStopButton();
    // Waits until the workers have gone, so that their codes 29 are in the queue before the next
    // pass looks at them.
    EXPECT_TRUE(WorkersEnded());
    core->RunPendingEvents();  // the workers' last words
    // Still 0 although three codes 29 arrived, since the stop retired the generations they carry.
    EXPECT_EQ(core->FinishedNum(), 0);
    EXPECT_EQ(core->TestState(), -1);
    EXPECT_EQ(view.Task(0, 2), "已停止");
    // A stop clears what the run showed, columns 5 to 10. The connection in column 4 is a fact
    // about the phone and stays.
    for (int s = 0; s < 3; ++s) {
        for (int c = 5; c <= 10; ++c) EXPECT_EQ(view.Device(s, c), "") << s << "/" << c;
        EXPECT_EQ(view.Device(s, 4), "已连接");
        EXPECT_EQ(core->Devices()[static_cast<std::size_t>(s)].lineType, 2);
        EXPECT_FALSE(timers.Armed(pagetimer::SlotWatchdog(s)));
    }
    EXPECT_FALSE(timers.Armed(pagetimer::kRunWatchdog));
    EXPECT_FALSE(timers.Armed(pagetimer::kNetFetch));

    // Stop again with nothing running does nothing.
    const std::size_t cells = view.history.size();
    // An unchanged history proves that no cell was written, which is stronger than comparing the
    // texts, as a rewrite with the same text would show too.
    core->OnStopButton();
    EXPECT_EQ(view.history.size(), cells);

    StartRun(3);
    EXPECT_EQ(view.Task(0, 2), "排队中");
    core->OnStopButton();
    EXPECT_TRUE(WorkersEnded());
}

TEST_F(PageCore, StartIsRefusedWithItsMessageAndCanBePressedAgain) {
    MakeFake();
    Discover(3);
    Scan(ApkDir(), 2);

    // One refused start: what is in the two boxes, and the message and caption the page must show.
    struct Case {
        const char* rounds;
        const char* folder;  // nullptr: the APK folder
        const char* message;
        const char* caption;
    };
    // The limits are checked at the edge: 10 rounds are the most, so 11 is refused, and an empty
    // box is treated like 0.
    const Case cases[] = {
        {"0", nullptr, "测试次数不能为0或者为空，请重新选择", ""},
        {"", nullptr, "测试次数不能为0或者为空，请重新选择", ""},
        {"11", nullptr, "最大测试次数为10,请重新选择", "测试Tordex"},
        {"2", "", "请选择需要测试的APK文件", "测试Tordex"},
    };
    for (const Case& c : cases) {
        view.rounds = c.rounds;
        view.folder = c.folder ? c.folder : ApkDir().string();
        EXPECT_FALSE(core->OnStartButton()) << c.rounds;
        ASSERT_FALSE(view.messages.empty());
        EXPECT_EQ(view.messages.back().first, c.message) << c.rounds;
        EXPECT_EQ(view.messages.back().second, c.caption) << c.rounds;
        // Back at 0 after each refusal. If the state stayed up, the next press would be answered
        // as a repeated one.
        EXPECT_EQ(core->StartState(), 0);
        // The rounds are stored before they are checked.
        EXPECT_EQ(ReadSetting("testTimes"), c.rounds);
    }
    // Valid values again, since the cases above left an empty folder behind.
    view.rounds = "2";
    view.folder = ApkDir().string();

    // Nothing ticked: the test-start thread refuses, and the page is ready again.
    view.tickAll = false;
    view.ticked.clear();
    // The press itself succeeds here. The ticks are looked at later by the start thread, so the
    // refusal comes as a message and has to be waited for.
    EXPECT_TRUE(core->OnStartButton());
    ASSERT_TRUE(Pump([&] { return core->StartState() == 0 && !core->StartThreadRunning(); }));
    EXPECT_EQ(view.LastMessage(), "请选择需要执行的安装包");
    EXPECT_EQ(core->TestState(), -1);

    // Twice quickly, then during the run.
    view.tickAll = true;
    EXPECT_TRUE(core->OnStartButton());
    // The first press has not finished its work yet, because the page's events are not run between
    // the two calls.
    EXPECT_FALSE(core->OnStartButton());
    EXPECT_EQ(view.LastMessage(), "启动测试中，请不要重复操作");
    ASSERT_TRUE(Pump([&] { return core->TestState() == 0 && fakes.started == 3; }));
    EXPECT_EQ(view.tasks.size(), 2u);
    EXPECT_FALSE(core->OnStartButton());
    EXPECT_EQ(view.LastMessage(), "测试中,请先点击停止按钮");
    // A press refused during the run must not leave the page in the starting state.
    EXPECT_EQ(core->StartState(), 0);
    EXPECT_FALSE(core->OnBnClickedRefreshButton());  // no refresh during a run
    core->OnStopButton();
    EXPECT_TRUE(WorkersEnded());

    // During the update check.
    EXPECT_TRUE(core->OnBnClickedRefreshButton());
    // State 1 lasts for a part of the refresh only, so the test waits for that moment before it
    // presses Start.
    ASSERT_TRUE(Pump([&] { return core->UpdateState() == 1; }));
    EXPECT_FALSE(core->OnStartButton());
    EXPECT_EQ(view.LastMessage(), "检测更新中，请稍候操作！");
    ASSERT_TRUE(Pump([&] { return core->UpdateState() == 0; }));
    EXPECT_EQ(core->StartState(), 0);
}

TEST_F(PageCore, AStartDuringADeviceCheckReplacesItOnlyOnceThePlanStands) {
    MakeFake();
    Discover(3);
    Scan(ApkDir(), 2);
    // Nothing is under way any more: no start, no device check, no refresh and no update check. A
    // flag left over from a replaced check would make the wait fail.
    auto settled = [&] {
        return core->StartState() == 0 && !core->StartThreadRunning() && !core->DeviceCheckRunning() &&
               core->RefreshState() == 0 && core->UpdateState() == 0;
    };

    // Refused for want of a ticked APK: the device check runs to its end.
    ASSERT_TRUE(core->OnBnClickedRefreshButton());
    view.tickAll = false;
    EXPECT_TRUE(core->OnStartButton());
    ASSERT_TRUE(Pump(settled));
    EXPECT_EQ(view.LastMessage(), "请选择需要执行的安装包");
    // The refused start did not cut the check short, so the list is complete.
    EXPECT_EQ(view.devices.size(), 3u);

    // Accepted: the run's discovery takes over and the page is not left refreshing.
    ASSERT_TRUE(core->OnBnClickedRefreshButton());
    view.tickAll = true;
    EXPECT_TRUE(core->OnStartButton());
    // Fake workers on three phones show that the discovery made for the run found the phones by
    // itself.
    ASSERT_TRUE(Pump([&] { return core->TestState() == 0 && fakes.started == 3; }));
    ASSERT_TRUE(Pump(settled));
    core->OnStopButton();
    EXPECT_TRUE(WorkersEnded());
    // A refresh is accepted again only if the replaced check left no state behind.
    EXPECT_TRUE(core->OnBnClickedRefreshButton());
    ASSERT_TRUE(Pump(settled));
}

TEST_F(PageCore, StartUpRunsTheCompanionPhaseAndItsRecordsReachTheWorkers) {
    MakeFake();
    // Emptied so that the 2 expected below has to come from the settings file and not from the
    // view's own default.
    view.rounds = "";
    core->OnPrintLoginSucessMsg();
    // State 1 is the first device fetch, 2 the companion phase and 0 a ready page; the start
    // button has its own message for the first two.
    EXPECT_EQ(core->InitState(), 1);
    EXPECT_FALSE(core->OnStartButton());
    EXPECT_EQ(view.LastMessage(), "设备获取中，请稍候操作！");
    EXPECT_EQ(view.rounds, "2");  // from the settings file
    EXPECT_EQ(view.roundsLimit, 2);
    EXPECT_EQ(view.folder, ApkDir().string());

    ASSERT_TRUE(Pump([&] { return core->InitState() == 0 && core->DeviceCount() == 3; }));
    // The flag has moved to 2, so later device checks do not repeat the companion phase.
    EXPECT_EQ(core->FirstFetchFlag(), 2);
    // The two entries are read by index below, so there must be at least two.
    ASSERT_GE(reporter.reports.size(), 2u);
    EXPECT_EQ(reporter.reports[0].kind, "ravlin-start");
    // The phones are reported busy when the phase begins and idle when it ends.
    EXPECT_EQ(reporter.reports[0].lineTypes, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(reporter.reports[1].kind, "ravlin-end");
    EXPECT_EQ(reporter.reports[1].lineTypes, (std::vector<int>{2, 2, 2}));
    EXPECT_TRUE(timers.Armed(pagetimer::kDeviceCheck));
    EXPECT_TRUE(timers.Armed(pagetimer::kUpdateCheck));
    // Each phone must have the IMEI its own companion worker posted; the last digits are 10 plus
    // the slot.
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(std::string(core->Devices()[static_cast<std::size_t>(s)].imei),
                  "8690000000000" + std::to_string(10 + s));
    // The cache is saved at the phase's end.
    EXPECT_EQ(testsupport::ReadFile(*s_prog / "data" / "tempdata.dat").size() > 0, true);
    ASSERT_TRUE(WorkersEnded());

    ASSERT_TRUE(Pump([&] { return !core->ScanRunning() && core->ApkFiles().size() == 2; }));
    StartRun(3);
    // The text comes from the record the companion worker returned, so this follows it through the
    // page into the next run's worker context, slot by slot.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(fakes.RavlinSeen(s), "installed on slot " + std::to_string(s));
    core->OnStopButton();
    EXPECT_TRUE(WorkersEnded());
}

TEST_F(PageCore, TheCompanionPhaseRefusesTheButtonsAndClosingDuringARunIsQuick) {
    // The companion workers now wait for a stop, which keeps the page in the companion phase while
    // the buttons are tried.
    fakes.companionAnswers = false;
    MakeFake();
    // Flag 1 makes the refresh go on to the companion phase, as the first fetch after a login
    // does.
    core->SetFirstFetchFlag(1);
    ASSERT_TRUE(core->OnBnClickedRefreshButton());
    ASSERT_TRUE(Pump([&] { return core->InitState() == 2; }));
    EXPECT_FALSE(core->OnStartButton());
    EXPECT_EQ(view.LastMessage(), "初始化Ravlin安装中，请稍候操作！");
    EXPECT_FALSE(core->OnBnClickedRefreshButton());
    ASSERT_TRUE(Pump([&] { return fakes.alive == 3; }));
    // Cleared so that what is found afterwards was reported by the close.
    reporter.reports.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the page has to stop and join the waiting workers. They have no other way out, so
    // a close that forgot the stop would hang here.
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(fakes.alive, 0);
    // Each close of a busy page reports its phones idle again, once.
    auto reported = [&] {
        // Turns the reports into pairs, which can be compared as a whole: number, order, kind and
        // line types in one check.
        std::vector<std::pair<std::string, std::vector<int>>> out;
        for (const auto& r : reporter.reports) out.emplace_back(r.kind, r.lineTypes);
        return out;
    };
    const decltype(reported()) idle = {{"run-end", {2, 2, 2}}};
    EXPECT_EQ(reported(), idle);

    // Closing during a run.
    fakes.companionAnswers = true;
    RunningOnThreePhones();
    for (int s = 0; s < 3; ++s) fakes.Post(s, 14);
    // The close must hit a run that is really in progress, so the test waits until each phone
    // shows its round.
    ASSERT_TRUE(Pump([&] { return RoundsStarted(); }));
    reporter.reports.clear();
    const auto t1 = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
    EXPECT_EQ(fakes.alive, 0);
    EXPECT_EQ(ReadSetting("testTimes"), "2");  // saved on close
    EXPECT_EQ(reported(), idle);

    // An idle page's close reports nothing.
    MakeFake();
    Discover(3);
    reporter.reports.clear();
    core.reset();
    EXPECT_TRUE(reporter.reports.empty());
}

// The page's own reporter against the reference service: a close during a run
// stores one report of every phone idle; with a service that never answers,
// the close waits for it a bounded time only (3 s nominal; the answer
// time-out it would otherwise sit out is ten times that).
TEST_F(PageCore, ClosingDuringARunTellsTheServiceThePhonesAreIdleWithoutHangingOnIt) {
    // Needs a logged-in service, because the page's own reporter is tested here in place of the
    // recording one.
    testsupport::ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    SetLoginToken(service.Login(), 1);
    CServiceRequest request(service.HostPort());
    // Takes the line types out of a stored heartBeat request, as strings, which is how they are
    // sent.
    auto lineTypes = [](const testsupport::StoredResult& beat) {
        std::vector<std::string> out;
        for (const auto& d : beat.doc["params"]["data"]) out.push_back(d["lineType"].asString());
        return out;
    };

    for (bool answers : {true, false}) {
        if (!answers) {
            // The second pass makes the service hold back its answer to heartBeat, while other
            // requests are still answered.
            ASSERT_TRUE(service.AddFault({"/Auto/Service", "heartBeat", "", "stall", 500, "", 60000, 0, 0}));
        }
        // Made directly and not with Make(), which would install the recording reporter.
        core = std::make_unique<CAdaptPageCore>(host, view, timers, fakes.Fns());
        core->EnableNetworkServices(&request, false);
        Discover(3);
        Scan(ApkDir(), 2);
        view.tickAll = false;
        view.ticked = {0};
        StartRun(3);
        // Counted just before the close, since the run itself sends heartbeats as well. The close
        // must add exactly one.
        const std::size_t before = service.Results("heartBeat").size();
        const auto t0 = std::chrono::steady_clock::now();
        core.reset();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(fakes.alive, 0);
        if (answers) {
            EXPECT_LT(took, 5s);
            const auto beats = service.Results("heartBeat");
            ASSERT_EQ(beats.size(), before + 1);
            EXPECT_EQ(lineTypes(beats.back()), (std::vector<std::string>{"2", "2", "2"}));
        } else {
            EXPECT_LT(took, 2500ms);
        }
    }
}

// ---------------------------------------------------------------- the APK folder scan

class PageScan : public ::testing::Test, public PageHarness {
  protected:
    static void SetUpTestSuite() { MarkOwnProcesses(); }
    void SetUp() override {
        StageProgram(m_dir.path() / "prog");
        // The stored folder is empty, so the test's own OnChooseFolder names the folder to scan.
        WriteSettings(m_dir.path() / "prog", "");
        MakeFake();
    }
    void TearDown() override {
        // The page is closed before the override is taken back and the temporary folder goes,
        // because a scan may still be using both.
        core.reset();
        plat::OverrideProgramDir("");
    }
    testsupport::TempDir m_dir{"page-scan"};
};

TEST_F(PageScan, TwentyFilesAreListedAndTheTwentyFirstIsRefused) {
    std::vector<std::string> names;
    // The zero in front makes the order by name the same as the order by number, so the file left
    // out is the 21st.
    for (int i = 1; i <= 21; ++i)
        names.push_back("pkg" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".apk");
    WriteApks(m_dir / "many", names);
    core->OnChooseFolder((m_dir / "many").string());
    EXPECT_EQ(view.folder, (m_dir / "many").string());
    EXPECT_EQ(timers.armed[pagetimer::kApkScan], 10000);
    // The scan ends by itself with the first 20 files kept; the 21st sets the result and adds no
    // entry.
    ASSERT_TRUE(Pump([&] { return !core->ScanRunning() && core->ApkFiles().size() == 20; }));
    EXPECT_EQ(core->ScanResult(), apkscan::kTooManyFiles);
    EXPECT_EQ(view.apkTree.size(), 20u);
    EXPECT_EQ(view.apkTree.front(), "pkg01.apk");
    // Index 3 is pkg04.apk, and its package name shows that the data read from a file stays with
    // that file's entry.
    EXPECT_STREQ(core->ApkFiles()[3].app.packageName, "com.velmora.pkg4");
    // The result is turned into a message when the scan timer fires and not when the scan ends.
    // The timer is then done and must not stay armed.
    core->OnTimer(pagetimer::kApkScan);
    EXPECT_FALSE(timers.Armed(pagetimer::kApkScan));
    EXPECT_EQ(view.LastMessage(), "本地测试包最多为20，请减少目录中的apk包数量");
}

TEST_F(PageScan, ANameWithAnAccentedLetterStopsTheScanAndIsNamed) {
    WriteApks(m_dir / "accent", {"alpha.apk", "caf\xC3\xA9.apk", "zeta.apk"});
    core->OnChooseFolder((m_dir / "accent").string());
    // One file is listed: alpha.apk comes before the bad name in the order, and zeta.apk after it
    // is not looked at any more.
    ASSERT_TRUE(Pump([&] { return !core->ScanRunning() && core->ApkFiles().size() == 1; }));
    EXPECT_EQ(core->ScanResult(), apkscan::kNonAsciiName);
    EXPECT_EQ(view.apkTree, (std::vector<std::string>{"alpha.apk"}));
    core->OnTimer(pagetimer::kApkScan);
    EXPECT_EQ(view.LastMessage(), "文件 <<caf\xC3\xA9.apk>> 的名称包含中文字符，请修改！");
}

// Closing the page while the scan's aapt is between fork and exec: the close
// is quick and nothing of the scan is left running.
TEST_F(PageScan, ClosingWhileTheInspectionIsBetweenForkAndExecLeavesNothing) {
    WriteApks(m_dir / "held", {"one.apk"});
    testsupport::StartHold hold;
    // Armed before the folder is chosen, so that the process started by the scan is the one that
    // is held.
    hold.Arm();
    core->OnChooseFolder((m_dir / "held").string());
    const pid_t held = hold.WaitHeld(10s);
    ASSERT_GT(held, 0);
    EXPECT_TRUE(core->ScanRunning());
    const auto t0 = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // A child that ended without being waited for would still have its entry in /proc, so this
    // shows that it was also reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(held)));
    EXPECT_EQ(testsupport::RunningInGroup(held), 0);
    EXPECT_EQ(CountOwn("aapt"), 0);
}

// Does not use the PageScan fixture because the program folder has to be staged with a different
// aapt.
TEST(PageScanHung, AnInspectionThatNeverReturnsIsEndedWithItsAapt) {
    MarkOwnProcesses();
    testsupport::TempDir dir("page-hung");
    // An aapt that waits forever on a pipe nobody writes.
    const fs::path fifo = dir / "never";
    // Opening a named pipe for reading blocks until somebody opens it for writing, so the script
    // below hangs without using the processor.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path fake = dir / "hung-aapt";
    testsupport::WriteFile(fake, "#!/bin/sh\nread x < '" + fifo.string() + "'\n");
    // The script must be executable to be started in place of the tool.
    fs::permissions(fake, fs::perms::owner_all);
    StageProgram(dir / "prog", fake.string());
    WriteSettings(dir / "prog", "");
    WriteApks(dir / "apks", {"stuck.apk", "later.apk"});

    PageHarness page;
    page.MakeFake();
    page.core->OnChooseFolder((dir / "apks").string());
    // Waits until the tool really runs. The script is counted as aapt because the kernel names a
    // script's process after the script file.
    ASSERT_TRUE(page.Pump([&] { return CountOwn("aapt") == 1; }, 10s));
    EXPECT_TRUE(page.core->ScanRunning());
    page.core->OnTimer(pagetimer::kApkScan);
    // The files are scanned in sorted order, so later.apk comes before stuck.apk and is the one
    // the scan hangs on, whatever the names suggest.
    EXPECT_EQ(page.view.LastMessage(), "文件 <<later.apk>> 存在错误，请检查此APK安装包是否完整！");
    // The timer must end the process as well as report it. The scan thread waits for that process,
    // so it can finish only when it is gone.
    EXPECT_TRUE(page.Pump([&] { return !page.core->ScanRunning(); }, 5s));
    EXPECT_EQ(CountOwn("aapt"), 0);
    EXPECT_TRUE(page.view.apkTree.empty());
    page.core.reset();
    plat::OverrideProgramDir("");
}

// ---------------------------------------------------------------- more phones than slots

TEST(PageManyPhones, ThirtySevenPhonesAreRefusedAndThirtySixAccepted) {
    MarkOwnProcesses();
    // Both sides of the limit, the refused number first. Farm, folder and page are made anew for
    // each count.
    for (int count : {37, 36}) {
        std::vector<testsupport::PhoneSpec> phones(static_cast<std::size_t>(count));
        testsupport::PhoneFarm farm(phones);
        ASSERT_TRUE(farm.StartAdbServer());
        ASSERT_TRUE(farm.WaitForDevices(static_cast<std::size_t>(count), 60000));
        StageProgram(farm.Dir() / "prog");
        WriteSettings(farm.Dir() / "prog", "");

        PageHarness page;
        page.MakeFake();
        page.core->SetFirstFetchFlag(2);
        ASSERT_TRUE(page.core->OnBnClickedRefreshButton());
        // Discover() is not used because it waits for a given number of devices, and with 37
        // phones none are taken over. The long limit leaves time to question 36 phones.
        ASSERT_TRUE(page.Pump(
            [&] { return !page.core->DeviceCheckRunning() && page.core->RefreshState() == 0; }, 240s));
        if (count == 37) {
            EXPECT_EQ(page.view.LastMessage(), "连接的设备超过36台，请减少设备数量到36台以内");
            // Too many phones means that none is listed, not that the first 36 are.
            EXPECT_EQ(page.core->DeviceCount(), 0);
            EXPECT_TRUE(page.view.devices.empty());
        } else {
            EXPECT_TRUE(page.view.messages.empty()) << page.view.LastMessage();
            EXPECT_EQ(page.core->DeviceCount(), 36);
            ASSERT_EQ(page.view.devices.size(), 36u);
            // The last slot is 35, and its row carries the number 36.
            EXPECT_EQ(page.view.Device(35, 0), "36");
            EXPECT_EQ(page.view.Device(35, 4), "已连接");
        }
        page.core.reset();
        plat::OverrideProgramDir("");
    }
}

// ---------------------------------------------------------------- slots and connection states

namespace {

// Ports for phones that keep their serials (127.0.0.1:PORT) from one farm to
// the next, in the order adb lists them (by serial).
std::vector<int> PortsInListingOrder(std::size_t n) {
    // A set, because the same free port could be returned twice in a row and the phones need
    // different ones.
    std::set<int> ports;
    while (ports.size() < n) ports.insert(testsupport::FreePort());
    std::vector<int> sorted(ports.begin(), ports.end());
    // Compared as text and not as numbers: 10000 comes before 9999, since '1' is less than '9'.
    std::sort(sorted.begin(), sorted.end(),
              [](int a, int b) { return std::to_string(a) < std::to_string(b); });
    return sorted;
}

std::vector<std::string> SlotSerials(const CAdaptPageCore& core) {
    // The serials in slot order, without the other half of each list entry.
    std::vector<std::string> serials;
    for (const auto& entry : core.SlotList()) serials.push_back(entry.second);
    return serials;
}

// Columns 5 to 10 of a device row: what the run showed for the phone.
std::vector<std::string> Results(const RecordingView& view, int row) {
    const auto& cells = view.devices.at(static_cast<std::size_t>(row));
    // The result starts at the task column, so a cell is found at its column number minus
    // kDeviceTask.
    return {cells.begin() + pagecol::kDeviceTask, cells.end()};
}

}  // namespace

TEST(PageSlots, PhonesKeepTheirSlotsAfterARestartWithANewPhoneAnnouncedFirst) {
    MarkOwnProcesses();
    testsupport::TempDir dir("slots");
    const fs::path prog = dir / "prog";
    const std::vector<int> ports = PortsInListingOrder(3);
    auto phone = [](int port, const std::string& model) {
        return testsupport::PhoneSpec().Port(port).Model(model);
    };
    // a has the lowest serial in adb's order, and it is left out of the first session. If slots
    // simply followed the listing, it would push the other two down later.
    const std::string a = "127.0.0.1:" + std::to_string(ports[0]);
    const std::string b = "127.0.0.1:" + std::to_string(ports[1]);
    const std::string c = "127.0.0.1:" + std::to_string(ports[2]);
    {
        testsupport::PhoneFarm farm({phone(ports[1], "B"), phone(ports[2], "C")});
        ASSERT_TRUE(farm.StartAdbServer());
        ASSERT_TRUE(farm.WaitForDevices(2));
        StageProgram(prog);
        WriteSettings(prog, "");
        // The page lives in this inner block, so it is closed before the farm. The slot order it
        // leaves in the file is what the second session starts from.
        PageHarness page;
        page.MakeFake();
        page.Discover(2);
        EXPECT_EQ(SlotSerials(*page.core), (std::vector<std::string>{b, c}));
    }

    // The next session: the same two and a third, announced in the reverse
    // order; adb lists the new one first.
    testsupport::PhoneFarm farm({phone(ports[2], "C"), phone(ports[1], "B"), phone(ports[0], "A")});
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(3));
    const std::string listing = farm.Adb({"devices"}).out;
    // Makes sure the case is the intended one: adb must name the new phone before b, otherwise
    // keeping the slots would prove nothing.
    ASSERT_LT(listing.find(a), listing.find(b)) << listing;
    PageHarness page;
    page.MakeFake();
    page.Discover(3);
    // The known phones keep slots 0 and 1, and the new one goes to the end.
    const std::vector<std::string> slots{b, c, a};
    const char* models[] = {"B", "C", "A"};
    EXPECT_EQ(SlotSerials(*page.core), slots);
    ASSERT_EQ(TheDeviceList().devices.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(std::string(TheDeviceList().devices[s].deviceId), slots[s]) << s;  // what workers read
        EXPECT_EQ(std::string(page.core->Devices()[s].deviceId), slots[s]) << s;
        EXPECT_EQ(page.view.Device(static_cast<int>(s), 0), std::to_string(s + 1));
        // The model has to move with the serial. A row with the right serial and another phone's
        // details would be caught here.
        EXPECT_EQ(page.view.Device(static_cast<int>(s), 2), models[s]);
    }
    const fs::path file = prog / "data" / "slotorder.dat";
    // One serial per line in slot order, with the new phone appended, so the next session keeps
    // all three places.
    EXPECT_EQ(testsupport::ReadFile(file), b + "\n" + c + "\n" + a + "\n");
    // The file may be read and written by its owner and by nobody else.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    page.core.reset();
    plat::OverrideProgramDir("");
}

// A run on fake workers with real phones behind the slots: pulling one shows
// in its connection column only; after the run the network fetch's and the
// refresh button's rebuilds keep the rows and outcomes of the phones still
// there; the next run starts with empty rows.
TEST(PageSlots, APhonePulledMidRunShowsDisconnectedAndRebuildsKeepTheOthersResults) {
    MarkOwnProcesses();
    testsupport::ServiceFixture service;
    ASSERT_TRUE(service.Started()) << service.Error();
    SetLoginToken(service.Login(), 1);
    CServiceRequest request(service.HostPort());
    testsupport::PhoneFarm farm(std::vector<testsupport::PhoneSpec>(3));
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(3));
    const fs::path prog = farm.Dir() / "prog";
    StageProgram(prog);
    WriteApks(prog / "apks", {"one.apk"});
    WriteSettings(prog, (prog / "apks").string(), service.HostPort());
    auto pull = [&](const std::string& serial) {
        // The farm counts its phones in its own order, which need not be the slot order, so the
        // phone is looked up by its serial.
        const auto& all = farm.Serials();
        const auto at = std::find(all.begin(), all.end(), serial) - all.begin();
        ASSERT_TRUE(farm.Unplug(static_cast<std::size_t>(at)));
        // Waits until adb has no state for the phone any more. Polling earlier could still find it
        // connected.
        ASSERT_TRUE(farm.WaitForState(serial, ""));
    };

    PageHarness page;
    // Short names for the harness's members; core refers to the page object, so it must not be
    // used after the reset at the end.
    RecordingView& view = page.view;
    page.MakeFake();
    page.Discover(3);
    CAdaptPageCore& core = *page.core;
    page.Scan(prog / "apks", 1);
    page.StartRun(3);
    EXPECT_EQ(page.timers.armed[pagetimer::kLinkWatch], pagetimer::kLinkWatchMs);
    for (int s = 0; s < 3; ++s)
        for (int code : {10, 14, 16, 27}) page.fakes.Post(s, code);
    ASSERT_TRUE(page.Pump([&] {
        for (int s = 0; s < 3; ++s)
            if (view.Device(s, 10) != "统计成功") return false;
        return true;
    }));
    auto poll = [&] {
        // Fires the watch by hand. The poll works on another thread and posts its answer, hence
        // the wait and one more pass before the rows are read.
        core.OnTimer(pagetimer::kLinkWatch);
        ASSERT_TRUE(page.Pump([&] { return !core.LinkPollRunning(); }));
        core.RunPendingEvents();  // the answer queued as the poll ended
    };
    poll();
    for (int s = 0; s < 3; ++s) EXPECT_EQ(view.Device(s, 4), "已连接") << s;

    const std::vector<std::string> serials = SlotSerials(core);
    pull(serials[1]);
    // Taken before the poll, so it holds what the run had shown for the phone up to then.
    const std::vector<std::string> lostRow = Results(view, 1);
    poll();
    EXPECT_EQ(view.Device(1, 4), "已断开");
    EXPECT_EQ(view.Device(0, 4), "已连接");
    EXPECT_EQ(view.Device(2, 4), "已连接");
    // Only the column: the run goes on and its counts and rows stay.
    EXPECT_EQ(core.TestState(), 0);
    EXPECT_EQ(core.FinishedNum(), 0);
    // Losing the connection alone does not judge the phone. That is left to its watchdog, which is
    // fired below.
    EXPECT_EQ(Results(view, 1), lostRow);

    // The lost phone's watchdog ends it; the others end the run, and the watch with it.
    core.OnTimer(pagetimer::SlotWatchdog(1));
    // The two phones still connected report the end of the package and of the plan. With the phone
    // the watchdog has ended, three are finished.
    for (int s : {0, 2})
        for (int code : {11, 29, 30}) page.fakes.Post(s, code);
    // The stopped worker gets an end as well, which does no harm: it may have left already, and
    // the step then stays in its queue.
    for (int s = 0; s < 3; ++s) page.fakes.End(s);
    ASSERT_TRUE(page.Pump([&] { return core.TestState() == -1; }));
    ASSERT_TRUE(page.WorkersEnded());
    // With no run in progress the watch takes itself off when it fires.
    core.OnTimer(pagetimer::kLinkWatch);
    EXPECT_FALSE(page.timers.Armed(pagetimer::kLinkWatch));
    EXPECT_EQ(view.Device(1, 4), "已断开");
    // Copies of rows and tooltips, to compare with after the rebuilds. Slot 2 matters most because
    // that phone moves twice.
    const std::vector<std::string> kept0 = Results(view, 0), kept2 = Results(view, 2);
    EXPECT_EQ(kept2[pagecol::kDeviceProgress - pagecol::kDeviceTask], "测试包:1第1次测试");
    EXPECT_NE(kept2.back(), "");
    const std::string tip0 = core.Outcomes().PhoneTooltip(0), tip2 = core.Outcomes().PhoneTooltip(2);
    ASSERT_NE(tip2, "");

    // The network fetch rediscovers: the pulled phone's row goes, the third moves up with its results.
    core.EnableNetworkServices(&request);
    core.OnTimer(pagetimer::kNetFetch);
    // The device count is part of the condition because the fetch ends with a new discovery, which
    // must find two phones.
    ASSERT_TRUE(page.Pump([&] { return !core.NetFetching() && core.DeviceCount() == 2; }, 60s));
    EXPECT_EQ(SlotSerials(core), (std::vector<std::string>{serials[0], serials[2]}));
    EXPECT_EQ(Results(view, 0), kept0);
    // What was row 2 is now row 1 with the same six cells, and the tooltip below shows that the
    // outcome model moved in step with the list.
    EXPECT_EQ(Results(view, 1), kept2);
    EXPECT_EQ(view.Device(1, 4), "已连接");
    EXPECT_EQ(core.Outcomes().PhoneTooltip(0), tip0);
    EXPECT_EQ(core.Outcomes().PhoneTooltip(1), tip2);
    // The slot at the end is empty now, so nothing of the moved phone may stay behind in it.
    EXPECT_FALSE(core.Outcomes().HasPhone(2));

    // Another phone pulled, and 刷新: the last one is slot 0 now, results and all.
    pull(serials[0]);
    page.Discover(1);
    EXPECT_EQ(SlotSerials(core), (std::vector<std::string>{serials[2]}));
    // Moved for the second time, from slot 1 to slot 0, by the button this time, with the texts
    // still those of the run.
    EXPECT_EQ(Results(view, 0), kept2);
    EXPECT_EQ(core.Outcomes().PhoneTooltip(0), tip2);

    // They stay until the next run starts.
    page.StartRun(1);
    // The start of a run is the point where old results are cleared, on phones that were kept as
    // well.
    for (const std::string& cell : Results(view, 0)) EXPECT_EQ(cell, "");
    core.OnStopButton();
    EXPECT_TRUE(page.WorkersEnded());
    page.core.reset();
    plat::OverrideProgramDir("");
}

// ---------------------------------------------------------------- real workers and the reference service

namespace {

// Children of this test program left as zombies.
int ZombieChildren() {
    // Looks through /proc for processes in state Z whose parent is this program.
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = testsupport::ReadFile(entry.path() / "stat");
        // The process name stands in brackets and may itself contain spaces and brackets, so the
        // fields are read after the last closing one.
        const auto close = stat.rfind(')');
        // Entries in /proc that are not processes have no such text and are skipped.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // State and parent are the two fields right after the name. Both must be read, otherwise
        // the entry does not count.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
            ppid == getpid())
            ++zombies;
    }
    return zombies;
}

// Tests of the whole path: the default workers run the staged tools on three simulated phones and
// send results to the service. The farm, the folder and the login are shared by the suite, the
// page is not.
class PageRealRun : public ::testing::Test, public PageHarness {
  protected:
    static void SetUpTestSuite() {
        MarkOwnProcesses();
        std::vector<testsupport::PhoneSpec> phones(3);
        // The last digit of the IMEI is the phone's number in the farm, which lets a test tell
        // whether an IMEI went to the right serial.
        for (int s = 0; s < 3; ++s)
            phones[static_cast<std::size_t>(s)].Imei("86123456789012" + std::to_string(s)).InstallMs(200);
        s_farm = new testsupport::PhoneFarm(phones);
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        s_prog = new fs::path(s_farm->Dir() / "velmora prog");
        StageProgram(*s_prog);
        // The real companion phase installs this package, so it has to be in the program folder.
        // The fake workers do without it.
        ASSERT_TRUE(testsupport::WriteRavlinApk(s_prog->string()));
        WriteApks(*s_prog / "apks", {"first game.apk", "second.apk"});
        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
        ::m_httpReq.SetServiceHost(s_service->HostPort());
        SetLoginUser(s_service->User(), s_service->Password());
        // A login must succeed before any page is made, because the workers send their results
        // through this shared request object.
        ASSERT_EQ(::m_httpReq.LoginRequest(), 0);
    }
    static void TearDownTestSuite() {
        delete s_service;
        s_service = nullptr;
        delete s_farm;
        s_farm = nullptr;
        plat::OverrideProgramDir("");
        delete s_prog;
        s_prog = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_farm->StartAdbServer());
        ASSERT_TRUE(s_farm->WaitForDevices(3));
        plat::OverrideProgramDir(s_prog->string());
        // Written for each test with the service's address, since a page may store settings when
        // it closes.
        WriteSettings(*s_prog, (*s_prog / "apks").string(), s_service->HostPort());
        fs::remove(*s_prog / "data" / "tempdata.dat");
        fs::remove(*s_prog / "data" / "slotorder.dat");
        ClearIMEIBuffer();
        // The recording reporter is still used for the phones' states; only the slot workers are
        // the real ones here.
        Make(DefaultSlotWorkers());
    }
    void TearDown() override { core.reset(); }

    static testsupport::PhoneFarm* s_farm;
    static fs::path* s_prog;
    static testsupport::ServiceFixture* s_service;
};

testsupport::PhoneFarm* PageRealRun::s_farm = nullptr;
fs::path* PageRealRun::s_prog = nullptr;
testsupport::ServiceFixture* PageRealRun::s_service = nullptr;

}  // namespace

TEST_F(PageRealRun, StopDuringARunLeavesNoWorkerToolOrZombie) {
    Discover(3);
    Scan(*s_prog / "apks", 2);
    ASSERT_TRUE(core->OnStartButton());
    ASSERT_TRUE(Pump([&] { return core->TestState() == 0; }, 60s)) << view.LastMessage();
    // Waits until each phone shows something for the install or the start, so the stop hits
    // workers that have tools running.
    ASSERT_TRUE(Pump(
        [&] {
            for (int s = 0; s < 3; ++s)
                if (view.Device(s, 7).empty() && view.Device(s, 8).empty()) return false;
            return true;
        },
        120s));

    core->OnStopButton();
    // The threads must be gone within five seconds, although a tool they wait for could run much
    // longer.
    EXPECT_TRUE(Pump([&] { return core->AliveSlotThreads() == 0; }, 5s));
    core->RunPendingEvents();
    for (int s = 0; s < 3; ++s) {
        // Each slot uses adb copies under its own names, so a copy left behind can be traced to
        // its slot. An adb server that one of them started is not counted.
        EXPECT_EQ(CountCopies(AdbCommand::SlotAdbName(s)), 0) << s;
        EXPECT_EQ(CountCopies(AdbCommand::MonkeyAdbName(s)), 0) << s;
        for (int c = 5; c <= 10; ++c) EXPECT_EQ(view.Device(s, c), "") << s << "/" << c;
    }
    // The scripts end and are reaped shortly after the threads, so this gets a little time of its
    // own.
    EXPECT_TRUE(Pump([&] { return CountOwn("sh") == 0 && ZombieChildren() == 0; }, 3s))
        << CountOwn("sh") << " scripts, " << ZombieChildren() << " zombies";
    EXPECT_EQ(view.Task(0, 2), "已停止");
    EXPECT_EQ(view.Task(1, 2), "已停止");
    EXPECT_EQ(core->FinishedNum(), 0);

    // Start works again, and closing during that run is quick.
    ASSERT_TRUE(core->OnStartButton());
    // Closes as soon as the three threads exist, which is early in the run, without waiting for
    // any progress on the phones.
    ASSERT_TRUE(Pump([&] { return core->TestState() == 0 && core->AliveSlotThreads() == 3; }, 60s));
    const auto t0 = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Checked without waiting: when the page is destroyed, its children must have been reaped
    // already.
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(PageRealRun, AfterLoginTheCompanionPhaseThenThreePhonesTwoPackagesTwoRoundsStoreEveryResult) {
    // Start-up: re-send, device check, companion phase on every phone, folder scan.
    core->OnPrintLoginSucessMsg();
    ASSERT_TRUE(Pump([&] { return core->InitState() == 0 && core->DeviceCount() == 3; }, 120s))
        << core->InitState() << " " << core->DeviceCount();
    ASSERT_TRUE(Pump([&] { return !core->ScanRunning() && core->ApkFiles().size() == 2; }));
    // The slots have to be free before the run, as the companion threads use the same thread
    // table.
    ASSERT_TRUE(Pump([&] { return core->AliveSlotThreads() == 0; }, 30s));
    for (int s = 0; s < 3; ++s) {
        // Slots follow adb's listing; each phone's IMEI follows its serial.
        const DEVICE_STRUCT& d = core->Devices()[static_cast<std::size_t>(s)];
        const auto& serials = s_farm->Serials();
        const auto phone =
            std::find(serials.begin(), serials.end(), std::string(d.deviceId)) - serials.begin();
        // The phone's number comes from its serial and not from the slot, because adb's listing
        // order can differ from the farm's.
        EXPECT_EQ(std::string(d.imei), "86123456789012" + std::to_string(phone));
        // The install record is kept per slot and goes to the workers of the run.
        EXPECT_EQ(core->RavlinSaved(s).installOK, 1) << s;
        EXPECT_EQ(core->Devices()[static_cast<std::size_t>(s)].lineType, 2);
    }
    EXPECT_NE(
        testsupport::ReadFile(*s_prog / "data" / "tempdata.dat").find(s_farm->Serial(0) + ",861234567890120"),
        std::string::npos);

    ASSERT_TRUE(core->OnStartButton());
    ASSERT_TRUE(Pump([&] { return core->TestState() == 0; }, 60s)) << view.LastMessage();
    ASSERT_EQ(view.devices.size(), 3u);  // the run's own discovery found every phone
    // Three phones work through two packages with two rounds each on real workers, hence the
    // generous limit.
    ASSERT_TRUE(Pump([&] { return core->TestState() == -1; }, 600s));
    EXPECT_TRUE(Pump([&] { return core->AliveSlotThreads() == 0; }, 30s));

    for (int row = 0; row < 2; ++row) EXPECT_EQ(view.Task(row, 2), "执行完毕") << row;
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(view.Device(s, 10), "测试成功") << s << "\n" << core->Outcomes().PhoneTooltip(s);
        // Both statistics texts have been replaced by the final verdict, so they are looked up in
        // the history.
        EXPECT_TRUE(view.DeviceHadText(s, 10, "统计成功")) << s;
        EXPECT_TRUE(view.DeviceHadText(s, 10, "统计完毕")) << s;
        // The last round of the last package was reached on this phone: package 2, second test.
        EXPECT_TRUE(view.DeviceHadText(s, 6, "测试包:2第2次测试")) << s;
        EXPECT_EQ(core->Devices()[static_cast<std::size_t>(s)].lineType, 2);
    }
    EXPECT_EQ(core->FinishedNum(), 0);

    // One result record per phone and package, each with its own GUID.
    const std::string dump = s_service->Dump();
    std::size_t records = 0;
    // Counts how often the key occurs in the service's dump, moving on by one character after each
    // hit. Three phones with two packages give 6 records; rounds do not get their own, or there
    // would be 12.
    for (std::size_t at = dump.find("\"app_params\""); at != std::string::npos;
         at = dump.find("\"app_params\"", at + 1))
        ++records;
    EXPECT_EQ(records, 6u) << dump.substr(0, 2000);
}
