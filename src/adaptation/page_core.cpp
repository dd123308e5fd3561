// The adaptation page's logic: construction and destruction, the event queue
// from the workers and threads, the slot threads, the start-up after login
// and the view helpers. The concerns around it live beside it: run start and
// end (page_run), slot events (page_slot_events), timers and watchdogs
// (page_watchdogs), network hand-over (page_network), devices and the APK
// scan (page_devices); the default workers (slot_workers) are the only part
// that knows CMainTestPhone.
#include "adaptation/page_core.h"

#include <cstdlib>
#include <system_error>

#include "adaptation/device_state.h"
#include "adaptation/ravlin_report.h"
#include "adaptation/test_results.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "platform/clock.h"
#include "service/service_request.h"

namespace {

bool Finished(const std::shared_ptr<std::atomic<bool>>& done) {
    return !done || done->load();
}

}  // namespace

CAdaptPageCore::CAdaptPageCore(IPageHost& host, IAdaptPageView& view, IPageTimers& timers,
                               SlotWorkerFns workers)
    : m_host(host),
      m_view(view),
      m_timers(timers),
      m_workers(std::move(workers)),
      m_plan(std::make_shared<LocalTestPlan>()),
      m_netQueue(std::make_shared<NetTaskQueue>()) {
    m_pAdb.SetStopToken(m_linkStop.get_token());
}

CAdaptPageCore::~CAdaptPageCore() {
    DebugLog("OnDestroy------------------srart");
    SaveSetting();
    // Closed while phones are busy (a run, the companion phase): the service is
    // told once that they are idle again, as at a run's end. The page's own
    // reporter gives that report a bounded time when it is ended below.
    bool busy = m_testState == 0 || m_initState == 2;
    for (const DEVICE_STRUCT& d : m_devices) busy = busy || d.lineType == 3;
    if (busy && m_reporter && DeviceCount() > 0) {
        SetAllLineTypes(2);
        m_reporter->ReportRunEnd(m_devices);
    }
    // Their threads call back into the page: they end before anything else.
    m_net.reset();
    m_updates.reset();
    if (m_reporter == m_states.get()) m_reporter = nullptr;
    m_states.reset();
    // Every thread is asked to stop before any is waited for. Slot threads are
    // stopped whatever the run state: a thread that is never stopped would
    // have to be waited for to its natural end.
    m_startThread.request_stop();
    m_checkThread.request_stop();
    m_resendThread.request_stop();
    m_linkStop.request_stop();
    if (ScanRunning()) {
        m_scanThread.request_stop();
        AdbCommand::KillOwnTool("aapt");
    }
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (!m_threads.Has(slot)) continue;
        StopThread(slot);
        m_threads.Release(slot);
    }
    m_threads.RequestStopAll();
    for (std::jthread* t : {&m_startThread, &m_checkThread, &m_scanThread, &m_resendThread, &m_linkThread})
        if (t->joinable()) t->join();
    m_threads.JoinAll();
    // The poll is over; the close's own waits are not cut short.
    m_pAdb.SetStopToken({});
    m_pAdb.CloseAllAdb(DeviceCount());
    DebugLog("OnDestroy------------------end");
}

void CAdaptPageCore::PostPageEvent(PageEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.push_back(OwnerItem{std::move(event), {}});
    }
    m_host.WakeOwner();
}

void CAdaptPageCore::PostTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.push_back(OwnerItem{PageEvent{}, std::move(task)});
    }
    m_host.WakeOwner();
}

int CAdaptPageCore::RunPendingEvents(std::int64_t budgetMs) {
    const std::int64_t start = plat::NowRealMs();
    m_threads.Reap();
    std::size_t due = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        due = m_queue.size();
    }
    // One at a time: a handler that waits in a message box may run this again,
    // and the order must hold then too. Work queued meanwhile waits for the next call.
    int ran = 0;
    for (; due > 0; --due) {
        OwnerItem item;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (m_queue.empty()) break;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (item.task)
            item.task();
        else
            HandleEvent(item.event);
        ++ran;
        if (budgetMs > 0 && due > 1 && plat::NowRealMs() - start >= budgetMs) {
            m_host.WakeOwner();
            break;
        }
    }
    return ran;
}

void CAdaptPageCore::HandleEvent(PageEvent& event) {
    if (event.generation != 0 && !m_threads.Accepts(event.generation)) {
        DebugLog("event %d (%d) of a stopped slot thread dropped", event.message,
                 static_cast<int>(event.wParam));
        return;
    }
    const int code = static_cast<int>(event.wParam);
    switch (event.message) {
        case msg::kThreadState:
            if (event.threadMsg) OnRecvThreadMsg(code, *event.threadMsg);
            break;
        case msg::kRavlinState:
            if (event.threadMsg) OnRavlinStateMsg(code, *event.threadMsg);
            break;
        case msg::kDeviceId:
            if (event.deviceIdMsg) OnRecvUpdataDeviceIdMsg(code, *event.deviceIdMsg);
            break;
        case msg::kPackageRounds:
            if (event.packageRounds) {
                const PackageOutcomeMsg& p = *event.packageRounds;
                m_outcomes.OnPackageRounds(p.slot, p.taskKind, p.taskRow, p.rounds);
            }
            break;
        case msg::kDeviceCheckDone:
            OnDeviceCheckDone();
            break;
        case msg::kTaskThread:
            OnTaskThreadMsg(code);
            break;
        case msg::kStartFailed:
            OnStartFailed(code);
            break;
        default:
            break;
    }
}

WorkerContext CAdaptPageCore::MakeContext(int slot, std::stop_token stop, std::uint64_t generation) const {
    WorkerContext ctx;
    ctx.sink = const_cast<CAdaptPageCore*>(this);
    ctx.generation = generation;
    ctx.localPlan = m_plan->size() > 0 ? m_plan.get() : nullptr;
    ctx.netQueue = m_netQueue->empty() ? nullptr : m_netQueue.get();
    ctx.settings = GetTestSettings();
    if (slot >= 0 && slot < kMaxSlots) ctx.ravlinSaved = m_ravlinSaved[static_cast<std::size_t>(slot)];
    ctx.stop = std::move(stop);
    return ctx;
}

void CAdaptPageCore::BeginThread(int slot, int mode) {
    DebugLog("BeginThread()   index:%d", slot);
    WorkerContext base = MakeContext(slot, {}, 0);
    // The plans stay alive for the thread even when the page replaces them.
    auto body = [fn = m_workers.test, base, plan = m_plan, queue = m_netQueue, slot, mode](
                    std::stop_token stop, std::uint64_t generation) mutable {
        DebugLog("test---start:%d", slot);
        base.stop = std::move(stop);
        base.generation = generation;
        if (fn) fn(std::move(base), slot, mode);
        DebugLog("work success free data  ,return ");
    };
    if (m_threads.Begin(slot, std::move(body)) == 0) DebugLog("创建线程失败！");
}

void CAdaptPageCore::BeginThread2(int slot, int mode) {
    DebugLog("BeginThread2---()   index:%d", slot);
    WorkerContext base = MakeContext(slot, {}, 0);
    auto body = [this, fn = m_workers.companion, base, slot](std::stop_token stop,
                                                             std::uint64_t generation) mutable {
        DebugLog("IMEIProcess---IMEIProcess:%d", slot);
        base.stop = std::move(stop);
        base.generation = generation;
        if (fn) {
            RavlinInstallRecord saved = fn(std::move(base), slot);
            // The record is kept even when the phase stopped the thread after its
            // last answer; only a newer companion thread of the slot replaces it.
            PostTask([this, slot, saved, generation] {
                if (m_threads.Generation(slot) == generation || !m_threads.Has(slot))
                    m_ravlinSaved[static_cast<std::size_t>(slot)] = saved;
            });
        }
        DebugLog("work success free data  ,return ");
    };
    (void)mode;
    if (m_threads.Begin(slot, std::move(body)) == 0) DebugLog("创建线程失败！");
}

int CAdaptPageCore::StopThread(int slot) {
    DebugLog("StopThread start");
    if (m_threads.Stop(slot) == 0) {
        DebugLog("StopThread end");
        return 0;
    }
    // The stop request has ended the thread's tools; the thread returns once
    // they are gone.
    DebugLog("TerminateThread success");
    return -1;
}

bool CAdaptPageCore::ScanRunning() const {
    return m_scanThread.joinable() && !Finished(m_scanDone);
}

bool CAdaptPageCore::StartThreadRunning() const {
    return m_startThread.joinable() && !Finished(m_startDone);
}

bool CAdaptPageCore::DeviceCheckRunning() const {
    return m_checkThread.joinable() && !Finished(m_checkDone);
}

bool CAdaptPageCore::LinkPollRunning() const {
    return m_linkThread.joinable() && !Finished(m_linkDone);
}

void CAdaptPageCore::OnPrintLoginSucessMsg() {
    DebugLog("OnPrintLoginSucessMsg");
    // Both re-sends wait on the service, so neither runs on the owner's thread;
    // the thread keeps their order.
    try {
        m_resendThread = std::jthread([](std::stop_token stop) {
            CTestResults first(0, m_httpReq);
            first.SetStopToken(stop);
            first.TestResultReport("");
            if (stop.stop_requested()) return;
            CTestResults again(0, m_httpReq);
            again.SetStopToken(stop);
            again.TestResultReport("");
            again.LogZipfileReport("");
        });
    } catch (const std::system_error&) {
        DebugLog("创建线程失败！");
        Message("初始化失败，请重新启动!");
        std::exit(-1);
    }
    ReadIMEIBufferData();
    m_initState = 1;
    StartDeviceCheck();
    InitSetting();
    GetApkProcess();
    DebugLog("CheckAddDevicesList()  return sucess!");
}

void CAdaptPageCore::InitSetting() {
    ::InitSetting(m_view);
    m_apkPath = m_view.FolderText();
    m_view.LimitRoundsText(2);
    m_testState = -1;
    m_threadState = -1;
    m_finishedNum = 0;
    m_refreshState = 0;
    m_netState = -1;
    for (int i = 0; i < kMaxSlots; ++i) countApkNumber[static_cast<std::size_t>(i)] = 0;
}

void CAdaptPageCore::SaveSetting() {
    ::SaveSetting(m_view);
    m_apkPath = m_view.FolderText();
}

void CAdaptPageCore::SetTaskCell(int row, int column, const std::string& text) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_taskRows.size() || column < 0 ||
        column >= pagecol::kTaskColumns)
        return;
    m_taskRows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = text;
    m_view.SetTaskCell(row, column, text);
}

void CAdaptPageCore::SetDeviceCell(int row, int column, const std::string& text) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_deviceRows.size() || column < 0 ||
        column >= pagecol::kDeviceColumns)
        return;
    m_deviceRows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = text;
    m_view.SetDeviceCell(row, column, text);
}

void CAdaptPageCore::ClearDeviceCells(int row, int from, int to) {
    for (int c = from; c <= to; ++c) SetDeviceCell(row, c, "");
}

void CAdaptPageCore::Message(const std::string& text, const std::string& caption) {
    m_view.ShowMessage(text, caption);
}
