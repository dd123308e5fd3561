#include "apitest/runner/runner_host.h"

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
        (*task->handler)();
        lock.lock();
        task->done = true;
        m_done.notify_all();
    }
}
