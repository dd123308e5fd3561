#include "adaptation/thread_table.h"

#include <exception>
#include <system_error>

#include "foundation/debug_log.h"
#include "platform/thread_priority.h"

namespace {
// Slot threads and the tools they start (a child keeps its starter's nice
// value) yield to the window's thread: 36 phones' tool starts at once left
// it waiting for a processor for a tenth of a second.
constexpr int kSlotNice = 5;
}  // namespace

CThreadTable::CThreadTable() : m_alive(std::make_shared<std::atomic<int>>(0)) {}

CThreadTable::~CThreadTable() {
    RequestStopAll();
    JoinAll();
}

void CThreadTable::Handle::Join() {
    std::unique_lock lock(mutex);
    placedCv.wait(lock, [this] { return placed; });
    if (thread.joinable()) thread.join();
}

std::uint64_t CThreadTable::Begin(int slot, Body body) {
    if (slot < 0 || slot >= kSlots) return 0;
    Release(slot);
    Record rec;
    rec.handle = std::make_shared<Handle>();
    rec.stop = std::stop_source();
    rec.done = std::make_shared<std::atomic<bool>>(false);
    rec.generation = m_nextGeneration++;
    m_alive->fetch_add(1);
    StartOnStarter([handle = rec.handle, stop = rec.stop.get_token(), done = rec.done, alive = m_alive,
                    generation = rec.generation, body = std::move(body)]() mutable {
        auto run = [body = std::move(body), stop, done, alive, generation] {
            plat::LowerThreadPriority(kSlotNice);
            try {
                body(stop, generation);
            } catch (const std::exception& e) {
                DebugLog("slot thread ended by exception: %s", e.what());
            } catch (...) {
                DebugLog("slot thread ended by exception");
            }
            // Done before the count drops: whoever sees the count sees the flag.
            done->store(true);
            alive->fetch_sub(1);
        };
        std::thread made;
        try {
            made = std::thread(std::move(run));
        } catch (const std::system_error&) {
            DebugLog("创建线程失败！");
            done->store(true);
            alive->fetch_sub(1);
        }
        std::lock_guard lock(handle->mutex);
        handle->thread = std::move(made);
        handle->placed = true;
        handle->placedCv.notify_all();
    });
    const std::uint64_t generation = rec.generation;
    m_records[slot] = std::move(rec);
    return generation;
}

void CThreadTable::StartOnStarter(std::function<void()> make) {
    std::lock_guard lock(m_starterMutex);
    m_starterQueue.push_back(std::move(make));
    if (!m_starter.joinable()) {
        try {
            m_starter = std::thread([this] {
                // The threads it makes start at this value too.
                plat::LowerThreadPriority(kSlotNice);
                std::unique_lock held(m_starterMutex);
                for (;;) {
                    m_starterCv.wait(held, [this] { return m_starterQuit || !m_starterQueue.empty(); });
                    if (m_starterQueue.empty()) return;  // quit, and nothing left to make
                    auto next = std::move(m_starterQueue.front());
                    m_starterQueue.pop_front();
                    held.unlock();
                    next();
                    held.lock();
                }
            });
        } catch (const std::system_error&) {
            // No starter: make it here.
            auto next = std::move(m_starterQueue.back());
            m_starterQueue.pop_back();
            next();
            return;
        }
    }
    m_starterCv.notify_one();
}

void CThreadTable::StopStarter() {
    {
        std::lock_guard lock(m_starterMutex);
        m_starterQuit = true;
    }
    m_starterCv.notify_one();
    if (m_starter.joinable()) m_starter.join();
    std::lock_guard lock(m_starterMutex);
    m_starterQuit = false;  // a later Begin makes a new starter
}

bool CThreadTable::Has(int slot) const {
    return slot >= 0 && slot < kSlots && m_records[slot].Held();
}

bool CThreadTable::Running(int slot) const {
    return Has(slot) && !m_records[slot].done->load();
}

std::uint64_t CThreadTable::Generation(int slot) const {
    return Has(slot) ? m_records[slot].generation : 0;
}

int CThreadTable::Stop(int slot) {
    if (!Has(slot)) return 0;
    Record& rec = m_records[slot];
    m_stopped.insert(rec.generation);
    if (rec.done->load()) return 0;
    rec.stop.request_stop();
    return -1;
}

void CThreadTable::Release(int slot) {
    if (!Has(slot)) return;
    m_released.push_back(std::move(m_records[slot]));
    m_records[slot] = Record{};
}

bool CThreadTable::Accepts(std::uint64_t generation) const {
    return m_stopped.count(generation) == 0;
}

void CThreadTable::Reap() {
    for (auto it = m_released.begin(); it != m_released.end();) {
        if (it->done->load()) {
            it->handle->Join();  // returned: at most a moment until the starter has placed it
            it = m_released.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::shared_ptr<std::atomic<bool>>> CThreadTable::ReleasedFlags() const {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    for (const auto& rec : m_released) flags.push_back(rec.done);
    return flags;
}

void CThreadTable::RequestStopAll() {
    for (auto& rec : m_records) {
        if (!rec.Held()) continue;
        m_stopped.insert(rec.generation);
        rec.stop.request_stop();
    }
    for (auto& rec : m_released) {
        m_stopped.insert(rec.generation);
        rec.stop.request_stop();
    }
}

void CThreadTable::JoinAll() {
    StopStarter();  // every thread asked for is made (and placed) first
    for (auto& rec : m_records) {
        if (rec.Held()) rec.handle->Join();
        rec = Record{};
    }
    for (auto& rec : m_released) rec.handle->Join();
    m_released.clear();
}
