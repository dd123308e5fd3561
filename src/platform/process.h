#pragma once
// Running outside tools: detached starts of programs and /bin/sh scripts, a
// pipe run that reads while it waits, and the owner of a set of starts that
// ends them (ToolGroup). Processes by name (for what this program did not
// start itself): proc_list.h.
// Arguments are always arrays; no shell is involved except for the scripts the
// system writes itself, whose words are quoted with ShellQuote.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

  private:
    int m_fd = -1;
};

// A child this process waits for. Destroying one that still runs kills it
// (SIGKILL) and reaps it, so no child outlives an early return as a zombie.
class ChildProcess {
  public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { KillAndReap(); }

    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }
    // Reaps the child if it has ended; returns true then (exit code in *code:
    // the exit status, or 128 + signal).
    bool TryReap(int* code);
    void KillAndReap();

  private:
    pid_t m_pid = -1;
};

class ToolGroup;

struct LaunchOptions {
    std::string workDir;         // working folder of the child; empty keeps the caller's
    std::string pathFront;       // folder put at the front of PATH; empty leaves PATH as it is
    ToolGroup* group = nullptr;  // owner of the start (see ToolGroup); none: nobody ends it
};

// Every start of this module runs in a process group of its own, led by the
// started child. A ToolGroup notes the starts of one owner (a slot's worker,
// a page thread) and ends them: each noted child and everything in its group
// (the tools a script started). A child is noted before it can run its
// program, so an end that comes while it is between its start and its exec
// still finds it. Tools that leave the group on their own (the adb server
// makes a session of its own) are not the owner's and stay.
class ToolGroup {
  public:
    ToolGroup();
    ~ToolGroup();  // ends nothing: what still runs runs on, reaped in the background
    ToolGroup(const ToolGroup&) = delete;
    ToolGroup& operator=(const ToolGroup&) = delete;

    // Refuses every later start with this group and sends SIGTERM to what it
    // started. Returns at once, so a stop request may call it.
    void Close();
    // Close, then waits up to graceMs (scaled) for the groups to empty,
    // SIGKILLs what is left and waits for that too (at most 10 s nominal). True
    // when nothing of the owner runs any more.
    bool End(std::int64_t graceMs = 500);
    bool Closed() const;
    // Started children whose group still has a running process.
    int Running() const;

    struct State;

  private:
    friend struct ToolGroupAccess;  // the process module's starts
    std::unique_ptr<State> m_state;
};

// Test hook: called in every started child after it has its own process group
// and before it runs its program (between its start and its exec). Only
// async-signal-safe calls are allowed there. nullptr removes it.
void SetChildStartHookForTests(void (*hook)());

// A detached child whose end can be awaited. A background thread reaps the
// child once it and the tools of its process group have ended, whether or not
// anyone waits, so a handle can be dropped at any time: the child runs on and
// stays a zombie only while a tool it started runs on (so the group's number
// stays its own). Copies share the one child.
class DetachedRun {
  public:
    DetachedRun() = default;

    bool Started() const { return m_state != nullptr; }
    pid_t Pid() const;
    // True once the child has ended (its exit code is known).
    bool Ended() const;
    // Waits until the child has ended, nominalMs (scaled) have passed, or stop is
    // requested, whichever is first. True when the child has ended.
    bool WaitEnd(std::int64_t nominalMs, std::stop_token stop = {}) const;
    // The exit status (or 128 + signal) once ended, else -1.
    int ExitCode() const;

    struct State;  // defined by the process module, shared with the reaping thread
    explicit DetachedRun(std::shared_ptr<State> state) : m_state(std::move(state)) {}

  private:
    std::shared_ptr<State> m_state;
};

// Starts argv detached from this process: its own session, no terminal,
// standard input, output and error on /dev/null. argv[0] without "/" is looked
// up in the child's PATH (pathFront first). The child is reaped in the
// background when it ends. Returns its pid once it was created, or -1.
pid_t StartDetached(const std::vector<std::string>& argv, const LaunchOptions& options = {});

// Runs the script file with /bin/sh, detached as StartDetached does. The
// script's text is read here and handed to the shell, so the caller may
// delete the file as soon as this returns. -1 when the file cannot be read or
// the shell not be started.
pid_t StartScript(const std::string& scriptPath, const LaunchOptions& options = {});
// StartScript whose end can be awaited; not Started() where StartScript gives -1.
DetachedRun StartScriptRun(const std::string& scriptPath, const LaunchOptions& options = {});

enum class PipeStatus {
    kOk,          // the tool ended; output holds what it wrote
    kNotStarted,  // the pipe or the child could not be created
    kTimedOut,    // still running at the time limit: killed, output dropped
    kCancelled,   // stop was requested: killed, output dropped
};

struct PipeOptions {
    LaunchOptions launch;
    std::int64_t firstWaitMs = 0;      // nominal wait before watching the child
    std::int64_t timeLimitMs = 60000;  // nominal (a tool limit: ToolLimitMs); from the start
    std::size_t maxOutput = 102399;    // bytes kept; the rest is read and dropped
};

struct PipeResult {
    PipeStatus status = PipeStatus::kNotStarted;
    int exitCode = -1;
    std::string output;
};

// Starts argv[0] (a path) with standard output on a pipe, standard input and
// error on /dev/null, and the caller's environment. Reads the pipe while it
// waits, so a large output cannot block the tool. At the time limit or a stop
// the tool is killed with its process group.
PipeResult RunPipe(const std::vector<std::string>& argv, const PipeOptions& options = {},
                   std::stop_token stop = {});

// One word for /bin/sh: the text in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view text);
// The words quoted and joined by blanks (for scripts and log lines).
std::string ShellJoin(const std::vector<std::string>& words);

}  // namespace plat
