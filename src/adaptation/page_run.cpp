// Start and end of a run: the Start button and its test-start thread, the
// local and network starts of the slot workers, the Stop button, and the
// reset of the run state.
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "adaptation/evidence.h"
#include "adaptation/main_test_phone.h"
#include "adaptation/page_core.h"
#include "foundation/debug_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/clock.h"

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

// One thread per attached phone, each on its own adb copies, started by `begin`
// after any earlier thread of the slot is stopped; the phone is busy from now on.
void CAdaptPageCore::RestartSlotThreads(const std::function<void(int)>& begin) {
    m_pAdb.PrepareAdbCopies(DeviceCount());
    OnSlotThreadsStarting();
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

// A run begins: the last run's outcomes no longer stand for the rows. The
// model is of the run's kind: local packages, or the network tasks.
void CAdaptPageCore::BeginOutcomes() {
    TheEvidenceBoard().Clear();
    m_outcomes.Clear();
    const bool network = m_netState != -1;
    m_outcomes.SetTaskKind(network ? 1 : 0);
    std::vector<COutcomeModel::Package> packages;
    auto field = [](const char* text, std::size_t size) {
        return AnsiToUtf8(std::string(text, strnlen(text, size)));
    };
    if (network) {
        for (const QueuedNetTask& e : *m_netQueue)
            packages.push_back({WideToUtf8(e.name),
                                field(e.apkInfo.packageName, sizeof e.apkInfo.packageName),
                                field(e.apkInfo.versionName, sizeof e.apkInfo.versionName), e.deviceId,
                                NetTaskRounds(e.task, 0)});
    } else {
        for (std::size_t i = 0; i < m_plan->size(); ++i) {
            const APP_STRUCT& app = m_plan->apps[i];
            packages.push_back({i < m_plan->names.size() ? WideToUtf8(m_plan->names[i]) : std::string(),
                                field(app.packageName, sizeof app.packageName),
                                field(app.versionName, sizeof app.versionName), "", 0});
        }
    }
    m_outcomes.SetPlan(std::move(packages), GetTestSettings().testTimes);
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
        BeginOutcomes();
        StartSlotWorkers(1);
    }
    ClearCountsForStart();
    m_startState = 0;
    m_timers.KillTimer(pagetimer::kNetStart);
    m_timers.KillTimer(pagetimer::kNetFetch);
    return 0;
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

void CAdaptPageCore::ResetRunState() {
    countApkNumber.fill(0);
    m_netCountApk.fill(0);
    m_testState = -1;
    m_threadState = -1;
    m_finishedNum = 0;
    m_refreshState = 0;
    m_netState = -1;
}
