#pragma once
// One simulated phone: its listener, its state (packages, processes, log,
// files) and the clock-driven events (crashes, log noise, disappearance).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"

namespace phonesim {

class Connection;

inline constexpr const char* kCompanionPackage = "com.quorvel.qa.ravlin";
inline constexpr const char* kCompanionActivity = "com.quorvel.qa.ravlin.FristActivity";
inline constexpr const char* kMonkeyName = "com.android.commands.monkey";

struct Package {
    std::string name;
    std::string versionCode;
    std::string versionName;
    std::string activity;  // launchable activity, "" when none
    int appId = 0;         // 10000 + n
};

struct Proc {
    int pid = 0;
    int ppid = 0;
    std::string user;
    std::string name;
    std::string package;         // "" for monkey and shell processes
    std::int64_t crashAtMs = 0;  // nominal time of a simulated crash; 0: none
};

struct LogEntry {
    std::uint64_t seq = 0;
    std::int64_t wallMs = 0;
    int pid = 0;
    int tid = 0;
    char prio = 'I';
    std::string tag;
    std::string msg;
};

// The stack trace of the simulated Java crash of package, line by line
// (exception, frames, "Caused by:"), as AndroidRuntime and monkey print it.
std::vector<std::string> JavaCrashTrace(const std::string& package);

// Prints a line to phonesim's log (standard error), serialised.
void Trace(const std::string& line);

class Phone {
  public:
    Phone(int index, PhoneConfig config, std::filesystem::path root);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    bool Listen();  // binds the port; false on failure
    void Start();   // accept thread
    void Stop();    // closes the listener and every connection, joins threads

    int Index() const { return index_; }
    int Port() const { return port_; }
    std::string Serial() const { return "127.0.0.1:" + std::to_string(port_); }
    const PhoneConfig& Config() const { return config_; }
    bool Gone() const { return gone_.load(); }
    std::string Banner() const;
    // ro.build.version.sdk as a number, and the adb features the phone
    // advertises for it: none below 24 (shell on a pty, pushed installs),
    // shell_v2 and cmd from 24, stat_v2 and ls_v2 from 26.
    int Sdk() const;
    std::string Features() const;
    bool HasShellV2() const { return Sdk() >= 24; }
    // Android 8's toybox ps lists only the caller's shell unless given -A.
    bool HasToyboxPs() const { return Sdk() >= 26; }

    // Called by the farm's ticker: crashes due, log noise, disappearance.
    void Tick(std::int64_t nowMs);
    void OnConnected();  // a host completed the handshake

    // Files: every phone path maps below the phone's own folder; ".." never
    // leaves it, and /sdcard, /storage/emulated/0 are /mnt/sdcard.
    std::filesystem::path HostPath(std::string_view phonePath) const;

    // Properties; nullopt when the property is unreadable by a fault.
    std::map<std::string, std::string> Properties() const;

    // State, all thread-safe.
    std::optional<Package> FindPackage(const std::string& name);
    std::vector<Package> Packages();
    void InstallPackage(Package pkg);
    bool UninstallPackage(const std::string& name);
    int NewPid();
    int StartProcess(Proc proc);  // returns the pid
    std::optional<Proc> FindProcess(int pid);
    std::optional<Proc> FindProcessByName(const std::string& name);
    bool EndProcess(int pid, bool crashed);
    void ForceStop(const std::string& package);
    std::vector<Proc> Processes();
    bool WasCrashed(int pid);
    // An app died within the last 5 min: its crash dialog still shows (the
    // system dismisses it on its own only after that long).
    bool RecentlyCrashed();

    void AddLog(char prio, int pid, int tid, std::string tag, std::string msg);
    std::vector<LogEntry> LogsSince(std::uint64_t seq);
    void ClearLog();

    // For WaitFor predicates, which run with the state lock held.
    bool HasProcessLocked(int pid) const { return procs_.count(pid) > 0; }
    bool WasCrashedLocked(int pid) const { return crashed_.count(pid) > 0; }
    bool HasLogLocked(std::uint64_t seq) const { return !log_.empty() && log_.back().seq >= seq; }

    // Waits until pred() holds (true), stop is requested or the nominal time
    // passes (false). pred runs with the state lock held.
    bool WaitFor(std::stop_token stop, std::int64_t nominalMs, const std::function<bool()>& pred);

  private:
    void AcceptLoop(std::stop_token stop);
    void Vanish();
    void ReapConnections(bool all);
    void EndProcessLocked(int pid, bool crashed);

    const int index_;
    const PhoneConfig config_;
    const std::filesystem::path root_;
    unsigned ticks_ = 0;  // the ticker's thread only
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> gone_{false};
    std::jthread acceptThread_;

    std::mutex connMutex_;
    std::vector<std::unique_ptr<Connection>> connections_;

    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::map<std::string, Package> packages_;
    std::map<int, Proc> procs_;
    std::set<int> crashed_;
    std::int64_t lastCrashMs_ = -1;  // nominal
    std::deque<LogEntry> log_;
    std::uint64_t nextSeq_ = 1;
    int nextPid_ = 3100;
    int nextAppId_ = 10120;
    std::int64_t firstConnectMs_ = 0;
    std::int64_t nextNoiseMs_ = 0;
    unsigned noiseCount_ = 0;
};

}  // namespace phonesim
