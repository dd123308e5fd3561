#include "adaptation/thread_table.h"

#include <exception>
#include <system_error>

#include "foundation/debug_log.h"

CThreadTable::CThreadTable() : m_alive(std::make_shared<std::atomic<int>>(0)) {}

CThreadTable::~CThreadTable() {
    RequestStopAll();
    JoinAll();
}

std::uint64_t CThreadTable::Begin(int slot, Body body) {
    if (slot < 0 || slot >= kSlots) return 0;
    Release(slot);
    Record rec;
    rec.done = std::make_shared<std::atomic<bool>>(false);
    rec.generation = m_nextGeneration++;
    auto done = rec.done;
    auto alive = m_alive;
    const std::uint64_t generation = rec.generation;
    alive->fetch_add(1);
    try {
        rec.thread = std::jthread([body = std::move(body), done, alive, generation](std::stop_token stop) {
            try {
                body(stop, generation);
            } catch (const std::exception& e) {
                DebugLog("slot thread ended by exception: %s", e.what());
            } catch (...) {
                DebugLog("slot thread ended by exception");
            }
            alive->fetch_sub(1);
            done->store(true);
        });
    } catch (const std::system_error&) {
        alive->fetch_sub(1);
        return 0;
    }
    m_records[slot] = std::move(rec);
    return generation;
}

bool CThreadTable::Has(int slot) const {
    return slot >= 0 && slot < kSlots && m_records[slot].thread.joinable();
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
    rec.thread.request_stop();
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
            it->thread.join();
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
        if (!rec.thread.joinable()) continue;
        m_stopped.insert(rec.generation);
        rec.thread.request_stop();
    }
    for (auto& rec : m_released) {
        m_stopped.insert(rec.generation);
        rec.thread.request_stop();
    }
}

void CThreadTable::JoinAll() {
    for (auto& rec : m_records) {
        if (rec.thread.joinable()) rec.thread.join();
        rec = Record{};
    }
    for (auto& rec : m_released)
        if (rec.thread.joinable()) rec.thread.join();
    m_released.clear();
}
