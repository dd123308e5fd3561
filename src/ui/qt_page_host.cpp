#include "ui/qt_page_host.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>

#include "platform/clock.h"

CQtPageHost::CQtPageHost(QObject* parent) : QObject(parent) {}

CQtPageHost::~CQtPageHost() {
    Detach();
}

void CQtPageHost::SetHandlers(std::function<void()> runEvents, std::function<void(int)> timer) {
    m_runEvents = std::move(runEvents);
    m_timer = std::move(timer);
}

void CQtPageHost::Detach() {
    m_runEvents = nullptr;
    m_timer = nullptr;
    m_timers.clear();
}

void CQtPageHost::WakeOwner() {
    if (m_wakePending.exchange(true)) return;
    // The host is the call's context: once it is destroyed the call is dropped.
    QMetaObject::invokeMethod(
        this, [this] { RunEvents(); }, Qt::QueuedConnection);
}

void CQtPageHost::RunEvents() {
    m_wakePending.store(false);
    if (m_runEvents) m_runEvents();
}

void CQtPageHost::SetTimer(int id, std::int64_t ms) {
    auto& timer = m_timers[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer.get(), &QTimer::timeout, this, [this, id] {
            if (m_timer) m_timer(id);
        });
    }
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(plat::Scaled(ms)).count();
    timer->start(static_cast<int>(std::clamp<std::int64_t>(real, 1, INT32_MAX)));
}

void CQtPageHost::KillTimer(int id) {
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
}

bool CQtPageHost::TimerArmed(int id) const {
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}
