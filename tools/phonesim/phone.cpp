/*
 * Holds the state of one simulated phone and runs its life: hosts connect to its local port, apps
 * are installed, started and ended, and the clock brings crashes, log noise and disappearance. The
 * accept thread gives each new socket to a Connection and reaps the finished ones, while Tick,
 * driven from another thread, fires the timed events. Packages, processes and the log share the
 * lock m_, and process changes and new log lines wake cv_, on which WaitFor sleeps; the connection
 * list has its own lock. Listen has to succeed before Start, and Stop ends the threads before the
 * listener is closed.
 */
#include "phone.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "connection.h"
#include "platform/clock.h"
#include "wire.h"

namespace phonesim {

namespace {
std::mutex traceMutex;
// Beyond this many lines the oldest are dropped. Sequence numbers keep rising regardless, so a
// reader's position stays meaningful.
constexpr size_t kLogCapacity = 5000;
// Author of the log lines that come from the system rather than an app. Pids handed out by the
// phone start above 3100 and so do not meet it.
constexpr int kSystemServerPid = 912;

// Real time, used only to stamp log lines. Crashes, noise and disappearance are timed by
// plat::NowNominalMs instead, and the two must not be compared.
std::int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// SDK level of an Android release ("8.1.0" -> 27), for ro.build.version.sdk.
std::string SdkOf(const std::string& release) {
    // atoi stops at the dot, so "7.1.2" gives major 7 and minor 1, hence "25". "12" has no dot,
    // takes minor 0 and gives "31".
    const int major = std::atoi(release.c_str());
    const auto dot = release.find('.');
    const int minor = dot == std::string::npos ? 0 : std::atoi(release.c_str() + dot + 1);
    switch (major) {
        case 4:
            return minor >= 4 ? "19" : "18";
        case 5:
            return minor >= 1 ? "22" : "21";
        case 6:
            return "23";
        case 7:
            return minor >= 1 ? "25" : "24";
        case 8:
            return minor >= 1 ? "27" : "26";
        case 9:
            return "28";
        case 10:
            return "29";
        case 11:
            return "30";
        case 12:
            return "31";
        case 13:
            return "33";
        case 14:
            return "34";
        default:
            // Releases outside the list, and text that is not a number, count as 29, the same
            // value Sdk falls back to.
            return "29";
    }
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

// The lock keeps lines from different threads whole, and the flush gets them out even if the
// process is killed right after.
void Trace(const std::string& line) {
    std::lock_guard lock(traceMutex);
    std::fprintf(stderr, "phonesim: %s\n", line.c_str());
    std::fflush(stderr);
}

Phone::Phone(int index, PhoneConfig config, std::filesystem::path root)
    : index_(index), config_(std::move(config)), root_(std::move(root)) {
    // Errors from creating the folders are dropped, so a failure here does not throw from the
    // constructor.
    std::error_code ec;
    std::filesystem::create_directories(root_ / "mnt/sdcard", ec);
    std::filesystem::create_directories(root_ / "data/local/tmp", ec);
    if (config_.companionInstalled)
        packages_[kCompanionPackage] =
            Package{kCompanionPackage, "1", "1.0.0.1", kCompanionActivity, nextAppId_++};
    AddLog('I', 1, 1, "init", "starting service 'adbd'...");
    AddLog('I', kSystemServerPid, kSystemServerPid, "SystemServer", "Entered the Android system server!");
}

Phone::~Phone() {
    // The threads use the members, so they have to end before the members are destroyed. A second
    // Stop is harmless: the thread is no longer joinable, the list is empty and listenFd_ is -1.
    Stop();
}

bool Phone::Listen() {
    // ListenLocal fills in port_, from which Serial is built, so the serial means something only
    // after this has succeeded.
    listenFd_ = ListenLocal(config_.port, &port_);
    return listenFd_ >= 0;
}

void Phone::Start() {
    acceptThread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

void Phone::Stop() {
    // The accept thread ends first: after the join nobody can add a connection behind the reaping
    // below or still poll the descriptor that is then closed.
    if (acceptThread_.joinable()) {
        acceptThread_.request_stop();
        acceptThread_.join();
    }
    ReapConnections(true);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    std::lock_guard lock(m_);
    cv_.notify_all();
}

void Phone::AcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested() && !gone_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms timeout bounds how long a stop or a disappearance goes unnoticed, and lets
        // finished connections be reaped when no host calls.
        const int r = poll(&p, 1, 100);
        ReapConnections(gone_);
        if (r <= 0 || gone_) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // Sends small replies at once instead of holding them back to be merged with later ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_unique<Connection>(*this, fd);
        conn->Start();
        std::lock_guard lock(connMutex_);
        connections_.push_back(std::move(conn));
    }
    // A connection added just as the phone vanished has missed the Shutdown in Vanish. With gone_
    // set, this call ends it.
    ReapConnections(gone_);
    // A phone that is gone refuses new connections.
    if (gone_ && listenFd_ >= 0) {
        // After a plain stop the descriptor stays open for Stop to close. Setting it to -1 here
        // keeps Stop from closing it a second time.
        close(listenFd_);
        listenFd_ = -1;
    }
}

// Takes finished connections, or all of them, off the list in two stages: they are shut down and
// moved out under the lock, then destroyed after it is released. Joining under the lock would hold
// up Vanish, which needs it too.
void Phone::ReapConnections(bool all) {
    std::vector<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard lock(connMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->Done()) {
                (*it)->Shutdown();
                ended.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    ended.clear();  // joins outside the lock
}

void Phone::Vanish() {
    // The exchange lets only the first call through, so the trace line and the shutdowns happen
    // once.
    if (gone_.exchange(true)) return;
    Trace(Serial() + ": disappears");
    {
        std::lock_guard lock(connMutex_);
        // Only shuts the connections down; the accept thread destroys them when it next reaps.
        for (auto& c : connections_) c->Shutdown();
    }
    // gone_ was set without this lock. Taking it before notifying means a waiter has either not
    // yet checked its predicate, and will see gone_, or is already asleep and gets the wake-up.
    // Without it the notice could fall between the two and be lost.
    std::lock_guard lock(m_);
    cv_.notify_all();
}

void Phone::OnConnected() {
    std::lock_guard lock(m_);
    // Zero means no host has connected yet. Later handshakes leave the time alone, so a reconnect
    // does not restart the countdown to the disappearance.
    if (firstConnectMs_ == 0) firstConnectMs_ = plat::NowNominalMs();
}

std::string Phone::Banner() const {
    const std::string name = Lower(config_.brand) + "_sim";
    std::string banner = "device::ro.product.name=" + name + ";ro.product.model=" + config_.model +
                         ";ro.product.device=" + name + ";";
    // A phone below SDK 24 has no features, and the key is then left out of the banner altogether.
    const std::string features = Features();
    if (!features.empty()) banner += "features=" + features;
    return banner;
}

// Reads the merged properties rather than the release, so an SDK set in the config also decides
// the features and the shell protocol. Release 9 with ro.build.version.sdk set to 25 advertises
// just "shell_v2,cmd".
int Phone::Sdk() const {
    const auto props = Properties();
    const auto it = props.find("ro.build.version.sdk");
    return it == props.end() ? 29 : std::atoi(it->second.c_str());
}

std::string Phone::Features() const {
    // What adbd of that version advertises.
    const int sdk = Sdk();
    if (sdk < 24) return "";
    if (sdk < 26) return "shell_v2,cmd";
    if (sdk < 29) return "shell_v2,cmd,stat_v2,ls_v2";
    return "shell_v2,cmd,stat_v2,ls_v2,abb_exec";
}

std::map<std::string, std::string> Phone::Properties() const {
    // ro.serialno comes from the index, so the phone with index 2 reports SIM10002. It is not the
    // address that Serial returns.
    std::map<std::string, std::string> p = {
        {"ro.product.brand", config_.brand},
        {"ro.product.manufacturer", config_.brand},
        {"ro.product.model", config_.model},
        {"ro.product.name", Lower(config_.brand) + "_sim"},
        {"ro.product.device", Lower(config_.brand) + "_sim"},
        {"ro.build.version.release", config_.release},
        {"ro.build.version.sdk", SdkOf(config_.release)},
        {"ro.product.cpu.abi", "arm64-v8a"},
        {"ro.serialno", "SIM" + std::to_string(10000 + index_)},
        {"ro.build.type", "user"},
        {"ro.debuggable", "0"},
        {"ro.secure", "1"},
        {"sys.boot_completed", "1"},
        {"persist.sys.timezone", "Asia/Shanghai"},
        {"gsm.version.baseband", "SIM-BASEBAND-1.0"},
    };
    // Runs last so that config entries replace the defaults above as well as adding new keys.
    for (const auto& [k, v] : config_.props) p[k] = v;
    return p;
}

// Resolves the path as text, part by part, before the storage aliases are applied.
// "/sdcard/../../data/x" loses sdcard to the first "..", the second finds nothing to remove, and
// the result is data/x below the phone's folder.
std::filesystem::path Phone::HostPath(std::string_view phonePath) const {
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes the size itself, so an empty path or one ending in a slash takes one more
    // round with an empty part, which is skipped.
    while (i <= phonePath.size()) {
        size_t j = phonePath.find('/', i);
        if (j == std::string_view::npos) j = phonePath.size();
        const std::string part(phonePath.substr(i, j - i));
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    // The shared storage has several names on a phone.
    if (!parts.empty() && parts[0] == "sdcard") {
        parts.erase(parts.begin());
        parts.insert(parts.begin(), {"mnt", "sdcard"});
    } else if (parts.size() >= 3 && parts[0] == "storage" && parts[1] == "emulated" && parts[2] == "0") {
        // "/storage/emulated/0/DCIM" loses its first three parts and becomes mnt/sdcard/DCIM, the
        // same place "/sdcard/DCIM" leads to.
        parts.erase(parts.begin(), parts.begin() + 3);
        parts.insert(parts.begin(), {"mnt", "sdcard"});
    }
    std::filesystem::path p = root_;
    for (const std::string& part : parts) p /= part;
    return p;
}

// Returns a copy, because another thread may change or erase the entry as soon as the lock is
// released.
std::optional<Package> Phone::FindPackage(const std::string& name) {
    std::lock_guard lock(m_);
    auto it = packages_.find(name);
    if (it == packages_.end()) return std::nullopt;
    return it->second;
}

std::vector<Package> Phone::Packages() {
    std::lock_guard lock(m_);
    std::vector<Package> out;
    for (const auto& [n, p] : packages_) out.push_back(p);
    return out;
}

void Phone::InstallPackage(Package pkg) {
    std::lock_guard lock(m_);
    auto old = packages_.find(pkg.name);
    // An update keeps the app id the package already had, and a new package takes the next one.
    // Whatever id the caller put in pkg is overwritten.
    pkg.appId = old != packages_.end() ? old->second.appId : nextAppId_++;
    // The pids are gathered first because EndProcessLocked erases from procs_, which would
    // invalidate the iterator of a loop still running over it.
    std::vector<int> running;
    for (const auto& [pid, p] : procs_)
        if (p.package == pkg.name) running.push_back(pid);
    for (int pid : running) EndProcessLocked(pid, false);
    packages_[pkg.name] = pkg;
    cv_.notify_all();
}

// Returns false and changes nothing when the package is not installed. The app id goes with the
// entry, so a later install gets a new one.
bool Phone::UninstallPackage(const std::string& name) {
    std::lock_guard lock(m_);
    if (packages_.erase(name) == 0) return false;
    std::vector<int> running;
    for (const auto& [pid, p] : procs_)
        if (p.package == name) running.push_back(pid);
    for (int pid : running) EndProcessLocked(pid, false);
    cv_.notify_all();
    return true;
}

// Reserves a pid without registering a process. Steps run from 3 to 9: from 3100, where 3100 % 7
// is 6, the next is 3109, and from there, with remainder 1, it is 3113.
int Phone::NewPid() {
    std::lock_guard lock(m_);
    nextPid_ += 3 + (nextPid_ % 7);
    return nextPid_;
}

int Phone::StartProcess(Proc proc) {
    std::lock_guard lock(m_);
    // Zero asks for a fresh pid. A caller that already reserved one with NewPid passes it in, and
    // an entry with the same pid would be replaced.
    if (proc.pid == 0) {
        nextPid_ += 3 + (nextPid_ % 7);
        proc.pid = nextPid_;
    }
    const int pid = proc.pid;
    procs_[pid] = std::move(proc);
    cv_.notify_all();
    return pid;
}

std::optional<Proc> Phone::FindProcess(int pid) {
    std::lock_guard lock(m_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second;
}

// The map is ordered by pid, so among processes of the same name the lowest pid is returned.
std::optional<Proc> Phone::FindProcessByName(const std::string& name) {
    std::lock_guard lock(m_);
    for (const auto& [pid, p] : procs_)
        if (p.name == name) return p;
    return std::nullopt;
}

std::vector<std::string> JavaCrashTrace(const std::string& package) {
    return {"java.lang.RuntimeException: Unable to resume activity {" + package + "/" + package +
                ".MainActivity}: java.lang.IllegalStateException: simulated crash",
            "\tat android.app.ActivityThread.performResumeActivity(ActivityThread.java:4205)",
            "\tat android.os.Handler.dispatchMessage(Handler.java:106)",
            "\tat com.android.internal.os.ZygoteInit.main(ZygoteInit.java:930)",
            "Caused by: java.lang.IllegalStateException: simulated crash",
            "\tat " + package + ".Session.restore(Session.java:87)",
            "\tat java.util.ArrayList.forEach(ArrayList.java:1259)",
            "\tat " + package + ".MainActivity.loadState(MainActivity.java:61)",
            "\tat " + package + ".MainActivity.onResume(MainActivity.java:42)",
            "\tat android.app.Instrumentation.callActivityOnResume(Instrumentation.java:1453)",
            "\t... 11 more"};
}

// Needs m_ held by the caller. Removes the process and writes the log lines such an end leaves
// behind; a pid that is not running is ignored. With crashed set, the configured kind picks a
// native, ANR or Java report.
void Phone::EndProcessLocked(int pid, bool crashed) {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return;
    // A copy, since the erase destroys the entry whose name and package the messages below still
    // need.
    const Proc p = it->second;
    procs_.erase(it);
    const auto now = WallMs();
    // All lines of one end carry the same time and, with the lock held throughout, consecutive
    // sequence numbers.
    auto add = [&](char prio, int lpid, int tid, const char* tag, std::string msg) {
        log_.push_back(LogEntry{nextSeq_++, now, lpid, tid, prio, tag, std::move(msg)});
    };
    if (crashed) {
        // Outlives the entry in procs_, so WasCrashed can still tell a crash from an ordinary end
        // after the process is gone.
        crashed_.insert(pid);
        lastCrashMs_ = plat::NowNominalMs();
        const std::string& kind = config_.faults.crashKind;
        if (kind == "native") {
            // The dump gets a pid of its own, apart from the app's. The crashing thread is
            // numbered pid + 7, so process 3109 fails in thread 3116.
            const std::string dumper = std::to_string(nextPid_++);
            add('F', pid, pid + 7, "libc",
                "Fatal signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0 in tid " +
                    std::to_string(pid + 7) + " (RenderThread), pid " + std::to_string(pid) + " (" + p.name +
                    ")");
            const int d = std::stoi(dumper);
            add('F', d, d, "DEBUG", "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***");
            add('F', d, d, "DEBUG",
                "pid: " + std::to_string(pid) + ", tid: " + std::to_string(pid + 7) +
                    ", name: RenderThread  >>> " + p.name + " <<<");
            add('F', d, d, "DEBUG", "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0");
            add('F', d, d, "DEBUG", "backtrace:");
            add('F', d, d, "DEBUG",
                "      #00 pc 000000000001a2b4  /data/app/" + p.name +
                    "-1/lib/arm64/libsim.so (Render::draw(int)+20)");
            add('F', d, d, "DEBUG",
                "      #01 pc 00000000000d1e30  /apex/com.android.runtime/lib64/bionic/libc.so "
                "(__pthread_start(void*)+40)");
        } else if (kind == "anr") {
            // An ANR is reported by the system server, not the app, so the app's pid shows up only
            // in the message text.
            const int am = kSystemServerPid, tid = kSystemServerPid + 48;
            add('E', am, tid, "ActivityManager", "ANR in " + p.name + " (" + p.name + "/.MainActivity)");
            add('E', am, tid, "ActivityManager", "PID: " + std::to_string(pid));
            add('E', am, tid, "ActivityManager",
                "Reason: Input dispatching timed out (Waiting to send non-key event because the touched "
                "window "
                "has not finished processing certain input events that were delivered to it over 500.0ms "
                "ago.)");
            add('E', am, tid, "ActivityManager", "Load: 7.52 / 7.21 / 7.04");
        } else {
            // Any other kind, the empty one included, is logged as a Java crash.
            add('E', pid, pid, "AndroidRuntime", "FATAL EXCEPTION: main");
            add('E', pid, pid, "AndroidRuntime", "Process: " + p.name + ", PID: " + std::to_string(pid));
            for (const std::string& line : JavaCrashTrace(p.name)) add('E', pid, pid, "AndroidRuntime", line);
        }
    }
    if (!p.package.empty())
        add('I', kSystemServerPid, kSystemServerPid + 21, "ActivityManager",
            "Process " + p.name + " (pid " + std::to_string(pid) + ") has died");
    while (log_.size() > kLogCapacity) log_.pop_front();
    cv_.notify_all();
}

// The check and the removal share one lock, so of two callers ending the same pid only one gets
// true.
bool Phone::EndProcess(int pid, bool crashed) {
    std::lock_guard lock(m_);
    if (procs_.count(pid) == 0) return false;
    EndProcessLocked(pid, crashed);
    return true;
}

void Phone::ForceStop(const std::string& package) {
    std::lock_guard lock(m_);
    std::vector<int> running;
    for (const auto& [pid, p] : procs_)
        if (p.package == package) running.push_back(pid);
    for (int pid : running) EndProcessLocked(pid, false);
    // Logged even when nothing was running. The count check comes before packages_[package]
    // because indexing an unknown name would insert an empty package; such a name is logged with
    // appid=0.
    log_.push_back(
        LogEntry{nextSeq_++, WallMs(), kSystemServerPid, kSystemServerPid + 290, 'I', "ActivityManager",
                 "Force stopping " + package +
                     " appid=" + std::to_string(packages_.count(package) ? packages_[package].appId : 0) +
                     " user=0: from pid " + std::to_string(nextPid_)});
    cv_.notify_all();
}

std::vector<Proc> Phone::Processes() {
    std::lock_guard lock(m_);
    std::vector<Proc> out;
    for (const auto& [pid, p] : procs_) out.push_back(p);
    return out;
}

bool Phone::RecentlyCrashed() {
    std::lock_guard lock(m_);
    // -1 stands for no crash so far. After a crash at 10000 the answer is true up to 309999 and
    // false from 310000 on, in nominal milliseconds.
    return lastCrashMs_ >= 0 && plat::NowNominalMs() - lastCrashMs_ < 5 * 60 * 1000;
}

bool Phone::WasCrashed(int pid) {
    std::lock_guard lock(m_);
    return crashed_.count(pid) > 0;
}

void Phone::AddLog(char prio, int pid, int tid, std::string tag, std::string msg) {
    std::lock_guard lock(m_);
    log_.push_back(LogEntry{nextSeq_++, WallMs(), pid, tid, prio, std::move(tag), std::move(msg)});
    while (log_.size() > kLogCapacity) log_.pop_front();
    cv_.notify_all();
}

std::vector<LogEntry> Phone::LogsSince(std::uint64_t seq) {
    std::lock_guard lock(m_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : log_)
        if (e.seq >= seq) out.push_back(e);
    return out;
}

void Phone::ClearLog() {
    std::lock_guard lock(m_);
    // nextSeq_ is not reset, so readers holding a position from before still get the lines written
    // afterwards.
    log_.clear();
}

// pred may use only the Locked helpers: m_ is not recursive, and calling FindProcess or the like
// from it would deadlock. A condition that already holds returns at once, and a vanished phone
// wakes the wait and makes it return false.
bool Phone::WaitFor(std::stop_token stop, std::int64_t nominalMs, const std::function<bool()>& pred) {
    std::unique_lock lock(m_);
    const auto deadline = std::chrono::steady_clock::now() + plat::Scaled(nominalMs);
    return cv_.wait_until(lock, stop, deadline, [&] { return gone_.load() || pred(); }) && !gone_.load();
}

void Phone::Tick(std::int64_t nowMs) {
    if (gone_) return;
    // Only noted while m_ is held and acted on after its release, because Vanish takes m_ itself.
    bool vanish = false;
    {
        std::lock_guard lock(m_);
        std::vector<int> due;
        for (const auto& [pid, p] : procs_)
            if (p.crashAtMs != 0 && nowMs >= p.crashAtMs) due.push_back(pid);
        for (int pid : due) EndProcessLocked(pid, true);
        // nextNoiseMs_ starts at 0, so the first tick already writes a line. At a time scale of 1
        // the gap is 1000 nominal ms; at 0.05 it is 100 / 0.05 = 2000, which keeps the real rate
        // down.
        if (nowMs >= nextNoiseMs_) {
            // Background chatter, so a log capture always has lines to write.
            static const char* const kNoise[] = {
                "BatteryService: level:87 scale:100 status:2 health:2 present:true voltage:4211",
                "WifiStateMachine: CMD_RSSI_POLL rssi=-52 linkspeed=144",
                "ConnectivityService: NetworkAgentInfo [WIFI () - 100] validation passed",
                "PowerManagerService: userActivityNoUpdateLocked: eventTime=1, event=2"};
            // One line a second, at most ten a second of real time.
            nextNoiseMs_ =
                nowMs + std::max<std::int64_t>(1000, static_cast<std::int64_t>(100 / plat::TimeScale()));
            log_.push_back(LogEntry{nextSeq_++, WallMs(), kSystemServerPid, kSystemServerPid + 40, 'D',
                                    "system", kNoise[noiseCount_++ % 4]});
            while (log_.size() > kLogCapacity) log_.pop_front();
            cv_.notify_all();
        }
        // Counts from the first handshake, not from the start, and 0 seconds turns it off. With 30
        // seconds and a first connect at 12000 the phone goes at 42000. The 64-bit factor keeps
        // the multiplication from overflowing an int.
        vanish = config_.faults.disappearAfterSec > 0 && firstConnectMs_ != 0 &&
                 nowMs >= firstConnectMs_ + std::int64_t{config_.faults.disappearAfterSec} * 1000;
    }
    // A cable pulled by hand: the file beside the phone's folder, looked for
    // every tenth tick (the ticker runs every 5 to 50 ms).
    std::error_code ec;
    // For a folder named phone0 the file is phone0.unplug next to it. Counting ticks keeps the
    // disk lookup rare, and an error during it counts as no file.
    if (++ticks_ % 10 == 0 && std::filesystem::exists(root_.string() + ".unplug", ec)) vanish = true;
    if (vanish) Vanish();
}

}  // namespace phonesim
