#pragma once
// The Qt side of a page's logic: wake-ups from any thread become one queued
// call on the GUI thread, and the logic's timers are QTimers with periods
// through the program's clock. Destroying the host drops calls still queued.
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "adaptation/page_core.h"
#include "adaptation/page_timers.h"

class CQtPageHost : public QObject, public IPageHost, public IPageTimers {
    Q_OBJECT
  public:
    explicit CQtPageHost(QObject* parent = nullptr);
    ~CQtPageHost() override;

    // What the GUI thread runs: the logic's queued events, a fired timer id.
    void SetHandlers(std::function<void()> runEvents, std::function<void(int)> timer);
    // Forget the handlers (the logic is going away); later wake-ups do nothing.
    void Detach();

    // IPageHost, any thread. Bursts coalesce into one call.
    void WakeOwner() override;
    // IPageTimers, GUI thread.
    void SetTimer(int id, std::int64_t ms) override;
    void KillTimer(int id) override;
    bool TimerArmed(int id) const;

  private:
    void RunEvents();

    std::function<void()> m_runEvents;
    std::function<void(int)> m_timer;
    std::atomic<bool> m_wakePending{false};
    std::map<int, std::unique_ptr<QTimer>> m_timers;
};
