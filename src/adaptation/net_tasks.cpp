/*
 * Fetches network tasks for the attached phones and keeps the resulting queue apart from a running
 * test until the owner takes it. A fetch thread refreshes the devices, asks the service for tasks,
 * downloads and checks their APKs, stores the queue in m_result and posts 101 or 102. The owner's
 * handler moves that queue to m_fetched, from where TakeFetchedQueue hands it out and notes its
 * file names in m_inUse. The lock m_lock covers what passes between the two threads, while
 * m_fetching tells the handler whether a message still counts. A watchdog can give up a fetch at
 * any point; its thread is set aside and joined later.
 */
#include "adaptation/net_tasks.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/program_dir.h"
#include "service/download.h"

namespace {

namespace fs = std::filesystem;

// ClearNetTaskFiles compares exactly 5 characters against this suffix, so a suffix of another
// length needs a change there too.
constexpr const char* kPartSuffix = ".part";

// The cast to unsigned char matters because std::tolower is undefined for negative char values
// other than EOF.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ApkTempDir(const std::string& programDir) {
    return programDir + "/apktemp";
}

// A function-local static is initialised once, on first use, even when several threads arrive
// together.
std::mutex& DirectDiscoveryLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// The lock is held until the shared device list has been copied, so another direct discovery
// cannot alter it midway. Returns -1 when discovery fails, leaving devices untouched, and -2 when
// it succeeds but finds no phone.
int RefreshDevicesDirect(std::stop_token stop, std::vector<DEVICE_STRUCT>& devices) {
    std::lock_guard<std::mutex> lock(DirectDiscoveryLock());
    AdbCommand adb;
    adb.SetStopToken(stop);
    if (adb.GetDeviceList() != 0) return -1;
    devices = TheDeviceList().devices;
    return devices.empty() ? -2 : 0;
}

// The table is cleared before anything can fail, so a caller never sees tasks of an earlier fetch.
// A failed refresh, an empty device list, a refused request and a reply without usable tasks all
// give -1.
int MatchNetTasks(int refreshResult, const std::vector<DEVICE_STRUCT>& devices,
                  const CServiceRequest& request, const std::string& token, std::vector<NetTask>& table,
                  std::vector<DroppedTask>* dropped) {
    DebugLog("-----按机型匹配网络任务------start");
    table.clear();
    if (refreshResult != 0 || devices.empty()) {
        DebugLog("按机型匹配网络任务----获取设备信息失败------或者是没有设备");
        return -1;
    }
    std::vector<AssignDevice> offered;
    for (const DEVICE_STRUCT& d : devices) offered.push_back({d.imei, d.brandName, d.deviceName});
    std::string reply;
    if (request.CompareDeviceTaskListRequest(AssignTaskBody(token, offered), reply) != 0) {
        DebugLog("CompareDeviceTaskListRequest-----没有获取到任务");
        return -1;
    }
    // This can run on the fetch thread, so localtime_r fills a local struct instead of the shared
    // buffer of localtime.
    const std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    WalkAssignReply(reply, now, table, dropped);
    DebugLog("-----获取数据失败 ----完毕");
    // A successful request is not enough: the reply may have left the table empty, with the
    // reasons in dropped.
    if (table.empty()) {
        DebugLog("-没有网络任务----网络任务数 为0000000");
        return -1;
    }
    DebugLog("-有网络任务----网络任务数：%d", static_cast<int>(table.size()));
    return 0;
}

// Each task goes through download, digest check, inspection and rename, and a failure in one step
// drops only that task. The result is 0 whenever the table had entries, even if a stop or failures
// left the queue empty, so callers must look at the queue itself.
int DownloadNetTasks(const std::vector<NetTask>& table, const std::string& programDir, NetTaskQueue& queue,
                     std::stop_token stop, std::vector<DroppedTask>* dropped) {
    auto drop = [dropped](const NetTask& task, const char* reason) {
        if (dropped != nullptr) dropped->push_back({task.task_id, task.product_title, reason});
    };
    DebugLog("下载网络任务的  apk");
    queue.clear();
    if (table.empty()) {
        DebugLog("下载数为0，直接返回");
        return -1;
    }
    DebugLog("复制  网络任务信息 ---到本地内存:%d", static_cast<int>(table.size()));
    const std::string folder = ApkTempDir(programDir);
    CreateDirectories(folder + "/");
    AdbCommand adb;
    adb.workPath = programDir;
    adb.SetStopToken(stop);
    // The limit applies to queued tasks, not to table rows: a dropped task takes up no place, and
    // the next row can still fill it.
    for (std::size_t i = 0; i < table.size() && queue.size() < kMaxQueuedTasks; ++i) {
        if (stop.stop_requested()) break;
        const NetTask& task = table[i];
        const int number = static_cast<int>(i) + 1;
        const std::string path = folder + "/" + task.localName;
        // Downloaded beside its final name: the file a worker may be installing is
        // replaced only by a complete, checked one.
        const std::string part = path + kPartSuffix;
        DebugLog("下载地址和路径分别为:%s \n %s", task.file_url, path.c_str());
        if (DownloadFile(task.file_url, part, stop) != 0) {
            DebugLog("下载--- 失败  -----删除错误包 ，下次重新下载:%d", number);
            drop(task, "download refused");
            DeleteFileByName(part);
            continue;
        }
        std::string digest;
        // Both digests are lowered, so "AB12" and "ab12" match. A file that cannot be read is
        // treated like a wrong digest.
        if (!SHA1().FileDigest(part, digest) || Lower(digest) != Lower(task.sha1)) {
            DebugLog("下载--- SHA1 不符 (%s / %s) -----删除错误包 ，下次重新下载:%d", digest.c_str(),
                     task.sha1, number);
            drop(task, "wrong SHA-1");
            DeleteFileByName(part);
            continue;
        }
        APP_STRUCT info = NewApp();
        // Inspection comes before the rename, so a file that cannot be read as an APK never gets
        // the name a worker would install from.
        if (adb.GetApkInfo2(AnsiToWide(part), info, 1) != 0) {
            DebugLog("获取bao 信息  失败  -----删除错误包 ，下次重新下载:%d", number);
            drop(task, "not an APK");
            DeleteFileByName(part);
            continue;
        }
        // Both names lie in the same folder, so the rename stays on one file system and replaces
        // an older file of that name in one step.
        if (std::rename(part.c_str(), path.c_str()) != 0) {
            DebugLog("下载--- 改名失败  -----删除错误包 ，下次重新下载:%d", number);
            drop(task, "cannot be stored");
            DeleteFileByName(part);
            continue;
        }
        // The inspection ran on the temporary path, so the name is set from the task here.
        SetField(info.apkName, task.fileName);
        QueuedNetTask entry;
        entry.deviceId = std::string(task.deviceId).substr(0, 127);
        // The index is the place in the queue, not in the table: if row 0 was dropped, row 1 gets
        // index 0.
        entry.index = static_cast<int>(queue.size());
        entry.task = task;
        entry.path = AnsiToWide(path);
        entry.name = AnsiToWide(task.localName);
        entry.apkInfo = info;
        entry.sha1 = task.sha1;
        queue.push_back(std::move(entry));
        DebugLog("网络：安装包信息 和安装信息 -----数据复制完毕:%d", number);
    }
    DebugLog("下载完成--存储数据");
    return 0;
}

// Only names ending in ".apk" or the partial suffix are touched. The partial file of a kept APK is
// still deleted, since "a.apk.part" does not equal "a.apk" in keep.
int ClearNetTaskFiles(const std::string& programDir, const std::vector<std::string>& keep) {
    DebugLog("ClearNetTaskData--------start");
    int found = 0;
    std::error_code ec;
    // The error_code overloads keep file system errors from throwing; a missing folder just skips
    // the loop and ends in -1.
    for (fs::directory_iterator it(ApkTempDir(programDir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool apk = name.size() > 4 && name.compare(name.size() - 4, 4, ".apk") == 0;
        const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, kPartSuffix) == 0;
        if (!apk && !part) continue;
        // Kept APKs count as found but partial files do not, so a folder holding only partials is
        // emptied and still gives -1.
        if (!part) ++found;
        bool kept = false;
        for (const std::string& k : keep) kept = kept || k == name;
        if (kept) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
    if (found == 0) {
        DebugLog("ClearNetTaskData--------没有找到 apk包");
        return -1;
    }
    DebugLog("ClearNetTaskData--------end");
    return 0;
}

// ---------------------------------------------------------------- manager

CNetTaskManager::CNetTaskManager(IPageEventSink& sink, IPageTimers& timers, Deps deps)
    : m_sink(sink), m_timers(timers), m_deps(std::move(deps)) {
    // Dependencies left empty get working defaults here; the default request object is a member of
    // this manager.
    if (!m_deps.refreshDevices) m_deps.refreshDevices = RefreshDevicesDirect;
    if (!m_deps.request) m_deps.request = &m_httpReq;
    if (!m_deps.token) m_deps.token = [] { return GetLoginData().token; };
}

// Every thread is asked to stop before the first join, so they wind down side by side. The joins
// happen outside the lock because FetchThread takes it at its end and would otherwise deadlock
// with this thread.
CNetTaskManager::~CNetTaskManager() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_thread.thread.request_stop();
        for (Fetch& f : m_abandoned) f.thread.request_stop();
    }
    if (m_thread.thread.joinable()) m_thread.thread.join();
    ReapAbandoned(true);
}

void CNetTaskManager::ReapAbandoned(bool wait) {
    // Abandoned fetches end on their own once their request or download returns.
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
        // The flag is set as the thread's last act, so joining a fetch marked done hardly blocks.
        // With wait set, the join may last as long as a request still under way.
        if (wait || it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = m_abandoned.erase(it);
        } else {
            ++it;
        }
    }
}

void CNetTaskManager::StartTask() {
    DebugLog("启动网络任务-----------------------------------------------------------StartTask");
    // The watchdog is re-armed even when a fetch is already running: calls at minute 0 and minute
    // 5 move its 10-minute limit to minute 15.
    m_timers.KillTimer(pagetimer::kFetchWatchdog);
    m_timers.SetTimer(pagetimer::kFetchWatchdog, nettimer::kFetchWatchdogMs);
    ReapAbandoned(false);
    if (m_fetching) {
        // A fetch is still going (a timer fired twice): it carries on, watched again.
        DebugLog("网络任务线程运行中------不再启动");
        return;
    }
    // The previous fetch reported, so its thread has returned or is returning.
    if (m_thread.thread.joinable()) m_thread.thread.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A leftover result must go, or the next 101 could deliver the queue of an earlier fetch.
        m_result.reset();
    }
    m_fetching = true;
    // The flag is shared on the heap because the Fetch holding it may be moved into m_abandoned
    // while the thread still has to set it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_thread.done = done;
    m_thread.thread = std::jthread([this, done](std::stop_token stop) {
        FetchThread(stop);
        done->store(true);
    });
}

void CNetTaskManager::FetchThread(std::stop_token stop) {
    std::vector<DEVICE_STRUCT> devices;
    const int refreshed = m_deps.refreshDevices(stop, devices);
    std::vector<NetTask> table;
    int code = 102;
    NetTaskQueue queue;
    // A stop during discovery ends the fetch before the service is asked for tasks.
    if (stop.stop_requested()) return;
    NetFetchSummary summary;
    const int matched =
        MatchNetTasks(refreshed, devices, *m_deps.request, m_deps.token(), table, &summary.dropped);
    // Counted before the downloads, which only move tasks from queued to dropped. With 3 in the
    // table and 1 dropped, assigned is 4 and stays 4 if a download fails later.
    summary.assigned = table.size() + summary.dropped.size();
    if (matched != 0) {
        DebugLog(" task process 获取网络数据 失败，重新等到到30分钟后 重新获取");
    } else {
        DebugLog(" task process 获取数据成功-下载apk包");
        const std::string dir = m_deps.programDir.empty() ? plat::ProgramDir() : m_deps.programDir;
        DownloadNetTasks(table, dir, queue, stop, &summary.dropped);
        DebugLog(" task process 获取数据成功-下载apk包----复制需要测试的数据成功");
        DebugLog("update task data.......end");
        // 101 means that tasks were assigned; the queue delivered with it may be empty if none
        // survived the download step.
        code = 101;
    }
    // Under the lock the watchdog takes: once it has abandoned this fetch, no
    // message of it is posted any more.
    std::lock_guard<std::mutex> lock(m_lock);
    if (stop.stop_requested()) return;
    // The result is stored before the message is posted, so the handler of 101 finds it in place.
    if (code == 101) m_result = std::move(queue);
    m_summary = std::move(summary);
    PageEvent ev;
    ev.message = msg::kTaskThread;
    ev.wParam = code;
    m_sink.PostPageEvent(std::move(ev));
}

NetFetchSummary CNetTaskManager::LastFetchSummary() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_summary;
}

bool CNetTaskManager::OnTaskThreadMsg(int code, int testState) {
    m_timers.KillTimer(pagetimer::kFetchWatchdog);
    DebugLog("OnTaskThreadMsg 收到消息:%d ", code);
    // A message posted just before the watchdog fired can still arrive afterwards; m_fetching is
    // false by then and it is ignored.
    if (!m_fetching) {
        DebugLog("OnTaskThreadMsg 已放弃的网络任务线程消息, 忽略");
        return false;
    }
    m_fetching = false;
    if (code == 101) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_result) m_fetched = std::move(m_result);
            // Moving from an optional leaves it engaged, so it must be reset explicitly.
            m_result.reset();
        }
        DebugLog("网络任务下载完毕，准备执行");
        // With another state no start timer is armed; the queue simply waits in m_fetched.
        if (testState == -1) {
            DebugLog("收到消息，检测1分钟后 再次启动");
            m_timers.KillTimer(pagetimer::kNetStart);
            m_timers.SetTimer(pagetimer::kNetStart, nettimer::kStartMs);
        }
    } else if (code == 102) {
        DebugLog("收到消息，检测30分钟后，获取网络任务检测---------");
        m_timers.KillTimer(pagetimer::kNetFetch);
        m_timers.SetTimer(pagetimer::kNetFetch, nettimer::kFetchMs);
    }
    return true;
}

// m_inUse changes only when a queue is really handed over, so a call with nothing waiting keeps
// the names of the current one.
std::optional<NetTaskQueue> CNetTaskManager::TakeFetchedQueue() {
    std::optional<NetTaskQueue> queue = std::move(m_fetched);
    m_fetched.reset();
    if (queue) {
        m_inUse.clear();
        for (const QueuedNetTask& e : *queue) m_inUse.push_back(e.task.localName);
    }
    return queue;
}

// A start under way is checked first and retried in 30 seconds; a going run arms no timer here.
CNetTaskManager::StartDecision CNetTaskManager::AutoStartNetTasks(bool startStateSet, bool startThreadRunning,
                                                                  int testState) {
    DebugLog("准备启动网络任务-------查看线程是否运行中");
    if (startStateSet || startThreadRunning) {
        DebugLog("启动测试中，请不要重复操作------自动");
        m_timers.KillTimer(pagetimer::kNetStart);
        m_timers.SetTimer(pagetimer::kNetStart, nettimer::kStartBusyMs);
        return StartDecision::kBusy;
    }
    if (testState == 0) return StartDecision::kRunGoing;
    return StartDecision::kStart;
}

// Failed device reading prevents the start even when local tasks exist. Otherwise one non-empty
// list is enough.
int CNetTaskManager::NetStartCheck(int refreshResult, std::size_t localTasks, std::size_t queuedTasks) {
    DebugLog("StartNetTaskList....");
    DebugLog("开始之前获取设备信息");
    if (refreshResult != 0) {
        DebugLog("网络任务----获取设备信息失败");
        return -1;
    }
    DebugLog("更新设备显示的list");
    DebugLog("起线程操作");
    if (localTasks == 0 && queuedTasks == 0) {
        DebugLog("因为本地任务数和网络认识数都为0，所以不起线程，不用开启测试");
        return -1;
    }
    return 0;
}

void CNetTaskManager::OnAutoStartFailed() {
    DebugLog("自动启动 ---测试任务 失败-----重新设置下一次启动");
    m_timers.KillTimer(pagetimer::kNetStart);
    m_timers.SetTimer(pagetimer::kNetStart, nettimer::kStartFailedMs);
}

// Never joins, so the owner is not blocked. A finished but unjoined thread is still joinable, so
// it is set aside the same way and reaped later.
void CNetTaskManager::EndNetTaskThread(bool runGoing) {
    AdbCommand::KillOwnToolChecked("aapt");
    DebugLog("结束网络任务线程--------start");
    m_timers.KillTimer(pagetimer::kFetchWatchdog);
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_thread.thread.joinable()) {
            // Asking under the lock leaves two cases: the fetch has already posted, and m_fetching
            // drops its message, or it sees the stop and posts nothing.
            m_thread.thread.request_stop();
            running = true;
        }
        m_result.reset();
    }
    // Its downloads and inspections end when asked; it is joined later, so the
    // owner's thread never waits for a request still in the air.
    if (running) {
        m_abandoned.push_back(std::move(m_thread));
        // An empty Fetch is not joinable, so the next StartTask does not wait for the abandoned
        // thread.
        m_thread = Fetch{};
        DebugLog("=----get exit 结束网络任务线程");
    }
    m_fetching = false;
    // The files of the queue in use survive while a run needs them; without a run everything goes
    // and the names are forgotten.
    ClearNetTaskData(runGoing ? m_inUse : std::vector<std::string>{});
    if (!runGoing) m_inUse.clear();
    m_timers.KillTimer(pagetimer::kNetFetch);
    m_timers.SetTimer(pagetimer::kNetFetch, nettimer::kFetchMs);
}

int CNetTaskManager::ClearNetTaskData(const std::vector<std::string>& keep) {
    // The waiting queue is dropped along with its files, since its entries would point at deleted
    // APKs.
    m_fetched.reset();
    const std::string dir = m_deps.programDir.empty() ? plat::ProgramDir() : m_deps.programDir;
    return ClearNetTaskFiles(dir, keep);
}
