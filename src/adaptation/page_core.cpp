#include "adaptation/page_core.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "adaptation/device_state.h"
#include "adaptation/main_test_phone.h"
#include "adaptation/net_tasks.h"
#include "adaptation/test_results.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "service/service_request.h"

namespace {

std::string ThreadText(const ThreadMsg& msg) {
    return AnsiToUtf8(std::string(msg.text, strnlen(msg.text, sizeof msg.text)));
}

bool Finished(const std::shared_ptr<std::atomic<bool>>& done) {
    return !done || done->load();
}

}  // namespace

SlotWorkerFns DefaultSlotWorkers() {
    SlotWorkerFns fns;
    fns.test = [](WorkerContext ctx, int slot, int mode) {
        auto worker = std::make_unique<CMainTestPhone>(std::move(ctx));
        DebugLog("init test %d", slot);
        worker->InitData(slot, mode);
        DebugLog("init working %d", slot);
        worker->Working();
    };
    fns.companion = [](WorkerContext ctx, int slot) {
        auto worker = std::make_unique<CMainTestPhone>(std::move(ctx));
        DebugLog("IMEIProcess: %d", slot);
        worker->RunRavlinApp(slot);
        return worker->RavlinSaved();
    };
    return fns;
}

CAdaptPageCore::CAdaptPageCore(IPageHost& host, IAdaptPageView& view, IPageTimers& timers,
                               SlotWorkerFns workers)
    : m_host(host),
      m_view(view),
      m_timers(timers),
      m_workers(std::move(workers)),
      m_plan(std::make_shared<LocalTestPlan>()),
      m_netQueue(std::make_shared<NetTaskQueue>()) {}

CAdaptPageCore::~CAdaptPageCore() {
    DebugLog("OnDestroy------------------srart");
    SaveSetting();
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
    if (ScanRunning()) {
        m_scanThread.request_stop();
        AdbCommand::KillProcessByName("aapt");
    }
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (!m_threads.Has(slot)) continue;
        StopThread(slot);
        m_threads.Release(slot);
    }
    m_threads.RequestStopAll();
    for (std::jthread* t : {&m_startThread, &m_checkThread, &m_scanThread, &m_resendThread})
        if (t->joinable()) t->join();
    m_threads.JoinAll();
    m_pAdb.CloseAllAdb(DeviceCount());
    DebugLog("OnDestroy------------------end");
}

// ---------------------------------------------------------------- events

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

int CAdaptPageCore::RunPendingEvents() {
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

int CAdaptPageCore::OnRecvThreadMsg(int code, const ThreadMsg& msg) {
    DebugLog("OnRecvThreadMsg start......msgType:%d,event:%d ", msg.msgType, code);
    DebugLog("phoneNumber = %d ", DeviceCount());
    const std::string text = ThreadText(msg);
    const int slot = msg.slot;
    const int localCount = static_cast<int>(m_plan->size());
    const int row = msg.taskKind == 0 ? msg.taskRow : msg.taskRow + localCount;

    switch (msg.msgType) {
        case 0:
            if (code == 10) {
                SetTaskCell(row, msg.column, text);
            } else if (code == 11) {
                if (msg.taskKind != 0) {
                    const int n = msg.taskRow < kMaxSlots ? ++m_netCountApk[msg.taskRow] : 0;
                    DebugLog("网络--统计测试结束包：countApkNumber[%d] = %d-----phpneNumber=%d", msg.taskRow,
                             n, DeviceCount());
                    SetTaskCell(row, msg.column, text);
                } else if (msg.taskRow < kMaxLocalApks) {
                    const int n = ++countApkNumber[msg.taskRow];
                    DebugLog("本地---统计测试结束包：countApkNumber[%d] = %d-----phpneNumber=%d", msg.taskRow,
                             n, DeviceCount());
                    if (n == DeviceCount()) {
                        DebugLog("本地测试结束----break");
                        SetTaskCell(row, msg.column, text);
                    }
                }
            }
            break;
        case 1:
            if (code == 12) {
                DebugLog("收到线程消息:%d-------index：%d", code, slot);
                if (msg.column < NetTaskCount()) SetDeviceCell(slot, pagecol::kDeviceTask, text);
            } else if (code == 14) {
                char progress[64];
                std::snprintf(progress, sizeof progress, "测试包:%d第%d次测试", row + 1, msg.round + 1);
                SetDeviceCell(slot, pagecol::kDeviceProgress, progress);
                ClearDeviceCells(slot, 7, 10);
                DebugLog("进程:%d---收到测试消息", slot);
                m_timers.KillTimer(pagetimer::kRunWatchdog);
                m_timers.SetTimer(pagetimer::kRunWatchdog, pagetimer::kRunWatchdogMs);
                if (m_watchNum == slot) m_watchNum = slot + 1;
                if (slot < kMaxSlots) {
                    m_timers.KillTimer(pagetimer::SlotWatchdog(slot));
                    m_timers.SetTimer(pagetimer::SlotWatchdog(slot), pagetimer::kSlotWatchdogMs);
                }
            } else {
                SetDeviceCell(slot, msg.column, text);
            }
            break;
        case 2:
            ++m_finishedNum;
            if (m_finishedNum == DeviceCount()) {
                FinishTestRun(0);
                SetAllLineTypes(2);
                if (m_reporter) m_reporter->ReportRunEnd(m_devices);
            }
            if (slot < kMaxSlots) m_timers.KillTimer(pagetimer::SlotWatchdog(slot));
            break;
        case 3:
            m_timers.KillTimer(pagetimer::kNetFetch);
            m_timers.SetTimer(pagetimer::kNetFetch, pagetimer::kNetFetchMs);
            break;
        case 4:
            DebugLog("收到线程消息:%d-------index：%d", code, slot);
            DebugLog("领取任务失败--");
            SetDeviceCell(slot, pagecol::kDeviceTask, "");
            break;
        case 5:
            ++m_finishedNum;
            DebugLog("此设备无任务--   更新设备状态");
            SetLineType(slot, 2);
            break;
        case 6:
            DebugLog("领取任务失败--");
            SetDeviceCell(slot, pagecol::kDeviceTask, text);
            break;
        default:
            break;
    }
    DebugLog("thread recv OK ,delete new data");
    return 0;
}

void CAdaptPageCore::OnRavlinStateMsg(int /*code*/, const ThreadMsg& msg) {
    if (msg.msgType == 1)
        SetDeviceCell(msg.slot, msg.column, ThreadText(msg));
    else
        ClearDeviceCells(msg.slot, 7, 8);
}

void CAdaptPageCore::OnRecvUpdataDeviceIdMsg(int code, const DeviceIdMsg& msg) {
    const std::string imei(msg.imei, strnlen(msg.imei, sizeof msg.imei));
    const std::string serial(msg.serial, strnlen(msg.serial, sizeof msg.serial));
    DebugLog("OnRecvUpdataDeviceIdMsg:  %d -------%s", msg.slot, imei.c_str());
    const bool known = msg.slot < DeviceCount();
    auto setImei = [&](const std::string& value) {
        SetField(m_devices[msg.slot].imei, value);
        DeviceList& list = TheDeviceList();
        if (msg.slot < list.devices.size() &&
            std::strcmp(list.devices[msg.slot].deviceId, m_devices[msg.slot].deviceId) == 0)
            SetField(list.devices[msg.slot].imei, value);
        if (m_states) m_states->SetDeviceList(m_devices);
    };
    if (code == 0) {
        if (known) setImei(imei);
        const std::string deviceId = known ? m_devices[msg.slot].deviceId : serial;
        if (AddIMEIPair(deviceId, imei))
            DebugLog("获取的在缓存里不存在---加入");
        else
            DebugLog("获取的在缓存里-----存在,不用加入");
    } else {
        std::string cached;
        if (FindCachedIMEI(serial, cached) && known) setImei(cached);
    }
    if (++m_deviceIdAnswers == DeviceCount()) {
        DebugLog("获取--设备号--返回完毕");
        EndRavlinInstall();
    }
}

void CAdaptPageCore::OnDeviceCheckDone() {
    // With the update check, the state is set by a check that actually starts.
    if (!m_updates) m_updateState = 1;
    StartUpdateCheck();
}

void CAdaptPageCore::OnTaskThreadMsg(int code) {
    if (m_net) {
        if (m_net->OnTaskThreadMsg(code, m_testState) && code == 101 && m_testState == -1) TakeNetQueue();
        return;
    }
    m_timers.KillTimer(pagetimer::kFetchWatchdog);
    DebugLog("OnTaskThreadMsg 收到消息:%d ", code);
    if (code == 101) {
        DebugLog("网络任务下载完毕，准备执行");
        if (m_testState == -1) {
            DebugLog("收到消息，检测1分钟后 再次启动");
            m_timers.SetTimer(pagetimer::kNetStart, 60000);
        }
    } else if (code == 102) {
        DebugLog("收到消息，检测30分钟后，获取网络任务检测---------");
        m_timers.SetTimer(pagetimer::kNetFetch, pagetimer::kNetFetchMs);
    }
}

void CAdaptPageCore::OnStartFailed(int code) {
    if (code == 0) {
        DebugLog("手动启动任务没有成功---把状态设置回去 0");
        m_startState = 0;
    } else {
        DebugLog("自动启动 ---测试任务 失败-----重新设置下一次启动");
        m_timers.KillTimer(pagetimer::kNetStart);
        m_timers.SetTimer(pagetimer::kNetStart, 180000);
    }
}

// ---------------------------------------------------------------- timers

void CAdaptPageCore::OnTimer(int id) {
    m_threads.Reap();
    switch (id) {
        case pagetimer::kApkScan:
            CheckApkThread();
            break;
        case pagetimer::kRunWatchdog:
            FinishTestRun(1);
            break;
        case pagetimer::kUpdateCheck:
            OnUpdateTimer();
            break;
        case pagetimer::kNetFetch:
            OnNetFetchTimer();
            break;
        case pagetimer::kNetStart:
            OnNetStartTimer();
            break;
        case pagetimer::kFetchWatchdog:
            OnFetchWatchdog();
            break;
        case pagetimer::kDeviceCheck:
            OnDeviceCheckTimer();
            break;
        case pagetimer::kStateReport:
            OnStateReportTimer();
            break;
        default:
            if (const int slot = pagetimer::SlotOfWatchdog(id); slot >= 0) StopLostDevices(slot);
            break;
    }
}

void CAdaptPageCore::OnUpdateTimer() {
    StartUpdateCheck();
}

void CAdaptPageCore::OnNetFetchTimer() {
    m_timers.KillTimer(pagetimer::kNetFetch);
    StartTask();
}

void CAdaptPageCore::OnNetStartTimer() {
    m_timers.KillTimer(pagetimer::kNetStart);
    if (!m_net) {
        DebugLog("准备启动网络任务-------查看线程是否运行中");
        return;
    }
    if (m_net->AutoStartNetTasks(m_startState != 0, StartThreadRunning(), m_testState) !=
        CNetTaskManager::StartDecision::kStart)
        return;
    TakeNetQueue();
    DebugLog("SaveSetting()  start....");
    SaveSetting();  // the rounds box becomes the rounds setting
    m_netState = 1;
    DebugLog("启动线程---开测测试--------net");
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        if (m_startThread.joinable()) m_startThread.join();  // it has returned
        m_startDone = done;
        m_startThread = std::jthread(
            [this, done, localTasks = m_plan->size(), queued = NetTaskCount()](std::stop_token stop) {
                if (StartNetTaskList(stop, localTasks, queued) != 0) {
                    PageEvent ev;
                    ev.message = msg::kStartFailed;
                    ev.wParam = 1;
                    PostPageEvent(std::move(ev));
                }
                done->store(true);
            });
    } catch (const std::system_error&) {
        DebugLog("创建线程失败！");
        m_netState = -1;
    }
}

void CAdaptPageCore::OnFetchWatchdog() {
    m_timers.KillTimer(pagetimer::kFetchWatchdog);
    if (!m_net) return;
    const bool running = m_testState == 0;
    m_net->EndNetTaskThread(running);
    // The queue of a run still going stays with its workers until the run ends.
    if (!running) {
        m_view.ClearNetTaskTree();
        SetNetQueue({});
    }
}

void CAdaptPageCore::OnDeviceCheckTimer() {
    DebugLog("5分钟时间到----检测设备状态");
    m_timers.KillTimer(pagetimer::kDeviceCheck);
    if (m_states && m_reporter == m_states.get()) {
        // The check re-arms the timer when it is done; a check still going is not doubled.
        m_states->StartDeviceCheck([this] {
            PostTask([this] {
                m_timers.KillTimer(pagetimer::kDeviceCheck);
                m_timers.SetTimer(pagetimer::kDeviceCheck, 300000);
            });
        });
        return;
    }
    m_timers.SetTimer(pagetimer::kDeviceCheck, 300000);
}

void CAdaptPageCore::OnStateReportTimer() {
    m_timers.KillTimer(pagetimer::kStateReport);
    if (m_reporter) m_reporter->ReportCurrentStates(m_devices);
}

void CAdaptPageCore::StartUpdateCheck() {
    if (m_updates) {
        CUpdateChecker::Hooks hooks;
        hooks.companionDone = [this] {
            PostTask([this] {
                if (m_firstFetch == 1) StartRavlinInstall();
                m_updateState = 0;
            });
        };
        hooks.programDone = [this] {
            PostTask([this] {
                m_timers.KillTimer(pagetimer::kUpdateCheck);
                m_timers.SetTimer(pagetimer::kUpdateCheck, 1800000);
            });
        };
        // Only a check that starts holds the start button back; its companion part clears it.
        if (m_updates->Start(std::move(hooks)))
            m_updateState = 1;
        else
            DebugLog("检测更新线程运行中----不再启动");
        return;
    }
    // Without the update check the companion part ends at once: it hands its end
    // back like the check thread does, so the page sees m_updateState 1 until then.
    DebugLog("启动检测更新---Tordex和Ravlin");
    PostTask([this] {
        if (m_firstFetch == 1) StartRavlinInstall();
        m_updateState = 0;
        m_timers.KillTimer(pagetimer::kUpdateCheck);
        m_timers.SetTimer(pagetimer::kUpdateCheck, 1800000);
    });
}

void CAdaptPageCore::StartTask() {
    if (m_net)
        m_net->StartTask();
    else
        DebugLog("启动网络任务-----------------------------------------------------------StartTask");
}

bool CAdaptPageCore::NetFetching() const {
    return m_net && m_net->Fetching();
}

void CAdaptPageCore::TakeNetQueue() {
    // The queue the workers read is only replaced while no worker runs; a
    // fetched one waits until then.
    if (!m_net || m_testState != -1) return;
    std::optional<NetTaskQueue> queue = m_net->TakeFetchedQueue();
    if (!queue) return;
    SetNetQueue(std::move(*queue));
    DebugLog("下载完成--存储数据");
    DebugLog("设置 apklist 显示待执行的包");
    // Rows stay the positions workers report (local plan first, then the queue).
    m_view.DeleteAllTaskRows();
    m_taskRows.clear();
    auto insert = [this](const std::u16string& name) {
        const int row = static_cast<int>(m_taskRows.size());
        m_taskRows.emplace_back();
        m_taskRows.back()[0] = std::to_string(row + 1);
        m_view.InsertTaskRow(row, m_taskRows.back()[0]);
        SetTaskCell(row, 1, WideToUtf8(name));
        SetTaskCell(row, pagecol::kTaskState, "排队中");
    };
    for (const std::u16string& name : m_plan->names) insert(name);
    for (const QueuedNetTask& e : *m_netQueue) insert(e.name);
    m_view.ClearNetTaskTree();
    for (const QueuedNetTask& e : *m_netQueue) m_view.AddNetTaskTreeItem(WideToUtf8(e.name));
    DebugLog("下载完成--存储数据---end");
}

void CAdaptPageCore::EnableNetworkServices(const CServiceRequest* request, bool withTasks) {
    if (m_updates) return;
    const CServiceRequest* req = request ? request : &m_httpReq;
    if (withTasks) {
        CNetTaskManager::Deps net;
        net.request = req;
        net.refreshDevices = [this](std::stop_token stop, std::vector<DEVICE_STRUCT>& devices) {
            Discovery found = CheckAddDevicesList(stop);
            devices = found.devices;
            return found.result;
        };
        m_net = std::make_unique<CNetTaskManager>(*this, m_timers, std::move(net));
    }
    CUpdateChecker::Deps updates;
    updates.request = req;
    m_updates = std::make_unique<CUpdateChecker>(std::move(updates));
    CDeviceStateReporter::Deps states;
    states.request = req;
    m_states = std::make_unique<CDeviceStateReporter>(std::move(states));
    if (!m_reporter) m_reporter = m_states.get();
    m_states->SetDeviceList(m_devices);
}

void CAdaptPageCore::SetNetQueue(NetTaskQueue queue) {
    m_netQueue = std::make_shared<const NetTaskQueue>(std::move(queue));
}

// ---------------------------------------------------------------- threads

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

NetFetchSummary CAdaptPageCore::LastNetFetch() const {
    return m_net ? m_net->LastFetchSummary() : NetFetchSummary{};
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

// ---------------------------------------------------------------- start-up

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

// ---------------------------------------------------------------- devices

CAdaptPageCore::Discovery CAdaptPageCore::Discover(std::stop_token stop) {
    std::lock_guard<std::mutex> lock(m_discoveryLock);
    DebugLog("CheckAddDevicesList  start,clear data");
    DebugLog("get devices");
    DebugLog("-----------获取设备之前先确定----刷新按钮不可用----再开始获取设备操作：m_refreshState： %d", 1);
    Discovery found;
    AdbCommand adb;
    adb.SetStopToken(stop);
    if (adb.GetDeviceList() != 0) {
        DebugLog("get devices failed ,so return -1");
        return found;
    }
    if (m_deviceFilter) {
        // Slots are positions in the program-wide list the workers read: the
        // phones left out leave that list too.
        DeviceList& list = TheDeviceList();
        std::erase_if(list.devices, [this](const DEVICE_STRUCT& d) { return !m_deviceFilter(d); });
        list.count = static_cast<int>(list.devices.size());
    }
    found.devices = TheDeviceList().devices;
    if (found.devices.size() > static_cast<std::size_t>(kMaxSlots)) {
        found.tooMany = true;
        return found;
    }
    found.result = found.devices.empty() ? -2 : 0;
    return found;
}

CAdaptPageCore::Discovery CAdaptPageCore::CheckAddDevicesList(std::stop_token stop) {
    PostTask([this] { m_refreshState = 1; });
    Discovery found = Discover(stop);
    // A discovery that was called off hands nothing over: its caller's successor discovers again.
    if (!stop.stop_requested()) PostTask([this, found] { ApplyDiscovery(found); });
    return found;
}

int CAdaptPageCore::ApplyDiscovery(const Discovery& found) {
    if (found.tooMany) Message("连接的设备超过36台，请减少设备数量到36台以内");
    if (found.result == 0) {
        DebugLog("update device list");
        m_vecSlot.clear();
        m_view.DeleteAllDeviceRows();
        m_deviceRows.clear();
        m_devices = found.devices;
        if (m_states) m_states->SetDeviceList(m_devices);
        for (std::size_t s = 0; s < m_devices.size(); ++s) {
            const DEVICE_STRUCT& d = m_devices[s];
            const int row = static_cast<int>(s);
            m_vecSlot.emplace_back(row, d.deviceId);
            m_deviceRows.emplace_back();
            m_deviceRows.back()[0] = std::to_string(row + 1);
            m_view.InsertDeviceRow(row, m_deviceRows.back()[0]);
            SetDeviceCell(row, 1, AnsiToUtf8(d.brandName));
            SetDeviceCell(row, 2, AnsiToUtf8(d.deviceName));
            SetDeviceCell(row, 3, AnsiToUtf8(d.sysVersion));
            SetDeviceCell(row, pagecol::kDeviceLine, "已连接");
        }
        DebugLog("update device list  end");
    }
    m_refreshState = 0;
    return found.result;
}

void CAdaptPageCore::StartDeviceCheck() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_checkDone = done;
    m_checkThread = std::jthread([this, done](std::stop_token stop) {
        DebugLog("CheckDeviceProcess start............");
        CheckAddDevicesList(stop);
        if (!stop.stop_requested()) {
            PageEvent ev;
            ev.message = msg::kDeviceCheckDone;
            PostPageEvent(std::move(ev));
        }
        done->store(true);
    });
}

bool CAdaptPageCore::OnBnClickedRefreshButton() {
    DebugLog("OnBnClickedRefreshButton start");
    if (m_initState >= 1) {
        DebugLog("OnBnClickedRefreshButton return:%d", m_initState);
        return false;
    }
    bool started = false;
    if (m_refreshState == 0 && m_testState != 0 && !DeviceCheckRunning() && m_startState == 0 &&
        m_netState == -1) {
        DebugLog("启动----获取设备线程----获取设备列表后更新 -------------");
        m_refreshState = 1;
        try {
            StartDeviceCheck();
            started = true;
        } catch (const std::system_error&) {
            DebugLog(
                "checkDeviceThread = CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE)CheckDeviceProcess, "
                "(LPVOID)this, "
                "NULL, &checkDeviceThreadID)   failed");
            m_refreshState = 0;
        }
    }
    DebugLog("OnBnClickedRefreshButton end");
    return started;
}

void CAdaptPageCore::SetLineType(int slot, int lineType) {
    if (slot < 0 || slot >= DeviceCount()) return;
    DEVICE_STRUCT& d = m_devices[static_cast<std::size_t>(slot)];
    d.lineType = lineType;
    DeviceList& list = TheDeviceList();
    if (static_cast<std::size_t>(slot) < list.devices.size() &&
        std::strcmp(list.devices[static_cast<std::size_t>(slot)].deviceId, d.deviceId) == 0)
        list.devices[static_cast<std::size_t>(slot)].lineType = lineType;
    if (m_states) m_states->SetDeviceList(m_devices);
}

void CAdaptPageCore::SetAllLineTypes(int lineType) {
    for (int s = 0; s < DeviceCount(); ++s) SetLineType(s, lineType);
}

// ---------------------------------------------------------------- companion phase

void CAdaptPageCore::StartRavlinInstall() {
    m_initState = 2;
    if (DeviceCount() == 0) m_initState = 0;
    RestartSlotThreads([this](int s) { BeginThread2(s, 1); });
    if (m_reporter) m_reporter->ReportRavlinInstallStart(m_devices);
    m_timers.KillTimer(pagetimer::kDeviceCheck);
    m_timers.SetTimer(pagetimer::kDeviceCheck, 300000);
}

void CAdaptPageCore::EndRavlinInstall() {
    for (int s = 0; s < kMaxSlots; ++s) {
        if (!m_threads.Has(s)) continue;
        StopThread(s);
        m_threads.Release(s);
    }
    if (m_firstFetch == 1) {
        m_firstFetch = 2;
        StartTask();
    }
    SaveIMEIBufferData();
    SetAllLineTypes(2);
    if (m_reporter) m_reporter->ReportRavlinInstallEnd(m_devices);
    m_initState = 0;
}

// ---------------------------------------------------------------- start and stop

void CAdaptPageCore::RefuseStart(const std::string& text, const char* log, const std::string& caption) {
    Message(text, caption);
    DebugLog("%s", log);
    DebugLog("赋初始值 m_startState 00000");
    m_startState = 0;
}

bool CAdaptPageCore::OnStartButton() {
    if (m_initState == 1 || m_initState == 2) {
        Message(m_initState == 1 ? "设备获取中，请稍候操作！" : "初始化Ravlin安装中，请稍候操作！");
        DebugLog("OnStartBnClickedButton return:%d", m_initState);
        return false;
    }
    if (m_updateState == 1) {
        Message("检测更新中，请稍候操作！");
        DebugLog("正在更新中.......");
        return false;
    }
    if (m_startState != 0 || StartThreadRunning()) {
        Message("启动测试中，请不要重复操作");
        DebugLog("启动测试中，请不要重复操作");
        return false;
    }
    m_startState = 1;
    DebugLog("start buttom clicked.....");
    if (m_testState != -1) {
        RefuseStart("测试中,请先点击停止按钮", "测试中", kCaption);
        return false;
    }
    const int rounds = std::atoi(m_view.RoundsText().c_str());
    DebugLog("SaveSetting()  start....");
    SaveSetting();  // the rounds are stored before they are checked
    if (m_apkPath.empty()) {
        RefuseStart("请选择需要测试的APK文件", "没有选择apk文件", kCaption);
        return false;
    }
    if (rounds < 0 || rounds > 10) {
        RefuseStart("最大测试次数为10,请重新选择", "选择测试次数错误", kCaption);
        return false;
    }
    if (rounds == 0) {
        RefuseStart("测试次数不能为0或者为空，请重新选择", "选择测试次数错误", "");
        return false;
    }
    DebugLog("启动线程---开测测试--------local");

    std::vector<TASK_STRUCT> ticked;
    for (int index : m_view.CheckedApkItems())
        if (index >= 0 && static_cast<std::size_t>(index) < m_vecTask.size())
            ticked.push_back(m_vecTask[static_cast<std::size_t>(index)]);
    // The run's discovery replaces a device check still going (once the plan stands).
    std::stop_source checkStop =
        DeviceCheckRunning() ? m_checkThread.get_stop_source() : std::stop_source(std::nostopstate);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        if (m_startThread.joinable()) m_startThread.join();  // it has returned
        m_startDone = done;
        m_startThread =
            std::jthread([this, ticked = std::move(ticked), earlier = m_threads.ReleasedFlags(),
                          netRun = m_netState != -1, checkStop, done](std::stop_token stop) mutable {
                TestStartThread(stop, 0, std::move(ticked), std::move(earlier), netRun, checkStop);
                done->store(true);
            });
    } catch (const std::system_error&) {
        DebugLog("创建线程失败！");
        m_startState = 0;
        return false;
    }
    return true;
}

void CAdaptPageCore::TestStartThread(std::stop_token stop, int mode, std::vector<TASK_STRUCT> ticked,
                                     std::vector<std::shared_ptr<std::atomic<bool>>> earlier, bool netRun,
                                     std::stop_source checkStop) {
    DebugLog("CheckDeviceProcess start............");
    auto startFailed = [this](int which) {
        PageEvent ev;
        ev.message = msg::kStartFailed;
        ev.wParam = which;
        PostPageEvent(std::move(ev));
    };
    if (mode == 1) {
        if (StartNetTaskList(stop) != 0) startFailed(1);
        return;
    }
    DebugLog("更新需要测试的安装包数据");
    if (SetTaskState(ticked) == -1) {
        startFailed(0);
        return;
    }

    // Workers of an earlier run that were stopped may still be ending; the
    // device list is not rewritten under them.
    for (const auto& flag : earlier)
        while (!flag->load() && plat::SleepMs(20, stop)) {
        }
    if (stop.stop_requested()) return;

    DebugLog("开始之前获取设备信息");
    Discovery found;
    if (!netRun) {
        DebugLog("查看获取设备的线程是否运行中---如果运行中 则关闭 111111");
        if (checkStop.stop_possible() && !checkStop.stop_requested()) {
            DebugLog("关闭---获取设备信息的进程");
            checkStop.request_stop();
        }
        found = CheckAddDevicesList(stop);
        if (stop.stop_requested()) return;
    }
    PostTask([this, result = found.result, netRun] {
        if (!netRun && result != 0) {
            DebugLog("获取设备信息失败");
            Message("获取设备信息失败,请重新检查设备连接");
            m_startState = 0;
            return;
        }
        StartLocalTaskList();
    });
}

int CAdaptPageCore::SetTaskState(const std::vector<TASK_STRUCT>& ticked) {
    DebugLog("SetTaskState start");
    if (ticked.empty()) {
        DebugLog("没有选择安装包");
        PostTask([this] {
            Message("请选择需要执行的安装包");
            DebugLog("赋初始值 m_startState 00000");
        });
        return -1;
    }
    auto plan = std::make_shared<LocalTestPlan>();
    for (const TASK_STRUCT& task : ticked) {
        std::string sha1;
        const std::string path = WideToAnsi(task.path);
        SHA1().FileDigest(path, sha1);
        DebugLog("SHA1 : %s----filePath:%s", sha1.c_str(), path.c_str());
        plan->paths.push_back(task.path);
        plan->names.push_back(task.name);
        plan->apps.push_back(task.app);
        plan->sha1.push_back(sha1);
    }
    // The plan and the task list change on the owner's thread; no worker runs then.
    PostTask([this, plan] {
        m_plan = plan;
        SetTaskRows(*plan);
        DebugLog("SetTaskState end");
    });
    return 0;
}

int CAdaptPageCore::StartNetTaskList(std::stop_token stop, std::size_t localTasks, std::size_t queued) {
    const Discovery found = CheckAddDevicesList(stop);
    if (stop.stop_requested()) return 0;  // the page is closing
    if (CNetTaskManager::NetStartCheck(found.result, localTasks, queued) != 0) {
        PostTask([this] { m_netState = -1; });
        return -1;
    }
    PostTask([this] {
        StartSlotWorkers(0);
        ClearCountsForStart();
        m_netState = 2;
    });
    return 0;
}

// One thread per attached phone, each on its own adb copies, started by `begin`
// after any earlier thread of the slot is stopped; the phone is busy from now on.
void CAdaptPageCore::RestartSlotThreads(const std::function<void(int)>& begin) {
    m_pAdb.PrepareAdbCopies(DeviceCount());
    for (int s = 0; s < DeviceCount(); ++s) {
        if (m_threads.Has(s)) {
            StopThread(s);
            m_threads.Release(s);
        }
        SetLineType(s, 3);
        begin(s);
    }
}

// One test worker per attached phone; its state report follows 30 s later.
void CAdaptPageCore::StartSlotWorkers(int mode) {
    RestartSlotThreads([this, mode](int s) { BeginThread(s, mode); });
    if (DeviceCount() == 0) return;
    m_timers.KillTimer(pagetimer::kStateReport);
    m_timers.SetTimer(pagetimer::kStateReport, pagetimer::kStateReportMs);
}

// A run begins: nothing tested, finished or watched yet.
void CAdaptPageCore::ClearCountsForStart() {
    m_testState = 0;
    m_threadState = 0;
    m_finishedNum = 0;
    m_watchNum = 0;
    DebugLog("start button clicked end");
}

void CAdaptPageCore::SetTaskRows(const LocalTestPlan& plan) {
    const std::size_t netCount = NetTaskCount();
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < netCount && i < m_taskRows.size(); ++i)
        kept.push_back(m_taskRows[i][pagecol::kTaskState]);
    m_view.DeleteAllTaskRows();
    m_taskRows.clear();
    auto insert = [this](int row, const std::string& name, const std::string& state) {
        m_taskRows.emplace_back();
        m_taskRows.back()[0] = std::to_string(row + 1);
        m_view.InsertTaskRow(row, m_taskRows.back()[0]);
        SetTaskCell(row, 1, name);
        SetTaskCell(row, pagecol::kTaskState, state);
    };
    for (std::size_t i = 0; i < plan.size(); ++i)
        insert(static_cast<int>(i), WideToUtf8(plan.names[i]), "排队中");
    if (m_netState != -1) {
        for (std::size_t j = 0; j < netCount; ++j)
            insert(static_cast<int>(plan.size() + j), WideToUtf8((*m_netQueue)[j].name),
                   j < kept.size() ? kept[j] : std::string());
    }
}

int CAdaptPageCore::StartLocalTaskList() {
    DebugLog("更新设备显示的list");
    if (m_netState == -1) {
        DebugLog("起线程操作");
        if (m_plan->size() == 0) {
            DebugLog("因为本地任务数为0，所以不起线程，不用开启测试");
            Message("本地任务为0");
            m_startState = 0;
            return -2;
        }
        StartSlotWorkers(1);
    }
    ClearCountsForStart();
    m_startState = 0;
    m_timers.KillTimer(pagetimer::kNetStart);
    m_timers.KillTimer(pagetimer::kNetFetch);
    return 0;
}

void CAdaptPageCore::KillSlotWatchdogs() {
    for (int s = 0; s < kMaxSlots; ++s) m_timers.KillTimer(pagetimer::SlotWatchdog(s));
}

void CAdaptPageCore::OnStopButton() {
    if (m_initState >= 1) {
        DebugLog("OnStartBnClickedButton return:%d", m_initState);
        return;
    }
    DebugLog("stop button clicked ");
    if (m_testState != 0 && m_netState == -1) {
        DebugLog("stop button clicked return ");
        return;
    }
    for (int s = 0; s < DeviceCount(); ++s) {
        AdbCommand::KillAdbCopy(s);
        DebugLog("kill event!");
        if (m_threads.Has(s)) {
            StopThread(s);
            m_threads.Release(s);
            DebugLog("stop thread");
        }
        ClearDeviceCells(s, 5, 10);
        DebugLog("更新设备列表");
        SetLineType(s, 2);
    }
    for (std::size_t row = 0; row < m_taskRows.size(); ++row)
        SetTaskCell(static_cast<int>(row), pagecol::kTaskState, "已停止");
    m_testState = -1;
    m_finishedNum = 0;
    m_netState = -1;
    ResetRunState();
    DebugLog("stop button end");
    m_timers.KillTimer(pagetimer::kRunWatchdog);
    // Every slot's watchdog, not only the first m_watchNum: a slot that started
    // a round before a lower slot did would otherwise fire on the idle page.
    KillSlotWatchdogs();
    m_watchNum = 0;
    m_timers.KillTimer(pagetimer::kNetFetch);
    m_timers.KillTimer(pagetimer::kNetStart);
    m_plan = std::make_shared<LocalTestPlan>();
}

void CAdaptPageCore::FinishTestRun(int timedOut) {
    DebugLog("测试过程中--超时检测-----------start:%d", timedOut);
    if (timedOut) {
        for (std::size_t row = 0; row < m_taskRows.size(); ++row) {
            SetTaskCell(static_cast<int>(row), pagecol::kTaskState, "执行完毕");
            DebugLog("ret:%d ------执行完毕,第%d个包", 0, static_cast<int>(row) + 1);
        }
    }
    for (int s = 0; s < kMaxSlots; ++s) {
        if (!m_threads.Has(s)) continue;
        if (timedOut && StopThread(s) == -1) {
            DebugLog("需要手动关闭---测试失败:%d ", s);
            SetDeviceCell(s, pagecol::kDeviceResult, "测试失败");
        } else {
            DebugLog("不需要手动关闭---测试成功:%d", s);
            SetDeviceCell(s, pagecol::kDeviceResult, "测试成功");
        }
        m_threads.Release(s);
    }
    m_testState = -1;
    m_threadState = -1;
    ResetRunState();
    DebugLog("测试过程中--超时检测--------------end");
    // The run is over: its watchdogs must not fire on the idle page.
    m_timers.KillTimer(pagetimer::kRunWatchdog);
    KillSlotWatchdogs();
    m_timers.KillTimer(pagetimer::kNetFetch);
    m_timers.SetTimer(pagetimer::kNetFetch, pagetimer::kNetFetchMs);
    m_plan = std::make_shared<LocalTestPlan>();
}

void CAdaptPageCore::StopLostDevices(int slot) {
    DebugLog("StopLostDevices start Id : %d  ", slot);
    m_timers.KillTimer(pagetimer::SlotWatchdog(slot));  // fires once per silence
    AdbCommand::KillAdbCopy(slot);
    if (m_threads.Has(slot)) {
        // Stopped whatever the run state: the slot counts as finished now, so
        // nothing its worker still posts may count it again.
        StopThread(slot);
        m_threads.Release(slot);
    }
    ++m_finishedNum;
    DebugLog("StopLostDevices-----设置状态:%d", slot);
    ClearDeviceCells(slot, 4, 9);
    SetDeviceCell(slot, pagecol::kDeviceResult, "测试异常");
    DebugLog("StopLostDevices---- end-----测试异常:%d", slot);
}

void CAdaptPageCore::ResetRunState() {
    countApkNumber.fill(0);
    m_netCountApk.fill(0);
    m_testState = -1;
    m_threadState = -1;
    m_finishedNum = 0;
    m_refreshState = 0;
    m_netState = -1;
}

// ---------------------------------------------------------------- APK scan

void CAdaptPageCore::OnChooseFolder(const std::string& folder) {
    if (folder.empty()) return;
    m_apkPath = folder;
    m_view.SetFolderText(folder);
    DebugLog("select path");
    GetApkProcess();
    DebugLog("select path--end");
}

void CAdaptPageCore::GetApkProcess() {
    if (ScanRunning()) {
        m_scanThread.request_stop();
        AdbCommand::KillProcessByName("aapt");
    }
    if (m_scanThread.joinable()) m_scanThread.join();
    {
        std::lock_guard<std::mutex> lock(m_curApkLock);
        m_curApkFile.clear();
    }
    m_scanResult = -1;
    m_vecTask.clear();
    m_view.ClearApkTree();
    const std::uint64_t generation = ++m_scanGeneration;
    const std::string folder = m_apkPath;
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_scanDone = done;
    try {
        m_scanThread = std::jthread([this, folder, generation, done](std::stop_token stop) {
            DebugLog("GetApkProcess start......");
            AdbCommand adb;
            adb.SetStopToken(stop);  // a stop ends the inspection under way
            apkscan::Callbacks cb;
            cb.current = [this](const std::string& name) {
                std::lock_guard<std::mutex> lock(m_curApkLock);
                m_curApkFile = name;
            };
            cb.added = [this, generation](TASK_STRUCT task) {
                PostTask([this, generation, task] {
                    if (generation != m_scanGeneration) return;
                    m_vecTask.push_back(task);
                    m_view.AddApkTreeItem(WideToUtf8(task.name), static_cast<int>(m_vecTask.size()) - 1);
                });
            };
            const int result = apkscan::ScanFolder(folder, adb, stop, cb);
            m_scanResult = result;
            DebugLog("GetApkProcess end result: %d ", result);
            done->store(true);
        });
    } catch (const std::system_error&) {
        DebugLog(
            "apkThread = CreateThread(NULL, 0, (LPTHREAD_START_ROUTINE)GetApkProcess, (LPVOID)this, NULL, "
            "&apkThreadID)   failed");
        return;
    }
    m_timers.KillTimer(pagetimer::kApkScan);
    m_timers.SetTimer(pagetimer::kApkScan, pagetimer::kApkScanMs);
}

void CAdaptPageCore::CheckApkThread() {
    m_timers.KillTimer(pagetimer::kApkScan);
    DebugLog("CheckApkThread  start");
    std::string current;
    {
        std::lock_guard<std::mutex> lock(m_curApkLock);
        current = m_curApkFile;
    }
    const std::string text = "文件 <<" + AnsiToUtf8(current) + ">>";
    const bool running = ScanRunning();
    if (running) m_scanThread.request_stop();  // ends after the inspection it waits for
    const int result = m_scanResult.load();
    if (result != 0) AdbCommand::KillProcessByName("aapt");
    if (result == apkscan::kNonAsciiName)
        Message(text + " 的名称包含中文字符，请修改！");
    else if (result == apkscan::kTooManyFiles)
        Message("本地测试包最多为20，请减少目录中的apk包数量");
    if (running) Message(text + " 存在错误，请检查此APK安装包是否完整！");
    DebugLog("CheckApkThread  end");
}

// ---------------------------------------------------------------- view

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
