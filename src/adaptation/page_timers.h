#pragma once
// The adaptation page's timers. The logic only arms and kills ids; whoever
// hosts it (a window, the terminal loop, a test) calls CAdaptPageCore::OnTimer
// when one expires. Periods are nominal milliseconds: a host scales them with
// plat::Scaled, a test fires the ids itself.
#include <cstdint>

class IPageTimers {
  public:
    virtual ~IPageTimers() = default;
    // Arms (or re-arms) the timer: it fires every ms until killed.
    virtual void SetTimer(int id, std::int64_t ms) = 0;
    virtual void KillTimer(int id) = 0;
};

namespace pagetimer {
inline constexpr int kApkScan = 4;          // APK scan watch, 10 s
inline constexpr int kRunWatchdog = 7;      // run without progress, 10 min
inline constexpr int kUpdateCheck = 10;     // update check, 30 min
inline constexpr int kNetFetch = 101;       // network task fetch, 30 min
inline constexpr int kNetStart = 102;       // network run start
inline constexpr int kFetchWatchdog = 103;  // fetch taking too long, 10 min
inline constexpr int kDeviceCheck = 106;    // device-state check, 5 min
inline constexpr int kStateReport = 107;    // state report 30 s after a start
inline constexpr int kLinkWatch = 108;      // connection states while a run or the companion phase goes, 10 s

// One watchdog per slot (8 min without a round start), clear of the ids above.
inline constexpr int kSlotWatchdogBase = 200;
inline constexpr int kSlotCount = 36;
constexpr int SlotWatchdog(int slot) {
    return kSlotWatchdogBase + slot;
}
// The slot of a watchdog id, -1 for any other id.
constexpr int SlotOfWatchdog(int id) {
    return id >= kSlotWatchdogBase && id < kSlotWatchdogBase + kSlotCount ? id - kSlotWatchdogBase : -1;
}

inline constexpr std::int64_t kRunWatchdogMs = 600000;
inline constexpr std::int64_t kSlotWatchdogMs = 480000;
inline constexpr std::int64_t kNetFetchMs = 1800000;
inline constexpr std::int64_t kApkScanMs = 10000;
inline constexpr std::int64_t kStateReportMs = 30000;
inline constexpr std::int64_t kLinkWatchMs = 10000;
}  // namespace pagetimer
