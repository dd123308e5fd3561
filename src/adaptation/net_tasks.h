#pragma once
// Network tasks of the adaptation page: the fetch thread (assign_task, then the
// downloads and inspections into apktemp), the queue it builds, and the
// decisions of the handlers of message 1137 and timers 101, 102 and 103.
//
// All members but the fetch thread's own work run on the page's owner thread.
// A fetched queue waits aside until the page takes it while no worker runs, so
// the queue and the APKs the workers read never change under them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/page_messages.h"
#include "adaptation/page_timers.h"
#include "adaptation/run_plan.h"
#include "bridge/records.h"
#include "service/net_task.h"
#include "service/service_request.h"

namespace nettimer {
inline constexpr std::int64_t kFetchMs = 1800000;         // timer 101
inline constexpr std::int64_t kStartMs = 60000;           // timer 102 after a fetch
inline constexpr std::int64_t kStartBusyMs = 30000;       // timer 102 while a start is going
inline constexpr std::int64_t kStartFailedMs = 180000;    // timer 102 after a failed start
inline constexpr std::int64_t kFetchWatchdogMs = 600000;  // timer 103
}  // namespace nettimer

// The device information of the attached phones, refreshed on the calling
// thread (CheckAddDevicesList): 0 with the devices, else a failure.
using RefreshDevicesFn = std::function<int(std::stop_token, std::vector<DEVICE_STRUCT>&)>;
// A discovery through the page's bridge object's own lock (for use without a page).
int RefreshDevicesDirect(std::stop_token stop, std::vector<DEVICE_STRUCT>& devices);

// Sends assign_task for the phones (refreshResult 0) and fills the table.
// 0 with at least one task, -1 otherwise.
int MatchNetTasks(int refreshResult, const std::vector<DEVICE_STRUCT>& devices,
                  const CServiceRequest& request, const std::string& token, std::vector<NetTask>& table,
                  std::vector<DroppedTask>* dropped = nullptr);

// Downloads every fetched task's APK into programDir/apktemp under a temporary
// name, checks it against the stated SHA-1 (any case), inspects it and renames
// it to its local name; a task that fails any step is dropped and its file
// deleted. Fills queue (emptied first). 0, or -1 when there was no task.
int DownloadNetTasks(const std::vector<NetTask>& table, const std::string& programDir, NetTaskQueue& queue,
                     std::stop_token stop = {}, std::vector<DroppedTask>* dropped = nullptr);

// What the last fetch did: tasks the service assigned to these phones, and
// those that were not queued with their reasons.
struct NetFetchSummary {
    std::size_t assigned = 0;
    std::vector<DroppedTask> dropped;
};

// Deletes every APK (and partial download) in programDir/apktemp whose name is
// not in keep. 0, or -1 when none was found.
int ClearNetTaskFiles(const std::string& programDir, const std::vector<std::string>& keep = {});

class CNetTaskManager {
  public:
    struct Deps {
        RefreshDevicesFn refreshDevices = RefreshDevicesDirect;
        const CServiceRequest* request = &m_httpReq;
        // The login token; default: the program's login data.
        std::function<std::string()> token;
        std::string programDir;  // default: the program folder
    };

    CNetTaskManager(IPageEventSink& sink, IPageTimers& timers, Deps deps);
    CNetTaskManager(IPageEventSink& sink, IPageTimers& timers) : CNetTaskManager(sink, timers, Deps{}) {}
    // Stops the fetch thread (and any abandoned one) and waits for it.
    ~CNetTaskManager();
    CNetTaskManager(const CNetTaskManager&) = delete;
    CNetTaskManager& operator=(const CNetTaskManager&) = delete;

    // Timer 101 and the first fetch after the companion phase: arms the
    // watchdog (103) and starts the fetch thread, which posts 1137 when done.
    void StartTask();
    bool Fetching() const { return m_fetching; }
    // The last fetch that reported (message 1137).
    NetFetchSummary LastFetchSummary() const;

    // Message 1137. Kills 103; 101 (tasks): arms 102 for 60 s when no run is
    // going (testState -1); 102 (none): arms 101 for 30 minutes. A message of a
    // fetch the watchdog abandoned is dropped. True when it was taken.
    bool OnTaskThreadMsg(int code, int testState);

    // A fetched queue waiting for the page.
    bool HasFetchedQueue() const { return m_fetched.has_value(); }
    // The fetched queue, taken by the page while no worker runs; it becomes
    // the queue in use (whose APKs a later clean-up keeps while a run holds them).
    std::optional<NetTaskQueue> TakeFetchedQueue();

    // Timer 102 (killed by the caller's handler first).
    enum class StartDecision {
        kBusy,      // a start is being carried out: 102 was re-armed for 30 s
        kRunGoing,  // a run is going: nothing more
        kStart,     // take the rounds box, SaveSetting, m_netState 1, test-start thread mode 1
    };
    StartDecision AutoStartNetTasks(bool startStateSet, bool startThreadRunning, int testState);

    // The network start on the test-start thread (StartNetTaskList): 0 to start
    // the workers; -1 when the devices could not be read or there is nothing to
    // run (the caller sets m_netState -1 and posts 1142 with 1).
    static int NetStartCheck(int refreshResult, std::size_t localTasks, std::size_t queuedTasks);

    // Message 1142 with wParam 1: re-arms 102 for 180 s.
    void OnAutoStartFailed();

    // Timer 103: ends the inspections, abandons the fetch (its thread is asked
    // to stop and its message dropped), deletes the downloaded APKs (those of
    // the queue in use are kept while runGoing) and arms 101 for 30 minutes.
    void EndNetTaskThread(bool runGoing);
    // Empties the waiting queue and deletes the downloaded APKs but keep's.
    int ClearNetTaskData(const std::vector<std::string>& keep = {});

  private:
    void FetchThread(std::stop_token stop);
    // Joins the abandoned fetches that have ended (all of them with wait).
    void ReapAbandoned(bool wait);

    struct Fetch {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    IPageEventSink& m_sink;
    IPageTimers& m_timers;
    Deps m_deps;

    bool m_fetching = false;  // from StartTask until 1137 or the watchdog
    std::optional<NetTaskQueue> m_fetched;
    std::vector<std::string> m_inUse;  // local names of the queue the page took

    mutable std::mutex m_lock;  // between the fetch thread's end and the watchdog
    std::optional<NetTaskQueue> m_result;
    NetFetchSummary m_summary;
    Fetch m_thread;
    std::vector<Fetch> m_abandoned;
};
