#pragma once
// CQVScriptMan: the auto test's script manager. Scripts queued with their start
// times are loaded and prepared once they are due (at most 10 whole minutes
// ahead) and started at their start time, one script at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "apitest/qvscript_interfaces.h"

// The one-byte mask of scrambled scripts; every tool that scrambles scripts uses this value.
inline constexpr unsigned char kScriptScrambleMask = 0x5A;

// A start time as a point in time; none when a field is out of range (no
// start time at all, or an impossible date).
std::optional<std::chrono::system_clock::time_point> StartTimePoint(const _STime& t);

// Due when the start time has passed or lies at most 10 whole minutes ahead;
// a script without a valid start time is due at once.
bool ScriptIsDue(const _STime& start, std::chrono::system_clock::time_point now);

class CQVScriptMan : public IQVScriptMan {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Scheduler states.
    enum : int32_t { kIdle = 0, kPrepared = 1, kRunning = 2 };

    // now: the local time source (the system clock unless a test gives one).
    explicit CQVScriptMan(Clock now = {});
    // Stops the scheduler thread and waits for it.
    ~CQVScriptMan() override;
    CQVScriptMan(const CQVScriptMan&) = delete;
    CQVScriptMan& operator=(const CQVScriptMan&) = delete;

    void SetRunStateNotify(IRunStateNotify* notify) override;
    bool FetchScript() override;
    void DescrambleText(char* text, int32_t length) override;
    bool AddScript(const char* path, const char* text) override;
    void ResetState() override { m_state = kIdle; }
    void Reserved() override {}

    int32_t State() const { return m_state; }
    size_t QueuedCount();

  private:
    struct ScriptTask {
        std::string path;
        std::string text;
        _STime startTime;
    };

    void Schedule(std::stop_token stop);
    void TakeDueScript(IRunStateNotify* notify);

    std::deque<ScriptTask> m_queue;
    std::atomic<IRunStateNotify*> m_notify{nullptr};
    std::atomic<int32_t> m_state{kIdle};
    bool m_threadStarted = false;
    std::mutex m_queueLock;
    Clock m_now;
    _STime m_runStart;  // the prepared script's start time (scheduler thread only)
    std::jthread m_scheduler;
};
