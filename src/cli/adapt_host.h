#pragma once
// The terminal host of the adaptation page's logic: one loop on the main
// thread runs the posted events and the due timers, waiting in poll() on a
// wake pipe between them. Timers are a small list sorted by due time, their
// periods scaled by the clock. SIGINT is caught and reported to the loop.
#include <cstdint>
#include <functional>
#include <map>

#include "adaptation/page_core.h"
#include "adaptation/page_timers.h"

class CTerminalLoop : public IPageHost, public IPageTimers {
  public:
    CTerminalLoop();
    ~CTerminalLoop() override;
    CTerminalLoop(const CTerminalLoop&) = delete;
    CTerminalLoop& operator=(const CTerminalLoop&) = delete;

    // IPageHost: any thread.
    void WakeOwner() override;
    // IPageTimers: owner's thread.
    void SetTimer(int id, std::int64_t ms) override;
    void KillTimer(int id) override;
    bool TimerArmed(int id) const { return m_timers.count(id) != 0; }

    struct Handlers {
        std::function<void()> runEvents;    // the logic's queued events
        std::function<void(int id)> timer;  // a due timer
        std::function<bool()> done;         // checked after every pass
        std::function<void()> idle;         // after every pass (progress)
    };
    enum class End { Done, Interrupted, TimedOut };
    // Runs passes until done() says so, SIGINT arrives, or limitMs (real, 0:
    // none) have passed. A pass runs the events, then every timer due by then.
    End Run(const Handlers& handlers, std::int64_t limitMs = 0);

    // SIGINT sets a flag and wakes the loop; a second SIGINT ends the process
    // at once (the default action). Call once before Run.
    void CatchInterrupt();
    bool Interrupted() const;

  private:
    struct Timer {
        std::int64_t dueUs = 0;
        std::int64_t periodUs = 0;
    };
    // The id of the earliest timer due by nowUs, or -1.
    int DueTimer(std::int64_t nowUs) const;
    std::int64_t NextDueUs() const;
    void Drain();

    std::map<int, Timer> m_timers;  // few timers: a scan for the earliest is enough
    int m_pipe[2] = {-1, -1};
};
