/*
 * Reports the state of the attached phones to the service and checks whether the set of phones has
 * changed. The four Report methods build a batch in Fill and pass it to Queue, which hands it to a
 * single sender thread through a shared outbox. CheckDeviceTimer, usually on a thread of its own,
 * compares a new scan with the last report list and sends directly if they differ. m_lock guards
 * the two device lists and the outbox has its own lock; neither is held while a request runs.
 */
#include "adaptation/device_state.h"

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "platform/clock.h"
#include "service/state_report.h"

int ScanPresentDirect(std::stop_token stop, std::vector<std::string>& serials) {
    static std::mutex lock;  // the present list is one for the program
    std::lock_guard<std::mutex> guard(lock);
    AdbCommand adb;
    adb.SetStopToken(stop);
    serials.clear();
    if (adb.CheckDevices() != 0) return -1;
    // Copied while the guard is still held, because another scan would refill the same shared
    // list.
    for (const DEVICE_STRUCT& d : ThePresentList().devices) serials.emplace_back(d.deviceId);
    return 0;
}

CDeviceStateReporter::CDeviceStateReporter(Deps deps) : m_deps(std::move(deps)) {
    // Members the caller left null get their defaults here, so the other methods can use them
    // unchecked.
    if (!m_deps.request) m_deps.request = &m_httpReq;
    if (!m_deps.token) m_deps.token = [] { return GetLoginData().token; };
    if (!m_deps.scanPresent) m_deps.scanPresent = ScanPresentDirect;
}

CDeviceStateReporter::~CDeviceStateReporter() {
    if (m_sender.joinable()) {
        const bool sent = FlushFor(statetimer::kCloseWaitMs);
        // A stopped sender still sends what is queued, then ends.
        m_sender.request_stop();
        // True means nothing is queued or being sent, so the sender is idle and the join returns
        // soon.
        if (sent) {
            m_sender.join();
        } else {
            DebugLog("UpDeviceStateRequest----服务端没有回应，不再等待");
            m_sender.detach();
        }
    }
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
}

void CDeviceStateReporter::SetDeviceList(const std::vector<DEVICE_STRUCT>& devices) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_deviceList = devices;
}

std::vector<DEVICE_STRUCT> CDeviceStateReporter::ReportList() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reportList;
}

std::vector<HeartBeatDevice> CDeviceStateReporter::Fill(const std::vector<DEVICE_STRUCT>* devices,
                                                        int lineType) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (devices) m_deviceList = *devices;
    m_reportList.clear();
    std::vector<HeartBeatDevice> beats;
    // The loop variable is a copy, so a code forced by lineType goes into the report while
    // m_deviceList keeps its own.
    for (DEVICE_STRUCT d : m_deviceList) {
        if (lineType >= 0) d.lineType = lineType;
        m_reportList.push_back(d);
        beats.push_back({d.imei, d.brandName, d.deviceName, d.sysVersion, d.lineType});
    }
    // Idle is set in both lists; busy at the phase start only in the report.
    if (lineType == 2) {
        for (DEVICE_STRUCT& d : m_deviceList) d.lineType = 2;
    }
    return beats;
}

void CDeviceStateReporter::Send(const std::vector<HeartBeatDevice>& beats) {
    std::string reply;
    m_deps.request->UpDeviceStateRequest(m_deps.token(), beats, reply);
}

void CDeviceStateReporter::Queue(std::vector<HeartBeatDevice> beats) {
    if (!m_deps.background) {
        Send(beats);
        return;
    }
    Outbox& box = *m_outbox;
    std::lock_guard<std::mutex> lock(box.lock);
    // The token is fetched now, so a report goes out with the login that was current when it was
    // queued, even if it waits.
    box.pending.push_back({*m_deps.request, m_deps.token(), std::move(beats)});
    if (!m_sender.joinable()) {
        try {
            m_sender = std::jthread([box = m_outbox](std::stop_token stop) { SenderLoop(box, stop); });
        } catch (const std::system_error&) {
            DebugLog("UpDeviceStateRequest----线程创建失败");
            // Without a sender nothing would empty the queue and Flush would wait forever.
            // m_sender stays unjoinable, so the next report tries to start the thread again.
            box.pending.clear();
            return;
        }
    }
    box.cv.notify_all();
}

void CDeviceStateReporter::SenderLoop(const std::shared_ptr<Outbox>& outbox, std::stop_token stop) {
    Outbox& box = *outbox;
    std::unique_lock<std::mutex> lock(box.lock);
    // After a stop the wait still returns true while reports are pending; it gives false, ending
    // the loop, only once the queue is empty.
    while (box.cv.wait(lock, stop, [&box] { return !box.pending.empty(); })) {
        Outbox::Report report = std::move(box.pending.front());
        box.pending.pop_front();
        // Set under the same lock as the pop; otherwise Flush could see an empty queue while this
        // report is still on its way.
        box.sending = true;
        lock.unlock();
        std::string reply;
        report.request.UpDeviceStateRequest(report.token, report.beats, reply);
        lock.lock();
        box.sending = false;
        box.cv.notify_all();
    }
}

void CDeviceStateReporter::Flush() {
    Outbox& box = *m_outbox;
    std::unique_lock<std::mutex> lock(box.lock);
    box.cv.wait(lock, [&box] { return box.pending.empty() && !box.sending; });
}

bool CDeviceStateReporter::FlushFor(std::int64_t nominalMs) {
    Outbox& box = *m_outbox;
    std::unique_lock<std::mutex> lock(box.lock);
    return box.cv.wait_for(lock, plat::Scaled(nominalMs),
                           [&box] { return box.pending.empty() && !box.sending; });
}

void CDeviceStateReporter::ReportRavlinInstallStart(const std::vector<DEVICE_STRUCT>& devices) {
    std::vector<HeartBeatDevice> beats = Fill(&devices, 3);
    DebugLog("UpDeviceStateRequest----安装Ravlin 上传结果");
    Queue(std::move(beats));
}

void CDeviceStateReporter::ReportRavlinInstallEnd(const std::vector<DEVICE_STRUCT>& devices) {
    std::vector<HeartBeatDevice> beats = Fill(&devices, 2);
    DebugLog("UpDeviceStateRequest----安装Ravlin ----完毕------上传结果");
    Queue(std::move(beats));
}

void CDeviceStateReporter::ReportCurrentStates(const std::vector<DEVICE_STRUCT>& devices) {
    std::vector<HeartBeatDevice> beats = Fill(&devices, -1);
    DebugLog("UpDeviceStateRequest----开始执行app------上传结果");
    Queue(std::move(beats));
}

void CDeviceStateReporter::ReportRunEnd(const std::vector<DEVICE_STRUCT>& devices) {
    std::vector<HeartBeatDevice> beats = Fill(&devices, 2);
    DebugLog("UpDeviceStateRequest---执行完毕app------上传结果");
    Queue(std::move(beats));
}

bool CDeviceStateReporter::CheckRunning() const {
    // A finished thread stays joinable until it is joined, so the flag is what tells a running
    // check from an ended one.
    return m_thread.joinable() && m_done && !m_done->load();
}

bool CDeviceStateReporter::StartDeviceCheck(std::function<void()> done) {
    if (CheckRunning()) return false;
    if (m_thread.joinable()) m_thread.join();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    m_done = finished;
    m_thread = std::jthread([this, done = std::move(done), finished](std::stop_token stop) {
        CheckDeviceTimer(stop);
        if (done && !stop.stop_requested()) done();
        // Set after done has returned, so a StartDeviceCheck made from inside done is refused
        // instead of trying to join its own thread.
        finished->store(true);
    });
    return true;
}

int CDeviceStateReporter::CheckDeviceTimer(std::stop_token stop) {
    DebugLog("CheckDeviceTimer----start");
    std::vector<std::string> present;
    if (m_deps.scanPresent(stop, present) != 0) {
        DebugLog("CheckDeviceTimer----end");
        return -1;
    }
    std::vector<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The comparison is with what was last reported, not with m_deviceList, which
        // SetDeviceList may have changed since.
        for (const DEVICE_STRUCT& d : m_reportList) reported.emplace_back(d.deviceId);
    }
    const DeviceSetChange change = CompareDeviceSets(reported, present);
    const int upType = change == DeviceSetChange::kChanged ? 1 : 0;
    DebugLog("--CheckDeviceTimer--upType:%d", upType);
    if (upType == 1) {
        DebugLog("--CheckDeviceTimer--   复制数据------");
        // The scan only decides whether to report. What is sent comes from m_deviceList, each
        // phone with its own code.
        std::vector<HeartBeatDevice> beats = Fill(nullptr, -1);
        DebugLog("--CheckDeviceTimer--UpDeviceStateRequest----5分钟检测----上传结果");
        Send(beats);
    }
    DebugLog("CheckDeviceTimer----end");
    return upType;
}
