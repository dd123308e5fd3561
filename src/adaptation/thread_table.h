#pragma once
// The page's 36 slot thread records. A record holds the slot's current thread
// (a worker or a companion-install thread). Stopping is cooperative: the
// thread's stop token is set and its generation retired, so whatever it still
// posts is dropped; the thread object is kept until the thread has returned
// and is joined later, so the owner thread never waits on a worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

class CThreadTable {
  public:
    static constexpr int kSlots = 36;
    using Body = std::function<void(std::stop_token, std::uint64_t generation)>;

    CThreadTable();
    ~CThreadTable();  // stops and joins every thread
    CThreadTable(const CThreadTable&) = delete;
    CThreadTable& operator=(const CThreadTable&) = delete;

    // Starts body on a new thread as the slot's record; a record still held is
    // released first (not stopped). The thread's generation, 0 when it could not start.
    std::uint64_t Begin(int slot, Body body);
    bool Has(int slot) const;
    // The slot's thread has not returned yet.
    bool Running(int slot) const;
    std::uint64_t Generation(int slot) const;
    // Stops the slot's thread: 0 when there is none or it has returned, -1 when
    // it was still running and has been asked to stop. Either way its events
    // are dropped from now on.
    int Stop(int slot);
    // Deletes the record; the thread runs on (if it still runs) and is joined later.
    void Release(int slot);
    // Events stamped with a stopped generation are dropped.
    bool Accepts(std::uint64_t generation) const;
    // Joins the released threads that have returned.
    void Reap();
    // Threads of this table that have not returned yet (records and released).
    int Alive() const { return m_alive->load(); }
    // Completion flags of the released threads, for a thread that must wait for them.
    std::vector<std::shared_ptr<std::atomic<bool>>> ReleasedFlags() const;
    // Asks every thread to stop (records and released) and retires their generations.
    void RequestStopAll();
    void JoinAll();

  private:
    struct Record {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::uint64_t generation = 0;
    };
    Record m_records[kSlots];
    std::vector<Record> m_released;
    std::unordered_set<std::uint64_t> m_stopped;
    std::uint64_t m_nextGeneration = 1;
    std::shared_ptr<std::atomic<int>> m_alive;
};
