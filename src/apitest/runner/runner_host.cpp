#include "apitest/runner/runner_host.h"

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
        // The sender waits for this task: it is done even when it fails.
        try {
            (*task->handler)();
        } catch (const std::exception& e) {
            DebugLog("owner task failed: %s", e.what());
        } catch (...) {
            DebugLog("owner task failed");
        }
        lock.lock();
        task->done = true;
        m_done.notify_all();
    }
}
