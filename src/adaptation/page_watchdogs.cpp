// The page's timers: the dispatch by id, the update check, the device-state
// check and report, and the watchdogs that end a silent run (7) or a silent
// slot (per-slot timers).
#include "adaptation/device_state.h"
#include "adaptation/page_core.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"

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
        case pagetimer::kLinkWatch:
            OnLinkWatchTimer();
            break;
        default:
            if (const int slot = pagetimer::SlotOfWatchdog(id); slot >= 0) StopLostDevices(slot);
            break;
    }
}

void CAdaptPageCore::OnUpdateTimer() {
    StartUpdateCheck();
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

void CAdaptPageCore::KillSlotWatchdogs() {
    for (int s = 0; s < kMaxSlots; ++s) m_timers.KillTimer(pagetimer::SlotWatchdog(s));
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
            m_outcomes.OnPhoneEnded(s, outcome::EndedBy::TimedOut);
        } else {
            DebugLog("不需要手动关闭---测试成功:%d", s);
        }
        WriteVerdict(s);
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
    ClearDeviceCells(slot, 5, 9);
    m_outcomes.OnPhoneEnded(slot, outcome::EndedBy::Lost);
    WriteVerdict(slot);
    DebugLog("StopLostDevices---- end-----测试异常:%d", slot);
}

// "测试成功" only when every round of every package passed; a phone with no
// package (a network run's phone without a task) keeps its own texts.
void CAdaptPageCore::WriteVerdict(int slot) {
    if (!m_outcomes.HasPhone(slot)) {
        if (m_netState == -1) SetDeviceCell(slot, pagecol::kDeviceResult, "未完成");
        return;
    }
    SetDeviceCell(slot, pagecol::kDeviceResult, outcome::ResultCellText(m_outcomes.Phone(slot)));
}
