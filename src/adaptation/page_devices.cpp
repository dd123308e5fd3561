// The device list (discovery in the roster's order, rows that keep their
// results across a rebuild, connection states, the refresh button, line
// types) and the APK folder scan of the page.
#include <cstring>
#include <system_error>

#include "adaptation/device_state.h"
#include "adaptation/page_core.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"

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
    DeviceList& list = TheDeviceList();
    if (list.devices.size() > static_cast<std::size_t>(kMaxSlots)) {
        found.devices = list.devices;
        found.tooMany = true;
        return found;
    }
    // The workers read the program-wide list by slot: it takes the roster's
    // order too, so the same phone has the same slot in every session.
    m_roster.UseFile(SlotOrderFilePath());
    m_roster.Order(list.devices);
    found.devices = list.devices;
    found.result = found.devices.empty() ? -2 : 0;
    // The slots' adb copies are made here, off the owner's thread: a first run
    // copies the tool for every phone.
    adb.PrepareAdbCopies(static_cast<int>(found.devices.size()));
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
        std::vector<std::string> before, after;
        for (const auto& entry : m_vecSlot) before.push_back(entry.second);
        for (const DEVICE_STRUCT& d : found.devices)
            after.emplace_back(d.deviceId, strnlen(d.deviceId, sizeof d.deviceId));
        // A phone still there keeps its row's results, its companion record and its
        // outcomes in its new slot.
        const std::vector<int> from = CDeviceRoster::PreviousSlots(before, after);
        const auto oldRows = std::move(m_deviceRows);
        std::array<RavlinInstallRecord, kMaxSlots> ravlin{};
        m_vecSlot.clear();
        m_view.DeleteAllDeviceRows();
        m_deviceRows.clear();
        m_devices = found.devices;
        if (m_states) m_states->SetDeviceList(m_devices);
        for (std::size_t s = 0; s < m_devices.size(); ++s) {
            const DEVICE_STRUCT& d = m_devices[s];
            const int row = static_cast<int>(s);
            m_vecSlot.emplace_back(row, after[s]);
            m_deviceRows.emplace_back();
            m_deviceRows.back()[0] = std::to_string(row + 1);
            m_view.InsertDeviceRow(row, m_deviceRows.back()[0]);
            SetDeviceCell(row, 1, AnsiToUtf8(d.brandName));
            SetDeviceCell(row, 2, AnsiToUtf8(d.deviceName));
            SetDeviceCell(row, 3, AnsiToUtf8(d.sysVersion));
            SetDeviceCell(row, pagecol::kDeviceLine, roster::LinkText(roster::Link::kConnected));
            const int was = from[s];
            if (was < 0) continue;
            ravlin[s] = m_ravlinSaved[static_cast<std::size_t>(was)];
            for (int c = pagecol::kDeviceTask; c <= pagecol::kDeviceResult; ++c) {
                const std::string& text = oldRows[static_cast<std::size_t>(was)][static_cast<std::size_t>(c)];
                if (!text.empty()) SetDeviceCell(row, c, text);
            }
        }
        m_ravlinSaved = ravlin;
        m_outcomes.RemapSlots(before, after);
        m_roster.SetSlots(after);
        DebugLog("update device list  end");
    }
    m_refreshState = 0;
    return found.result;
}

void CAdaptPageCore::OnSlotThreadsStarting() {
    for (int s = 0; s < DeviceCount(); ++s) ClearDeviceCells(s, pagecol::kDeviceTask, pagecol::kDeviceResult);
    if (DeviceCount() == 0) return;
    m_timers.KillTimer(pagetimer::kLinkWatch);
    m_timers.SetTimer(pagetimer::kLinkWatch, pagetimer::kLinkWatchMs);
}

void CAdaptPageCore::OnLinkWatchTimer() {
    if (m_testState != 0 && m_netState == -1 && m_initState != 2) {
        m_timers.KillTimer(pagetimer::kLinkWatch);
        return;
    }
    if (LinkPollRunning()) return;                     // adb is slow to answer: the next tick asks again
    if (m_linkThread.joinable()) m_linkThread.join();  // it has returned
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_linkDone = done;
    try {
        // The shared adb, never a slot's copy: the workers' commands go on undisturbed.
        m_linkThread = std::jthread([this, done] {
            std::string output;
            m_pAdb.RunCommand2("adb devices", output);
            if (!m_pAdb.StopRequested()) {
                PostTask([this, listing = ParseAdbDevices(output, false)] { ApplyLinks(listing); });
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        DebugLog("连接状态检测线程创建失败");
        done->store(true);
    }
}

void CAdaptPageCore::ApplyLinks(const DeviceListing& listing) {
    for (int slot : m_roster.ApplyListing(listing)) {
        const char* text = roster::LinkText(m_roster.LinkOf(slot));
        DebugLog("设备连接状态:%d---%s", slot, text);
        SetDeviceCell(slot, pagecol::kDeviceLine, text);
    }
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
        AdbCommand::KillOwnTool("aapt");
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
    if (result != 0) AdbCommand::KillOwnTool("aapt");
    if (result == apkscan::kNonAsciiName)
        Message(text + " 的名称包含中文字符，请修改！");
    else if (result == apkscan::kTooManyFiles)
        Message("本地测试包最多为20，请减少目录中的apk包数量");
    if (running) Message(text + " 存在错误，请检查此APK安装包是否完整！");
    DebugLog("CheckApkThread  end");
}
