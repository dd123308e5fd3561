/*
 * Runs an event loop for a terminal program, built on a pipe that WakeOwner and the Ctrl-C handler
 * write to in order to end its wait. Run repeats one pass: empty the pipe, run events, fire due
 * timers, call idle, test the end conditions, then wait. The timers have no lock, so they belong
 * to the thread that calls Run.
 */
#include "cli/adapt_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "platform/clock.h"

namespace {

std::atomic<int> g_wakeFd{-1};
volatile std::sig_atomic_t g_interrupted = 0;

// Does only what a signal handler may do: set a flag, reset the signal, write to a pipe. The flag
// comes before the byte so the woken loop finds it set.
void OnInterrupt(int) {
    g_interrupted = 1;
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process at once
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const char byte = 'i';
        (void)!write(fd, &byte, 1);
    }
}

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CTerminalLoop::CTerminalLoop() {
    // Nonblocking ends let Drain stop at an empty pipe and keep writers from hanging on a full
    // one.
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) m_pipe[0] = m_pipe[1] = -1;
}

CTerminalLoop::~CTerminalLoop() {
    int expected = m_pipe[1];
    // Clears the handler's descriptor only if it is still this loop's, and before closing it, as
    // the number could be reused.
    g_wakeFd.compare_exchange_strong(expected, -1);
    for (int fd : m_pipe)
        if (fd >= 0) close(fd);
}

void CTerminalLoop::WakeOwner() {
    // A full pipe already holds a wake-up.
    const char byte = 'w';
    if (m_pipe[1] >= 0) (void)!write(m_pipe[1], &byte, 1);
}

void CTerminalLoop::SetTimer(int id, std::int64_t ms) {
    Timer t;
    t.periodUs = std::max<std::int64_t>(plat::Scaled(ms).count(), 1);
    t.dueUs = NowUs() + t.periodUs;
    m_timers[id] = t;
}

void CTerminalLoop::KillTimer(int id) {
    m_timers.erase(id);
}

void CTerminalLoop::CatchInterrupt() {
    g_interrupted = 0;
    g_wakeFd = m_pipe[1];
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool CTerminalLoop::Interrupted() const {
    return g_interrupted != 0;
}

int CTerminalLoop::DueTimer(std::int64_t nowUs) const {
    int id = -1;
    std::int64_t best = 0;
    for (const auto& [timerId, t] : m_timers) {
        if (t.dueUs > nowUs) continue;
        if (id == -1 || t.dueUs < best) {
            id = timerId;
            best = t.dueUs;
        }
    }
    return id;
}

std::int64_t CTerminalLoop::NextDueUs() const {
    std::int64_t next = -1;
    for (const auto& [id, t] : m_timers)
        if (next < 0 || t.dueUs < next) next = t.dueUs;
    return next;
}

void CTerminalLoop::Drain() {
    char buf[256];
    while (m_pipe[0] >= 0 && read(m_pipe[0], buf, sizeof buf) > 0) {
    }
}

CTerminalLoop::End CTerminalLoop::Run(const Handlers& handlers, std::int64_t limitMs) {
    const std::int64_t startUs = NowUs();
    // Thread ends and the like are not posted: a slow poll still notices them.
    constexpr std::int64_t kPollUs = 100000;
    for (;;) {
        // Emptied before the events run: a wake-up that arrives during them leaves a byte and cuts
        // the next wait short.
        Drain();
        if (handlers.runEvents) handlers.runEvents();
        // Timers due now, earliest first; a handler may arm or kill any timer.
        const std::int64_t passUs = NowUs();
        for (int guard = 0; guard < 64; ++guard) {
            const int id = DueTimer(passUs);
            if (id < 0) break;
            Timer& t = m_timers[id];
            // Set before the call, as the handler may erase this entry. Counting from passUs drops
            // missed periods and lets a timer fire once per pass at most.
            t.dueUs = passUs + t.periodUs;  // periodic until killed
            if (handlers.timer) handlers.timer(id);
        }
        if (handlers.idle) handlers.idle();
        if (Interrupted()) return End::Interrupted;
        if (handlers.done && handlers.done()) return End::Done;
        const std::int64_t now = NowUs();
        if (limitMs > 0 && now - startUs >= limitMs * 1000) return End::TimedOut;

        std::int64_t waitUs = kPollUs;
        const std::int64_t next = NextDueUs();
        if (next >= 0) waitUs = std::min(waitUs, std::max<std::int64_t>(next - now, 0));
        pollfd p{m_pipe[0], POLLIN, 0};
        // Rounds up: 400 us would otherwise become 0 ms and spin until the timer is due.
        const int timeoutMs = static_cast<int>((waitUs + 999) / 1000);
        if (poll(&p, m_pipe[0] >= 0 ? 1 : 0, timeoutMs) < 0 && errno != EINTR) {
            // Nothing to wait on: fall back to the poll period.
            usleep(static_cast<useconds_t>(waitUs));
        }
    }
}
