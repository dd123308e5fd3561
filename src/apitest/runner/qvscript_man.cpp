#include "apitest/runner/qvscript_man.h"

#include <ctime>

#include "apitest/qvscript.h"
#include "foundation/debug_log.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kFirstWaitMs = 2000;
constexpr int64_t kPollMs = 200;
constexpr int64_t kDueAheadMinutes = 10;

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> StartTimePoint(const _STime& t) {
    if (t.year < 1900 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    local.tm_isdst = -1;
    std::time_t when = std::mktime(&local);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

bool ScriptIsDue(const _STime& start, std::chrono::system_clock::time_point now) {
    auto when = StartTimePoint(start);
    if (!when || *when <= now) return true;
    auto aheadMs = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
    return aheadMs / 60000 <= kDueAheadMinutes;
}

CQVScriptMan::CQVScriptMan(Clock now)
    : m_now(now ? std::move(now) : Clock(&std::chrono::system_clock::now)) {}

CQVScriptMan::~CQVScriptMan() {
    if (m_scheduler.joinable()) {
        m_scheduler.request_stop();
        m_scheduler.join();
    }
}

void CQVScriptMan::SetRunStateNotify(IRunStateNotify* notify) {
    if (notify != nullptr) m_notify = notify;
}

bool CQVScriptMan::FetchScript() {
    // Reserved for scripts that come from elsewhere; none do yet.
    char text[1] = {};
    DescrambleText(text, 0);
    return AddScript("", text);
}

void CQVScriptMan::DescrambleText(char* text, int32_t length) {
    if (text == nullptr || length <= 0) return;
    for (int32_t i = 0; i < length; ++i) text[i] = static_cast<char>(text[i] ^ kScriptScrambleMask);
}

bool CQVScriptMan::AddScript(const char* path, const char* /*text*/) {
    if (path == nullptr || *path == '\0') return false;
    _STime start;
    {
        CQVScript probe;
        if (!probe.SetScriptFile(path)) return false;
        start = probe.GetStartTime();
    }
    std::lock_guard lock(m_queueLock);
    m_queue.push_back(ScriptTask{path, std::string(), start});
    if (!m_threadStarted) {
        m_threadStarted = true;
        m_scheduler = std::jthread([this](std::stop_token stop) { Schedule(stop); });
    }
    return true;
}

size_t CQVScriptMan::QueuedCount() {
    std::lock_guard lock(m_queueLock);
    return m_queue.size();
}

void CQVScriptMan::Schedule(std::stop_token stop) {
    if (!plat::SleepMs(kFirstWaitMs, stop)) return;
    while (!stop.stop_requested()) {
        IRunStateNotify* notify = m_notify;
        switch (m_state.load()) {
            case kIdle:
                TakeDueScript(notify);
                break;
            case kPrepared: {
                auto when = StartTimePoint(m_runStart);
                // A script without a valid start time starts at once. Running is set
                // before the start: a short run may end, and the page reset the state,
                // before the start call returns.
                if ((!when || *when <= m_now()) && notify != nullptr) {
                    m_state = kRunning;
                    if (!notify->OnTestControl(kTestStart)) {
                        int32_t running = kRunning;
                        m_state.compare_exchange_strong(running, kPrepared);
                    }
                }
                break;
            }
            default:
                break;  // running: the page resets the state at the run's end
        }
        if (!plat::SleepMs(kPollMs, stop)) return;
    }
}

void CQVScriptMan::TakeDueScript(IRunStateNotify* notify) {
    std::lock_guard lock(m_queueLock);
    auto it = m_queue.begin();
    while (it != m_queue.end() && m_state == kIdle) {
        if (!ScriptIsDue(it->startTime, m_now())) {
            ++it;
            continue;
        }
        if (notify != nullptr && notify->OnLoadScript(it->path.c_str(), it->text.c_str()) &&
            notify->OnTestControl(kTestPrepare)) {
            m_state = kPrepared;
            m_runStart = it->startTime;
        } else {
            DebugLog("auto test: %s dropped", it->path.c_str());
        }
        it = m_queue.erase(it);
    }
}
