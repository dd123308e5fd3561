#pragma once
// Device-state reports ("heartBeat"): the four reports the page sends on its
// owner thread, and the five-minute check (timer 106) on a thread of its own
// that reports when the set of attached phones changed. Reports are built from
// the report list, a copy of the device list; filling it and changing the
// device list take one lock, so every report is made of whole records.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/page_core.h"
#include "bridge/records.h"
#include "service/service_request.h"

namespace statetimer {
inline constexpr std::int64_t kCheckMs = 300000;  // timer 106
// How long a reporter being destroyed waits for its queued reports (nominal).
inline constexpr std::int64_t kCloseWaitMs = 3000;
}  // namespace statetimer

// The serials of the phones present now (quick scan): 0, or -1 on failure.
using ScanPresentFn = std::function<int(std::stop_token, std::vector<std::string>&)>;
// CheckDevices of the bridge into the present list.
int ScanPresentDirect(std::stop_token stop, std::vector<std::string>& serials);

class CDeviceStateReporter : public IDeviceStateReporter {
  public:
    struct Deps {
        const CServiceRequest* request = &m_httpReq;
        std::function<std::string()> token;  // default: the login token
        ScanPresentFn scanPresent = ScanPresentDirect;
        // The four reports go out on a sender thread of their own, in order, so
        // the owner's thread (a window's) never waits on the service.
        bool background = true;
    };
    explicit CDeviceStateReporter(Deps deps);
    CDeviceStateReporter() : CDeviceStateReporter(Deps{}) {}
    // Gives the queued reports up to statetimer::kCloseWaitMs to go out; a
    // sender still waiting on the service then is left to finish on its own
    // (it holds everything it uses), so a close never hangs on a dead service.
    // Stops a running check and waits for it.
    ~CDeviceStateReporter() override;
    CDeviceStateReporter(const CDeviceStateReporter&) = delete;
    CDeviceStateReporter& operator=(const CDeviceStateReporter&) = delete;

    // The page's device list after every change (discovery, IMEI, state code).
    void SetDeviceList(const std::vector<DEVICE_STRUCT>& devices);

    // IDeviceStateReporter, on the owner's thread; each fills the report list
    // from devices and sends it. Start: every phone 3; end of the companion
    // phase and of a run: every phone 2; current states: as they are.
    void ReportRavlinInstallStart(const std::vector<DEVICE_STRUCT>& devices) override;
    void ReportRavlinInstallEnd(const std::vector<DEVICE_STRUCT>& devices) override;
    void ReportCurrentStates(const std::vector<DEVICE_STRUCT>& devices) override;
    void ReportRunEnd(const std::vector<DEVICE_STRUCT>& devices) override;

    // Timer 106: runs CheckDeviceTimer on its own thread; done (on that thread)
    // re-arms timer 106 through the owner. False while a check runs.
    bool StartDeviceCheck(std::function<void()> done);
    bool CheckRunning() const;
    // The check on the calling thread: 1 when the set changed and a report was
    // sent, 0 when nothing was sent, -1 when the scan failed.
    int CheckDeviceTimer(std::stop_token stop = {});

    std::vector<DEVICE_STRUCT> ReportList() const;
    // Waits until every report handed over so far has been sent.
    void Flush();
    // As Flush, for at most nominalMs; false when reports were still going then.
    bool FlushFor(std::int64_t nominalMs);

  private:
    // The reports waiting for the sender thread, shared with it: each carries
    // its own request object and token, so the sender needs nothing of ours.
    struct Outbox {
        struct Report {
            CServiceRequest request;
            std::string token;
            std::vector<HeartBeatDevice> beats;
        };
        std::mutex lock;
        std::condition_variable_any cv;
        std::deque<Report> pending;
        bool sending = false;
    };
    static void SenderLoop(const std::shared_ptr<Outbox>& outbox, std::stop_token stop);

    // Under the lock: takes devices as the device list (null: the list as it
    // is), fills the report list from it (lineType -1: each keeps its code)
    // and returns what to send.
    std::vector<HeartBeatDevice> Fill(const std::vector<DEVICE_STRUCT>* devices, int lineType);
    void Send(const std::vector<HeartBeatDevice>& beats);
    void Queue(std::vector<HeartBeatDevice> beats);

    Deps m_deps;
    mutable std::mutex m_lock;  // the device list copy and the report list
    std::vector<DEVICE_STRUCT> m_deviceList;
    std::vector<DEVICE_STRUCT> m_reportList;
    std::jthread m_thread;
    std::shared_ptr<std::atomic<bool>> m_done;
    std::shared_ptr<Outbox> m_outbox = std::make_shared<Outbox>();
    std::jthread m_sender;  // last: stopped first
};
