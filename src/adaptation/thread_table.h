#pragma once
// The page's 36 slot thread records. A record holds the slot's current thread
// (a worker or a companion-install thread). Stopping is cooperative: the
// thread's stop token is set and its generation retired, so whatever it still
// posts is dropped; the thread object is kept until the thread has returned
// and is joined later, so the owner thread never waits on a worker. Nor does
// it make them: threads are created by a starter thread of the table's, so
// 36 slots begun at once cost the owner (the window's thread) no thread
// creation, and the new threads run at the slots' lower priority from their
// first instruction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // released first (not stopped). The thread's generation, 0 for a slot out
    // of range. The thread is made soon after by the starter; one that cannot
    // be made counts as returned at once.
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
    // The thread of a record, placed by the starter once made.
    struct Handle {
        std::mutex mutex;
        std::condition_variable placedCv;
        bool placed = false;
        std::thread thread;
        void Join();
    };
    struct Record {
        std::shared_ptr<Handle> handle;
        std::stop_source stop{std::nostopstate};
        std::shared_ptr<std::atomic<bool>> done;
        std::uint64_t generation = 0;
        bool Held() const { return handle != nullptr; }
    };
    void StartOnStarter(std::function<void()> make);
    void StopStarter();

    Record m_records[kSlots];
    std::vector<Record> m_released;
    std::unordered_set<std::uint64_t> m_stopped;
    std::uint64_t m_nextGeneration = 1;
    std::shared_ptr<std::atomic<int>> m_alive;

    std::mutex m_starterMutex;
    std::condition_variable m_starterCv;
    std::deque<std::function<void()>> m_starterQueue;
    bool m_starterQuit = false;
    std::thread m_starter;
};
