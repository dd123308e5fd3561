#pragma once
// The data a device worker reads during a run. The page writes it before the
// workers start and never while they run; workers only read it.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "adaptation/page_messages.h"
#include "bridge/records.h"
#include "foundation/settings.h"
#include "service/net_task.h"

// The local test plan: four parallel lists indexed by local package index.
struct LocalTestPlan {
    std::vector<std::u16string> paths;  // full path of each APK
    std::vector<std::u16string> names;  // file names
    std::vector<APP_STRUCT> apps;
    std::vector<std::string> sha1;  // SHA-1 text of each file
    std::size_t size() const { return apps.size(); }
    void clear() { *this = {}; }
};

// A network task whose APK was downloaded and inspected; its position in the
// queue is its index (at most 36 entries).
struct QueuedNetTask {
    std::string deviceId;  // IMEI of the target phone, at most 127 characters
    int index = 0;
    NetTask task{};
    std::u16string path;   // apktemp/<localName>
    std::u16string name;   // localName
    APP_STRUCT apkInfo{};  // apkName set to fileName
    std::string sha1;      // as the service states it
};
using NetTaskQueue = std::vector<QueuedNetTask>;

// A slot's companion-app install as its companion phase left it.
struct RavlinInstallRecord {
    std::int32_t installOK = 0;  // 1: the companion app installed
    std::int32_t uninstallRet = 0;
    char installOut[1024] = {};
    char uninstallOut[1024] = {};
};

struct PackageRounds;

// Sees a package's per-round results and kept outputs (optional; a host that
// reports them, such as velmora-cli). Called on the worker's thread.
class IPackageRoundsObserver {
  public:
    virtual ~IPackageRoundsObserver() = default;
    // After the package's rounds (also when the worker is stopped in one of them),
    // before its results are counted and sent.
    virtual void OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds) = 0;
};

// What the page hands a worker thread when it starts one.
struct WorkerContext {
    IPageEventSink* sink = nullptr;            // target of every posted event
    std::uint64_t generation = 0;              // stamped on every event the worker posts
    const LocalTestPlan* localPlan = nullptr;  // null: no local packages
    const NetTaskQueue* netQueue = nullptr;    // null: no network tasks
    TestSettings settings;                     // copied when the run starts
    RavlinInstallRecord ravlinSaved;           // the slot's companion-phase result
    std::stop_token stop;                      // Stop, the watchdogs, page destruction
    // Sees each package's rounds; null: none.
    IPackageRoundsObserver* roundsObserver = nullptr;
    // A screenshot and the log lines at every failed stage, cold start and
    // memory per round (kept locally; the service gets the same as without).
    bool evidence = true;
};
