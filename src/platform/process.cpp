#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"

extern char** environ;

namespace plat {

// ---- UniqueFd / ChildProcess ----

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(other.m_pid) {
    other.m_pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        KillAndReap();
        m_pid = other.m_pid;
        other.m_pid = -1;
    }
    return *this;
}

namespace {

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

bool ChildProcess::TryReap(int* code) {
    if (m_pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return false;
    if (code != nullptr) *code = (r == m_pid) ? ExitCodeOf(status) : -1;
    m_pid = -1;
    return true;
}

void ChildProcess::KillAndReap() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// ---- spawning ----

struct DetachedRun::State {
    // 0 while the child is being started: the child stores its own number
    // first thing, the starter once the start returns.
    std::atomic<pid_t> pid{0};
    int pendingSignal = 0;  // sent while the number was not known yet; delivered by the starter
    mutable std::mutex mutex;
    mutable std::condition_variable_any ended;
    bool exited = false;  // ended, exitCode known; not reaped yet while its group has members
    bool done = false;    // reaped: from then on the number may name another process or group
    int exitCode = -1;
};

struct ToolGroup::State {
    mutable std::mutex mutex;
    bool closed = false;
    std::vector<std::shared_ptr<DetachedRun::State>> children;
};

struct ToolGroupAccess {
    static ToolGroup::State* Of(ToolGroup* group) {
        return group != nullptr ? group->m_state.get() : nullptr;
    }
};

namespace {

using ChildState = DetachedRun::State;

std::atomic<void (*)()> g_childHook{nullptr};

std::vector<std::string> ChildEnvironment(const std::string& pathFront) {
    std::vector<std::string> env;
    std::string path;
    bool hadPath = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("PATH=")) {
            path = std::string(entry.substr(5));
            hadPath = true;
            continue;
        }
        env.emplace_back(entry);
    }
    if (!hadPath) path = "/usr/local/bin:/usr/bin:/bin";
    if (!pathFront.empty()) path = path.empty() ? pathFront : pathFront + ":" + path;
    env.push_back("PATH=" + path);
    return env;
}

std::vector<char*> CStrings(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (auto& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as the child's PATH would find it; names with "/" are used as given.
std::string ResolveProgram(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    for (const auto& e : env) {
        if (e.starts_with("PATH=")) path = e.substr(5);
    }
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find(':', begin);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(begin, end - begin);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
        begin = end + 1;
    }
    return {};
}

// What the child does between fork and exec, all prepared by the parent: the
// child only makes system calls.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workDir = nullptr;  // nullptr: the caller's
    int stdoutFd = -1;              // -1: /dev/null
    bool newSession = false;        // its own session (detached) or only its own group
    int errorFd = -1;               // close-on-exec; gets errno when the exec fails
};

// The child runs on a stack of its own in the parent's memory until its exec:
// sanitizer bookkeeping there (stack poisoning, the no-return hook) would act
// on the parent's thread state, so the child's code is left uninstrumented.
#define VELMORA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// ThreadSanitizer aborts on a child that shares the parent's memory: its
// build starts children with fork (see SpawnChild).
#if defined(__SANITIZE_THREAD__)
#define VELMORA_FORK_START 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_FORK_START 1
#endif
#endif

VELMORA_CHILD_CODE void CloseFrom(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    rlimit lim{};
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1u << 20
                       ? static_cast<unsigned>(lim.rlim_cur)
                       : 1u << 16;
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] VELMORA_CHILD_CODE void RunChild(const ChildPlan& plan) {
    // The group first: from here on, ending the group ends this child and
    // whatever it starts.
    if (plan.newSession) {
        ::setsid();
    } else {
        ::setpgid(0, 0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a SIGTERM sent meanwhile lands now
    if (auto hook = g_childHook.load()) hook();

    int err = 0;
    if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) err = errno;
    if (err == 0) {
        // Sources above 2 first, so that no target overwrites a source.
        int nul = ::open("/dev/null", O_RDWR);
        int low = nul < 0 ? -1 : ::fcntl(nul, F_DUPFD, 3);
        int out = plan.stdoutFd >= 0 ? ::fcntl(plan.stdoutFd, F_DUPFD, 3) : low;
        if (low < 0 || out < 0 || ::dup2(low, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(low, 2) < 0) err = errno;
    }
    if (err == 0) {
        // Descriptors the program opened without O_CLOEXEC (sockets, logs,
        // locks) must not live on in a tool: an adb server started here
        // outlives us.
        const auto keep = static_cast<unsigned>(plan.errorFd);
        CloseFrom(3, keep - 1);
        CloseFrom(keep + 1, ~0u);
        ::execve(plan.program, plan.argv, plan.envp);
        err = errno;
    }
    while (::write(plan.errorFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Whether a process of the group led by pgid still runs (zombies do not).
bool GroupAlive(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    // The leader waits as a zombie, and an orphan zombie waits for init;
    // neither is a running tool.
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return true;
    bool alive = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        UniqueFd fd(::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid()) continue;
        char buf[512];
        ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (name) S ppid pgrp ..."
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X' && state != 'x') {
            alive = true;
            break;
        }
    }
    ::closedir(dir);
    return alive;
}

int ExitCodeOfInfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return -1;
}

// Notes the child's end (blocking: waits for it) and reaps it once its group
// has no running member left. Until then the ended leader stays a zombie: it
// keeps the group's number taken, so a signal to the group can never reach a
// stranger's group that got the same number. True once reaped.
bool SettleChild(ChildState& state, bool block) {
    const pid_t pid = state.pid.load();
    if (pid <= 0) return false;  // still starting
    if (block) {
        // The wait for the end holds no lock.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard lock(state.mutex);
    if (state.done) return true;
    if (!state.exited) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 ||
            info.si_pid == 0)
            return false;
        state.exited = true;
        state.exitCode = ExitCodeOfInfo(info);
    }
    if (!GroupAlive(pid)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        state.done = true;
    }
    state.ended.notify_all();
    return state.done;
}

// Sends sig to the child and its group, only while the leader is not reaped:
// until then the group's number is still ours.
void SignalChild(ChildState& state, int sig) {
    std::lock_guard lock(state.mutex);
    if (state.done) return;
    const pid_t pid = state.pid.load();
    if (pid <= 0) {
        // Not even the child knows its number yet: the starter sends it.
        if (state.pendingSignal != SIGKILL) state.pendingSignal = sig;
        return;
    }
    ::kill(pid, sig);  // also before the child has made its group
    ::kill(-pid, sig);
}

// Drops the reaped children: nothing of them runs, and their numbers may
// belong to others from then on. Called with the group's mutex held, at every
// start and end, so a long-lived owner keeps no stale entries.
void DropEnded(ToolGroup::State& group) {
    std::erase_if(group.children, [](const std::shared_ptr<ChildState>& c) {
        std::unique_lock lock(c->mutex, std::try_to_lock);  // one being settled is kept for now
        return lock.owns_lock() && c->done;
    });
}

bool ChildGone(ChildState& state) {
    return SettleChild(state, false);
}

// Reaps the child in the background once it and its group have ended.
void ReapInBackground(const std::shared_ptr<ChildState>& state) {
    auto reap = [state] {
        std::int64_t pause = 10;
        for (bool reaped = SettleChild(*state, true); !reaped; reaped = SettleChild(*state, false)) {
            SleepMs(pause);  // a tool of its group still runs
            pause = std::min<std::int64_t>(pause * 2, 1000);
        }
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped rather than blocking the
        // caller, and a wait for its end runs to its time limit.
    }
}

#ifndef VELMORA_FORK_START
struct ChildStart {
    const ChildPlan* plan;
    ChildState* state;
};

VELMORA_CHILD_CODE int ChildEntry(void* arg) {
    auto* start = static_cast<ChildStart*>(arg);
    start->state->pid.store(static_cast<pid_t>(::syscall(SYS_getpid)));
    RunChild(*start->plan);
}

// The stack a starting thread's child runs on until its exec, kept for the
// thread's next start: the thread waits while its child uses it.
class ChildStack {
  public:
    static constexpr std::size_t kSize = 256 * 1024;
    ~ChildStack() {
        if (m_base != MAP_FAILED) ::munmap(m_base, kSize);
    }
    void* Top() {
        if (m_base == MAP_FAILED) {
            m_base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                            -1, 0);
            if (m_base == MAP_FAILED) return nullptr;
            ::mprotect(m_base, 4096, PROT_NONE);  // an overflow faults instead of writing below
        }
        return static_cast<char*>(m_base) + kSize;
    }

  private:
    void* m_base = MAP_FAILED;
};
#endif

// Starts the child of plan, noted in group before it can run its program.
// The child shares this program's memory until its exec and the calling
// thread waits meanwhile (as posix_spawn does): a fork would copy the page
// tables of a window with a hundred libraries at every tool start, holding
// the memory map's lock that every other thread's page faults need. Returns
// its state once the program runs (or the child died on the way), nullptr
// when it could not be started or group is closed.
std::shared_ptr<ChildState> SpawnChild(ChildPlan plan, ToolGroup::State* group) {
#ifndef VELMORA_FORK_START
    thread_local ChildStack stack;
    void* stackTop = stack.Top();
    if (stackTop == nullptr) return nullptr;
#endif
    auto state = std::make_shared<ChildState>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    UniqueFd errRead(fds[0]);
    UniqueFd errWrite(fds[1]);
    if (errWrite.Get() < 3) errWrite.Reset(::fcntl(errWrite.Get(), F_DUPFD_CLOEXEC, 3));
    if (!errWrite.Valid()) return nullptr;
    plan.errorFd = errWrite.Get();

    // Noted before the start, so an end that comes meanwhile finds it.
    if (group != nullptr) {
        std::lock_guard lock(group->mutex);
        DropEnded(*group);
        if (group->closed) return nullptr;
        group->children.push_back(state);
    }
    // No handler of this program may run in the child before it resets them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef VELMORA_FORK_START
    // posix_spawn runs nothing of ours between the start and the exec, so a
    // stop that comes meanwhile could only be sent once the program runs.
    // The fork returns the number at once; the child, signals blocked, takes
    // a SIGTERM sent meanwhile once it has reset the handlers, before exec.
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(plan);
#else
    ChildStart start{&plan, state.get()};
    const pid_t pid = ::clone(ChildEntry, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#endif
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        if (group != nullptr) {
            std::lock_guard lock(group->mutex);
            std::erase(group->children, state);
        }
        return nullptr;
    }
    {
        std::lock_guard lock(state->mutex);
        state->pid.store(pid);
        if (state->pendingSignal != 0 && !state->done) {
            ::kill(pid, state->pendingSignal);
            ::kill(-pid, state->pendingSignal);
        }
    }
    errWrite.Reset();

    int err = 0;
    ssize_t n = -1;
    while ((n = ::read(errRead.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
        if (!SettleChild(*state, true)) ReapInBackground(state);
        return nullptr;
    }
    return state;
}

DetachedRun StartDetachedProgram(const std::string& program, std::vector<std::string> argv,
                                 std::vector<std::string> env, const LaunchOptions& options) {
    auto cargv = CStrings(argv);
    auto cenv = CStrings(env);
    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = cargv.data();
    plan.envp = cenv.data();
    plan.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    // An owner's tool stays in this program's session: a session of its own
    // would also be a scheduling group of its own (autogroups), so 36 slots'
    // scripts would each weigh as much as the whole program and starve its
    // window. What nobody owns (an installer) is detached for good.
    plan.newSession = options.group == nullptr;
    auto state = SpawnChild(plan, ToolGroupAccess::Of(options.group));
    if (!state) return {};
    ReapInBackground(state);
    return DetachedRun(std::move(state));
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

void SetChildStartHookForTests(void (*hook)()) {
    g_childHook.store(hook);
}

pid_t DetachedRun::Pid() const {
    return m_state ? m_state->pid.load() : -1;
}

bool DetachedRun::Ended() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->exited;
}

bool DetachedRun::WaitEnd(std::int64_t nominalMs, std::stop_token stop) const {
    if (!m_state) return false;
    std::unique_lock lock(m_state->mutex);
    auto deadline = std::chrono::steady_clock::now() + Scaled(nominalMs);
    return m_state->ended.wait_until(lock, stop, deadline, [this] { return m_state->exited; });
}

int DetachedRun::ExitCode() const {
    if (!m_state) return -1;
    std::lock_guard lock(m_state->mutex);
    return m_state->exited ? m_state->exitCode : -1;
}

// ---- tool groups ----

ToolGroup::ToolGroup() : m_state(std::make_unique<State>()) {}
ToolGroup::~ToolGroup() = default;

void ToolGroup::Close() {
    std::vector<std::shared_ptr<ChildState>> children;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        DropEnded(*m_state);
        children = m_state->children;
    }
    for (const auto& child : children) SignalChild(*child, SIGTERM);
}

bool ToolGroup::End(std::int64_t graceMs) {
    Close();
    // Nothing is added once closed, so the list is read without the lock held
    // while waiting.
    std::vector<std::shared_ptr<ChildState>> left;
    {
        std::lock_guard lock(m_state->mutex);
        left = m_state->children;
    }
    auto settle = [&left](std::int64_t nominalMs) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(nominalMs);
        for (;;) {
            std::erase_if(left, [](const std::shared_ptr<ChildState>& c) { return ChildGone(*c); });
            if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
            SleepMs(10);
        }
    };
    settle(graceMs);
    for (const auto& child : left) SignalChild(*child, SIGKILL);
    // SIGKILL cannot be refused; the bound only covers a process stuck in the kernel.
    settle(std::max<std::int64_t>(graceMs, 10000));
    {
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->children, [&left](const std::shared_ptr<ChildState>& c) {
            return std::find(left.begin(), left.end(), c) == left.end();
        });
    }
    return left.empty();
}

bool ToolGroup::Closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

int ToolGroup::Running() const {
    std::vector<std::shared_ptr<ChildState>> children;
    {
        std::lock_guard lock(m_state->mutex);
        children = m_state->children;
    }
    return static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const auto& c) { return !ChildGone(*c); }));
}

// ---- starts ----

pid_t StartDetached(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty()) return -1;
    auto env = ChildEnvironment(options.pathFront);
    std::string program = ResolveProgram(argv[0], env);
    if (program.empty()) return -1;
    return StartDetachedProgram(program, argv, std::move(env), options).Pid();
}

pid_t StartScript(const std::string& scriptPath, const LaunchOptions& options) {
    return StartScriptRun(scriptPath, options).Pid();
}

DetachedRun StartScriptRun(const std::string& scriptPath, const LaunchOptions& options) {
    std::string text;
    if (!ReadWholeFile(scriptPath, text)) return {};
    // $0 is the script's path, as when sh opens the file itself.
    return StartDetachedProgram("/bin/sh", {"sh", "-c", text, scriptPath},
                                ChildEnvironment(options.pathFront), options);
}

// ---- pipe run ----

namespace {

// Appends what the pipe holds now; false at end of file or on an error.
bool DrainPipe(int fd, std::string& out, size_t maxOutput) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = maxOutput > out.size() ? maxOutput - out.size() : 0;
            out.append(buf, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Kills the tool with its group and reaps it on every way out of the run.
struct PipeChild {
    std::shared_ptr<ChildState> state;
    PipeChild() = default;
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;
    ~PipeChild() {
        if (!state) return;
        SignalChild(*state, SIGKILL);
        if (!SettleChild(*state, true)) ReapInBackground(state);
    }
};

}  // namespace

PipeResult RunPipe(const std::vector<std::string>& argv, const PipeOptions& options, std::stop_token stop) {
    PipeResult result;
    if (argv.empty()) return result;
    const std::int64_t start = NowRealMs();
    const std::int64_t limitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(ToolLimitMs(options.timeLimitMs)))
            .count();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);

    PipeChild child;
    {
        std::vector<std::string> words = argv;
        auto env = ChildEnvironment(options.launch.pathFront);
        auto cargv = CStrings(words);
        auto cenv = CStrings(env);
        ChildPlan plan;
        plan.program = argv[0].c_str();
        plan.argv = cargv.data();
        plan.envp = cenv.data();
        plan.workDir = options.launch.workDir.empty() ? nullptr : options.launch.workDir.c_str();
        plan.stdoutFd = writeEnd.Get();
        plan.newSession = false;
        ToolGroup* group = options.launch.group;
        child.state = SpawnChild(plan, ToolGroupAccess::Of(group));
        if (!child.state) return result;
    }
    writeEnd.Reset();

    if (options.firstWaitMs > 0 && !SleepMs(options.firstWaitMs, stop)) {
        result.status = PipeStatus::kCancelled;
        return result;
    }

    bool pipeOpen = true;
    for (;;) {
        if (pipeOpen) pipeOpen = DrainPipe(readEnd.Get(), result.output, options.maxOutput);
        // Before the reap: a stop also ends the tool (through its owner's
        // group), and what a stopped tool wrote is no answer.
        if (stop.stop_requested()) {
            result.output.clear();
            result.status = PipeStatus::kCancelled;
            return result;  // the tool's group killed and reaped on the way out
        }
        SettleChild(*child.state, false);
        if (DetachedRun(child.state).Ended()) {
            // The tool has ended; take what is left without waiting for
            // grandchildren that may still hold the pipe open.
            if (pipeOpen) DrainPipe(readEnd.Get(), result.output, options.maxOutput);
            result.exitCode = DetachedRun(child.state).ExitCode();
            result.status = PipeStatus::kOk;
            // A grandchild may still run in its group: reaped once it has ended.
            if (!SettleChild(*child.state, false)) ReapInBackground(child.state);
            child.state.reset();
            return result;
        }
        std::int64_t left = limitMs - (NowRealMs() - start);
        if (left <= 0) {
            result.output.clear();
            result.status = PipeStatus::kTimedOut;
            return result;
        }
        pollfd pfd{readEnd.Get(), POLLIN, 0};
        int slice = static_cast<int>(std::min<std::int64_t>(left, 10));
        if (pipeOpen) {
            ::poll(&pfd, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
}

// ---- quoting ----

std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string ShellJoin(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += ShellQuote(w);
    }
    return out;
}

}  // namespace plat
