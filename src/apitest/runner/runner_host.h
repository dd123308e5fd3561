#pragma once
// What the runner logic needs from whoever shows it: a window, the command-line
// tool or a test.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "apitest/qvscript_records.h"

// Message boxes without owner and with an OK button; texts are UTF-8.
class IRunnerMessages {
  public:
    virtual ~IRunnerMessages() = default;
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

namespace apirun {
// Writes "where: why" to standard error and the debug log once the exception is gone;
// never throws, even short of memory.
void NoteFailure(const char* where, const char* why) noexcept;
}  // namespace apirun

// The page's own message at the run's end (the first user message number plus 100).
inline constexpr int32_t kMsgRunEnded = 1124;

// Bits of IRunnerHost::OnRunnerChanged.
enum : uint32_t {
    kChangedFlows = 1,
    kChangedSteps = 2,
    kChangedKeyValues = 4,
    kChangedResults = 8,
    kChangedStatus = 16,
    kChangedButtons = 32,
};

class IRunnerHost : public IRunnerMessages {
  public:
    // Runs handler on the owner's thread and returns once it has run (a window's
    // blocking queued call; a command-line tool or a test simply calls it).
    virtual void SendToOwner(int32_t message, const std::function<void()>& handler) = 0;
    // Lists, status line or buttons changed; called on any thread, no lock held.
    virtual void OnRunnerChanged(uint32_t /*what*/) {}
    // Every call as it is recorded (worker threads, serialised by the runner).
    virtual void OnCallSeen(int32_t /*flowId*/, int32_t /*threadIndex*/, const _SUrlRet& /*result*/) {}
    // Runs the work sent to the owner's thread so far; CApiRunner::WaitForEnd
    // calls it on the owner's thread while it waits. A window has its own loop.
    virtual void RunOwnerTasks() {}
};

// A host whose owner's thread is the thread that made it: work sent to it runs
// there while that thread waits in CApiRunner::WaitForEnd (the command-line
// tool, tests). Work sent from the owner's thread itself runs at once. The
// packing, report and upload need a full stack, which the engine's 64 KiB
// worker threads do not have.
class CQueuedRunnerHost : public IRunnerHost {
  public:
    CQueuedRunnerHost() : m_owner(std::this_thread::get_id()) {}
    void SendToOwner(int32_t message, const std::function<void()>& handler) override;
    void RunOwnerTasks() override;

  private:
    struct Task {
        const std::function<void()>* handler;
        bool done = false;
    };
    std::thread::id m_owner;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::deque<Task*> m_tasks;
};
