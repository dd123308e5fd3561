// The page's side of the network tasks: the fetch, message 1137, the
// automatic start, the fetch watchdog and the hand-over of a fetched queue.
#include <optional>
#include <system_error>

#include "adaptation/device_state.h"
#include "adaptation/page_core.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "service/service_request.h"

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

NetFetchSummary CAdaptPageCore::LastNetFetch() const {
    return m_net ? m_net->LastFetchSummary() : NetFetchSummary{};
}

int CAdaptPageCore::StartNetTaskList(std::stop_token stop, std::size_t localTasks, std::size_t queued) {
    const Discovery found = CheckAddDevicesList(stop);
    if (stop.stop_requested()) return 0;  // the page is closing
    if (CNetTaskManager::NetStartCheck(found.result, localTasks, queued) != 0) {
        PostTask([this] { m_netState = -1; });
        return -1;
    }
    PostTask([this] {
        BeginOutcomes();
        StartSlotWorkers(0);
        ClearCountsForStart();
        m_netState = 2;
    });
    return 0;
}
