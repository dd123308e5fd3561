#pragma once
// CAdaptPageCore: the adaptation page's logic without a window. It owns the run
// state, the 36 slot thread records, the local test plan, the page's bridge
// object and the page's own threads (re-send, device check, test start, APK
// scan, connection poll). Threads only post events; PostPageEvent queues them
// and asks the host to call RunPendingEvents on the owner's thread, where every
// state change and every view call happens. Timers come in through OnTimer.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adaptation/apk_scan.h"
#include "adaptation/device_roster.h"
#include "adaptation/net_tasks.h"
#include "adaptation/outcome_model.h"
#include "adaptation/page_messages.h"
#include "adaptation/page_timers.h"
#include "adaptation/page_view.h"
#include "adaptation/run_plan.h"
#include "adaptation/thread_table.h"
#include "bridge/adb_command.h"
#include "bridge/records.h"

class CNetTaskManager;
class CUpdateChecker;
class CDeviceStateReporter;
class CServiceRequest;

// Asks the owner's thread to run the queued events soon; called from any
// thread, also while the logic is being destroyed (its threads end then), so a
// host's queued call must not outlive the logic object.
class IPageHost {
  public:
    virtual ~IPageHost() = default;
    virtual void WakeOwner() = 0;
};

// The device-state reports to the service, sent on the owner's thread. Each gets
// the copy of the device list to report, with the state codes to send.
class IDeviceStateReporter {
  public:
    virtual ~IDeviceStateReporter() = default;
    virtual void ReportRavlinInstallStart(const std::vector<DEVICE_STRUCT>& devices) = 0;
    virtual void ReportRavlinInstallEnd(const std::vector<DEVICE_STRUCT>& devices) = 0;
    virtual void ReportCurrentStates(const std::vector<DEVICE_STRUCT>& devices) = 0;
    virtual void ReportRunEnd(const std::vector<DEVICE_STRUCT>& devices) = 0;
};

// What runs on a slot thread. The defaults construct a CMainTestPhone; tests
// replace them with scripted workers that post events.
struct SlotWorkerFns {
    // A test worker (mode 1 local run, 0 network run).
    std::function<void(WorkerContext ctx, int slot, int mode)> test;
    // The companion-install phase of a slot; its install record.
    std::function<RavlinInstallRecord(WorkerContext ctx, int slot)> companion;
};
SlotWorkerFns DefaultSlotWorkers();

class CAdaptPageCore : public IPageEventSink {
  public:
    static constexpr int kMaxSlots = 36;
    static constexpr int kMaxLocalApks = 128;
    inline static const std::string kCaption = "测试Tordex";

    // host, view and timers outlive the object (its destructor still saves the
    // settings through the view). Every member runs on the owner's thread
    // unless its comment says otherwise.
    CAdaptPageCore(IPageHost& host, IAdaptPageView& view, IPageTimers& timers,
                   SlotWorkerFns workers = DefaultSlotWorkers());
    // Saves the settings, stops every thread and joins it, ends the bridge tools.
    ~CAdaptPageCore() override;
    CAdaptPageCore(const CAdaptPageCore&) = delete;
    CAdaptPageCore& operator=(const CAdaptPageCore&) = delete;

    void SetStateReporter(IDeviceStateReporter* reporter) { m_reporter = reporter; }
    // The network tasks, the update check and the device-state reports against
    // the service (the program-wide request object unless given); until then
    // their timers and messages only keep the page's states. The state reports
    // go to the page's own reporter unless one was set. Without tasks the
    // service only sees the update check and the state reports (a host that runs
    // its own packages and nothing the service assigns).
    void EnableNetworkServices(const CServiceRequest* request = nullptr, bool withTasks = true);
    // Phones for which keep is false are left out of every discovery, as if not
    // attached (a host that runs on chosen phones only). Set before the start-up.
    void SetDeviceFilter(std::function<bool(const DEVICE_STRUCT&)> keep) { m_deviceFilter = std::move(keep); }

    // ---- Owner's thread entry points ----
    // Runs the queued events and results; the number run. With a budget, a
    // pass ends once budgetMs (real time) have passed and asks the host for
    // another, so a burst of events cannot hold a window's paints back.
    int RunPendingEvents(std::int64_t budgetMs = 0);
    void OnTimer(int id);
    // IPageEventSink: any thread.
    void PostPageEvent(PageEvent event) override;

    // ---- Page actions ----
    void OnPrintLoginSucessMsg();
    void InitSetting();
    void SaveSetting();
    // Start (command 1000): true when the test-start thread was started.
    bool OnStartButton();
    // Stop (command 1001).
    void OnStopButton();
    // Refresh (command 1025): true when a device check was started.
    bool OnBnClickedRefreshButton();
    // Choose (command 1011) with the folder the user picked.
    void OnChooseFolder(const std::string& folder);
    // The APK folder scan of the folder box's folder (timer 4 watches it).
    void GetApkProcess();

    void StartRavlinInstall();
    void EndRavlinInstall();
    void FinishTestRun(int timedOut);
    void StopLostDevices(int slot);
    void ResetRunState();

    // ---- State, for the window, the terminal view and tests ----
    int TestState() const { return m_testState; }
    int ThreadState() const { return m_threadState; }
    int FinishedNum() const { return m_finishedNum; }
    int NetState() const { return m_netState; }
    int StartState() const { return m_startState; }
    int InitState() const { return m_initState; }
    int UpdateState() const { return m_updateState; }
    int RefreshState() const { return m_refreshState; }
    int WatchNum() const { return m_watchNum; }
    int FirstFetchFlag() const { return m_firstFetch; }
    int CountApk(int row) const { return row >= 0 && row < kMaxLocalApks ? countApkNumber[row] : 0; }
    int DeviceCount() const { return static_cast<int>(m_devices.size()); }
    const std::vector<DEVICE_STRUCT>& Devices() const { return m_devices; }
    const std::vector<std::pair<int, std::string>>& SlotList() const { return m_vecSlot; }
    // Which phone has which slot, and their connection states.
    const CDeviceRoster& Roster() const { return m_roster; }
    // A poll of adb's list for the connection states is going.
    bool LinkPollRunning() const;
    const std::vector<TASK_STRUCT>& ApkFiles() const { return m_vecTask; }
    const LocalTestPlan& Plan() const { return *m_plan; }
    const RavlinInstallRecord& RavlinSaved(int slot) const {
        return m_ravlinSaved.at(static_cast<std::size_t>(slot));
    }
    int ScanResult() const { return m_scanResult.load(); }
    bool ScanRunning() const;
    bool StartThreadRunning() const;
    bool DeviceCheckRunning() const;
    // Slot threads (workers and companion threads) that have not returned yet.
    int AliveSlotThreads() const { return m_threads.Alive(); }
    bool HasSlotThread(int slot) const { return m_threads.Has(slot); }
    // What happened on every phone in the last run (kept until the next starts).
    const COutcomeModel& Outcomes() const { return m_outcomes; }
    COutcomeModel& Outcomes() { return m_outcomes; }
    // The lists as the page shows them.
    const std::vector<std::array<std::string, pagecol::kTaskColumns>>& TaskRows() const { return m_taskRows; }
    const std::vector<std::array<std::string, pagecol::kDeviceColumns>>& DeviceRows() const {
        return m_deviceRows;
    }

    // ---- Network tasks, update check, state reports (hooks) ----
    // A device discovery: 0, -1 (discovery failed or more phones than slots) or
    // -2 (no phone), with the phones found.
    struct Discovery {
        int result = -1;
        bool tooMany = false;
        std::vector<DEVICE_STRUCT> devices;
    };
    // On one of the page's threads, never the owner's: discovers the phones (one
    // discovery at a time) and hands the device list, the slot list and the
    // too-many message to the owner's thread, where they are in place before
    // anything the calling thread posts afterwards.
    Discovery CheckAddDevicesList(std::stop_token stop);
    // The first-fetch flag: 0 before the page was laid out, 1 after (the start
    // value: the logic has no layout of its own), 2 once the first fetch started.
    void SetFirstFetchFlag(int flag) { m_firstFetch = flag; }
    // The queue of downloaded network tasks the workers read (empty: none).
    void SetNetQueue(NetTaskQueue queue);
    std::size_t NetTaskCount() const { return m_netQueue->size(); }
    // What the last network fetch did (nothing before the first).
    NetFetchSummary LastNetFetch() const;
    // The queue the workers read (replaced, never changed, while no worker runs).
    const NetTaskQueue& NetQueue() const { return *m_netQueue; }
    // A fetch of network tasks is going (false without the network services).
    bool NetFetching() const;

  private:
    struct OwnerItem {
        PageEvent event;
        std::function<void()> task;  // set: a result handed back by one of the page's threads
    };

    void PostTask(std::function<void()> task);
    void HandleEvent(PageEvent& event);
    int OnRecvThreadMsg(int code, const ThreadMsg& msg);
    void OnRavlinStateMsg(int code, const ThreadMsg& msg);
    void OnRecvUpdataDeviceIdMsg(int code, const DeviceIdMsg& msg);
    void OnDeviceCheckDone();
    void OnTaskThreadMsg(int code);
    void OnStartFailed(int code);

    // Timers.
    void CheckApkThread();
    void OnUpdateTimer();
    void OnNetFetchTimer();
    void OnNetStartTimer();
    void OnFetchWatchdog();
    void OnDeviceCheckTimer();
    void OnStateReportTimer();
    // Network tasks and update check (filled in with their modules).
    void StartUpdateCheck();
    void StartTask();
    // The fetched queue becomes the one the workers read and the page shows
    // (only while no worker runs).
    void TakeNetQueue();

    // Threads.
    void BeginThread(int slot, int mode);
    void BeginThread2(int slot, int mode);
    int StopThread(int slot);
    WorkerContext MakeContext(int slot, std::stop_token stop, std::uint64_t generation) const;
    void StartDeviceCheck();
    // Runs a discovery on the calling thread (never the owner's), one at a time.
    Discovery Discover(std::stop_token stop);
    // The owner's half of CheckAddDevicesList: messages, device list, slot list.
    int ApplyDiscovery(const Discovery& found);
    // Slot threads are about to start: the last run's results leave the rows
    // and the connection states are watched while they run.
    void OnSlotThreadsStarting();
    // Timer 108: polls adb's list on a thread of the page while a run or the
    // companion phase goes; ends itself otherwise.
    void OnLinkWatchTimer();
    void ApplyLinks(const DeviceListing& listing);
    // The test-start thread: mode 0 a local run, 1 a network run.
    void TestStartThread(std::stop_token stop, int mode, std::vector<TASK_STRUCT> ticked,
                         std::vector<std::shared_ptr<std::atomic<bool>>> earlier, bool netRun,
                         std::stop_source checkStop = std::stop_source(std::nostopstate));
    // On the test-start thread: the ticked APKs become the local test plan; -1 when none is ticked.
    int SetTaskState(const std::vector<TASK_STRUCT>& ticked);
    // On the test-start thread: the network run's start (with the network tasks' module).
    // localTasks and queued: the plan and queue sizes when the start was taken.
    int StartNetTaskList(std::stop_token stop, std::size_t localTasks = 0, std::size_t queued = 0);
    int StartLocalTaskList();
    void RestartSlotThreads(const std::function<void(int)>& begin);
    void StartSlotWorkers(int mode);
    void BeginOutcomes();
    void ClearCountsForStart();
    // The device list's result cell of a slot at its end: its verdict over every package and round.
    void WriteVerdict(int slot);
    void SetTaskRows(const LocalTestPlan& plan);
    void KillSlotWatchdogs();
    void RefuseStart(const std::string& text, const char* log, const std::string& caption);

    // View with the page's own copy of both lists.
    void SetTaskCell(int row, int column, const std::string& text);
    void SetDeviceCell(int row, int column, const std::string& text);
    void ClearDeviceCells(int row, int from, int to);
    void SetLineType(int slot, int lineType);
    void SetAllLineTypes(int lineType);
    void Message(const std::string& text, const std::string& caption = kCaption);

    IPageHost& m_host;
    IAdaptPageView& m_view;
    IPageTimers& m_timers;
    SlotWorkerFns m_workers;
    IDeviceStateReporter* m_reporter = nullptr;
    std::function<bool(const DEVICE_STRUCT&)> m_deviceFilter;

    std::mutex m_queueLock;
    std::deque<OwnerItem> m_queue;

    // Run state.
    int m_testState = -1;
    int m_threadState = -1;
    int m_finishedNum = 0;
    int m_netState = -1;
    int m_startState = 0;
    int m_initState = 0;
    int m_updateState = 0;
    int m_refreshState = 0;
    int m_watchNum = 0;
    int m_firstFetch = 1;
    int m_deviceIdAnswers = 0;
    std::array<int, kMaxLocalApks> countApkNumber{};
    std::array<int, kMaxSlots> m_netCountApk{};

    COutcomeModel m_outcomes;
    std::vector<DEVICE_STRUCT> m_devices;  // the page's copy of the device list
    std::vector<std::pair<int, std::string>> m_vecSlot;
    std::vector<std::array<std::string, pagecol::kTaskColumns>> m_taskRows;
    std::vector<std::array<std::string, pagecol::kDeviceColumns>> m_deviceRows;

    // Plans: replaced, never changed while workers may read them.
    std::shared_ptr<const LocalTestPlan> m_plan;
    std::shared_ptr<const NetTaskQueue> m_netQueue;
    std::array<RavlinInstallRecord, kMaxSlots> m_ravlinSaved{};

    // APK scan.
    std::vector<TASK_STRUCT> m_vecTask;
    std::string m_apkPath;
    mutable std::mutex m_curApkLock;
    std::string m_curApkFile;
    std::atomic<int> m_scanResult{-1};
    std::uint64_t m_scanGeneration = 0;
    std::shared_ptr<std::atomic<bool>> m_scanDone;

    CDeviceRoster m_roster;
    std::stop_source m_linkStop;  // the page's bridge object's stop: the page closes
    AdbCommand m_pAdb;            // the page's bridge object: discovery, tool ends, connection polls
    std::mutex m_discoveryLock;
    CThreadTable m_threads;
    std::shared_ptr<std::atomic<bool>> m_startDone;
    std::shared_ptr<std::atomic<bool>> m_checkDone;
    std::shared_ptr<std::atomic<bool>> m_linkDone;
    std::jthread m_resendThread;
    std::jthread m_checkThread;
    std::jthread m_startThread;
    std::jthread m_scanThread;
    std::jthread m_linkThread;

    // Ended first: their threads call back into the page.
    std::unique_ptr<CDeviceStateReporter> m_states;
    std::unique_ptr<CUpdateChecker> m_updates;
    std::unique_ptr<CNetTaskManager> m_net;
};
