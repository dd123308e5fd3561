#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

namespace {

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool ok = false;
    SpawnSetup() {
        bool a = posix_spawn_file_actions_init(&actions) == 0;
        bool b = posix_spawnattr_init(&attr) == 0;
        ok = a && b;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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

pid_t Spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            SpawnSetup& setup) {
    auto cargv = CStrings(argv);
    auto cenv = CStrings(env);
    // Descriptors the program opened without O_CLOEXEC (sockets, logs, locks)
    // must not live on in a tool: an adb server started here outlives us.
    if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return -1;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, cargv.data(), cenv.data());
    return rc == 0 ? pid : -1;
}

}  // namespace

struct DetachedRun::State {
    explicit State(pid_t p) : pid(p) {}
    const pid_t pid;
    mutable std::mutex mutex;
    mutable std::condition_variable_any ended;
    bool done = false;
    int exitCode = -1;
};

pid_t DetachedRun::Pid() const {
    return m_state ? m_state->pid : -1;
}

bool DetachedRun::Ended() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
}

bool DetachedRun::WaitEnd(std::int64_t nominalMs, std::stop_token stop) const {
    if (!m_state) return false;
    std::unique_lock lock(m_state->mutex);
    auto deadline = std::chrono::steady_clock::now() + Scaled(nominalMs);
    return m_state->ended.wait_until(lock, stop, deadline, [this] { return m_state->done; });
}

int DetachedRun::ExitCode() const {
    if (!m_state) return -1;
    std::lock_guard lock(m_state->mutex);
    return m_state->done ? m_state->exitCode : -1;
}

namespace {

void ReapInBackground(const std::shared_ptr<DetachedRun::State>& state) {
    auto reap = [state] {
        int status = 0;
        pid_t r = -1;
        while ((r = ::waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->exitCode = r == state->pid ? ExitCodeOf(status) : -1;
        state->ended.notify_all();
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped rather than blocking the
        // caller, and a wait for its end runs to its time limit.
    }
}

bool AddCommonActions(SpawnSetup& setup, const LaunchOptions& options) {
    if (!setup.ok) return false;
    if (!options.workDir.empty() &&
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str()) != 0)
        return false;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    return posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0;
}

DetachedRun StartDetachedProgram(const std::string& program, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const LaunchOptions& options) {
    SpawnSetup setup;
    if (!AddCommonActions(setup, options)) return {};
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = Spawn(program, argv, env, setup);
    if (pid <= 0) return {};
    auto state = std::make_shared<DetachedRun::State>(pid);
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

pid_t StartDetached(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty()) return -1;
    auto env = ChildEnvironment(options.pathFront);
    std::string program = ResolveProgram(argv[0], env);
    if (program.empty()) return -1;
    return StartDetachedProgram(program, argv, env, options).Pid();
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

}  // namespace

PipeResult RunPipe(const std::vector<std::string>& argv, const PipeOptions& options, std::stop_token stop) {
    PipeResult result;
    if (argv.empty()) return result;
    const std::int64_t start = NowRealMs();
    const std::int64_t limitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(options.timeLimitMs)).count();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);

    ChildProcess child;
    {
        SpawnSetup setup;
        if (!AddCommonActions(setup, options.launch)) return result;
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), 1);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        auto env = ChildEnvironment(options.launch.pathFront);
        pid_t pid = Spawn(argv[0], argv, env, setup);
        if (pid <= 0) return result;
        child = ChildProcess(pid);
    }
    writeEnd.Reset();

    if (options.firstWaitMs > 0 && !SleepMs(options.firstWaitMs, stop)) {
        result.status = PipeStatus::kCancelled;
        return result;
    }

    bool pipeOpen = true;
    for (;;) {
        if (pipeOpen) pipeOpen = DrainPipe(readEnd.Get(), result.output, options.maxOutput);
        int code = -1;
        if (child.TryReap(&code)) {
            // The tool has ended; take what is left without waiting for
            // grandchildren that may still hold the pipe open.
            if (pipeOpen) DrainPipe(readEnd.Get(), result.output, options.maxOutput);
            result.exitCode = code;
            result.status = PipeStatus::kOk;
            return result;
        }
        if (stop.stop_requested()) {
            result.output.clear();
            result.status = PipeStatus::kCancelled;
            return result;  // child killed and reaped by its destructor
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
