#pragma once
// What the adaptation page's logic receives from its threads: queued events
// carrying the message number, wParam and an owned record. Workers only post;
// every state change happens on the receiver's owner thread.
#include <cstdint>
#include <memory>

namespace msg {
inline constexpr int kApiRunEnded = 1124;  // also: login cancelled (main window)
inline constexpr int kLoginSucceeded = 1125;
inline constexpr int kThreadState = 1128;      // device worker step, wParam code 10..48, ThreadMsg
inline constexpr int kTaskThread = 1137;       // network-task thread, wParam 101 / 102
inline constexpr int kRavlinState = 1139;      // companion-install thread, codes 32..38, ThreadMsg
inline constexpr int kStartFailed = 1142;      // test-start thread, wParam 0 local / 1 network
inline constexpr int kDeviceId = 1143;         // companion-install thread, wParam 0 read / 1 not, DeviceIdMsg
inline constexpr int kDeviceCheckDone = 1144;  // device-check thread
inline constexpr int kPackageRounds =
    1150;  // device worker: a package's classified rounds, PackageOutcomeMsg
}  // namespace msg

// The 38-byte state record of a worker (message 1128 and 1139).
struct ThreadMsg {
    std::uint8_t slot;
    std::uint8_t taskKind;  // 0 local package, 1 network task
    std::uint8_t msgType;
    std::uint8_t taskRow;
    std::uint8_t round;
    std::uint8_t column;  // code 12: the network-task ordinal
    char text[32];        // system code page, at most 31 bytes, cut on a character boundary
};
static_assert(sizeof(ThreadMsg) == 38);

// The 161-byte device-identifier record (message 1143), zero-filled before use.
struct DeviceIdMsg {
    std::uint8_t slot;
    char imei[32];
    char serial[128];  // deviceId of the slot's DEVICE_STRUCT
};
static_assert(sizeof(DeviceIdMsg) == 161);

struct PackageOutcomeMsg;  // adaptation/ravlin_report.h

struct PageEvent {
    int message = 0;
    std::int64_t wParam = 0;
    std::unique_ptr<ThreadMsg> threadMsg;                    // 1128, 1139
    std::unique_ptr<DeviceIdMsg> deviceIdMsg;                // 1143
    std::shared_ptr<const PackageOutcomeMsg> packageRounds;  // 1150
    // The posting slot thread's generation (0: not a slot thread). A slot that
    // was stopped gets a new generation, so its worker's late events are dropped.
    std::uint64_t generation = 0;
};

// Thread-safe: any thread may post; the receiver handles events in order on
// its owner thread.
class IPageEventSink {
  public:
    virtual ~IPageEventSink() = default;
    virtual void PostPageEvent(PageEvent event) = 0;
};
