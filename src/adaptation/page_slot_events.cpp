// The page's handling of what slot threads post: worker state codes (1128),
// the companion phase's codes (1139) and device identifiers (1143), and the
// companion phase's start and end.
#include <cstring>

#include "adaptation/device_state.h"
#include "adaptation/page_core.h"
#include "adaptation/update_checker.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/text.h"

namespace {

std::string ThreadText(const ThreadMsg& msg) {
    return AnsiToUtf8(std::string(msg.text, strnlen(msg.text, sizeof msg.text)));
}

}  // namespace

int CAdaptPageCore::OnRecvThreadMsg(int code, const ThreadMsg& msg) {
    DebugLog("OnRecvThreadMsg start......msgType:%d,event:%d ", msg.msgType, code);
    DebugLog("phoneNumber = %d ", DeviceCount());
    const std::string text = ThreadText(msg);
    const int slot = msg.slot;
    const int localCount = static_cast<int>(m_plan->size());
    const int row = msg.taskKind == 0 ? msg.taskRow : msg.taskRow + localCount;
    m_outcomes.OnCode(code, msg);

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
            // A local run also tries the phone's queued network tasks; that one of
            // them is no longer the phone's to claim is not what the tester asked.
            if (m_netState != -1) SetDeviceCell(slot, pagecol::kDeviceTask, text);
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
