#include "apitest/runner/runner_host.h"

#include <cstdio>
#include <exception>

#include "foundation/debug_log.h"

void CQueuedRunnerHost::SendToOwner(int32_t /*message*/, const std::function<void()>& handler) {
    if (std::this_thread::get_id() == m_owner) {
        handler();
        return;
    }
    Task task{&handler};
    std::unique_lock lock(m_lock);
    m_tasks.push_back(&task);
    m_done.wait(lock, [&] { return task.done; });
}

void CQueuedRunnerHost::RunOwnerTasks() {
    std::unique_lock lock(m_lock);
    while (!m_tasks.empty()) {
        Task* task = m_tasks.front();
        m_tasks.pop_front();
        lock.unlock();
        // The sender waits for this task: it is done even when it fails. The handlers only
        // note why: short of memory, logging inside them would throw again.
        char why[160] = "";
        try {
            (*task->handler)();
        } catch (const std::exception& e) {
            std::snprintf(why, sizeof why, "%s", e.what());
        } catch (...) {
            std::snprintf(why, sizeof why, "unknown exception");
        }
        if (why[0] != '\0') apirun::NoteFailure("owner task failed", why);
        lock.lock();
        task->done = true;
        m_done.notify_all();
    }
}

namespace apirun {

void NoteFailure(const char* where, const char* why) noexcept {
    std::fprintf(stderr, "%s: %s\n", where, why);
    try {
        DebugLog("%s: %s", where, why);
    } catch (...) {
        // The log needs memory too; standard error has the line.
    }
}

}  // namespace apirun
