#include "gui_stall_watch.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace benchgui {
namespace {

std::atomic<std::int64_t> g_eventStart{0};
pthread_t g_guiThread;
char g_head[64];

void PrintStack(int) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    [[maybe_unused]] ssize_t w = ::write(2, g_head, std::strlen(g_head));
    backtrace_symbols_fd(frames, n, 2);
}

}  // namespace

void StartStackWatcher(const char* envName, const char* prefix) {
    if (std::getenv(envName) == nullptr) return;
    g_guiThread = pthread_self();
    std::snprintf(g_head, sizeof g_head, "%s: GUI thread stack:\n", prefix);
    // The unwinder is loaded now, not inside the handler.
    void* frame[1];
    backtrace(frame, 1);
    signal(SIGPROF, PrintStack);
    std::thread([] {
        for (;;) {
            ::usleep(50'000);
            const std::int64_t start = g_eventStart.load();
            if (start != 0 && plat::NowRealMs() - start >= 50) pthread_kill(g_guiThread, SIGPROF);
        }
    }).detach();
}

DeliveryMark::DeliveryMark() : m_outer(g_eventStart.load() == 0) {
    if (m_outer) g_eventStart.store(plat::NowRealMs());
}

DeliveryMark::~DeliveryMark() {
    if (m_outer) g_eventStart.store(0);
}

}  // namespace benchgui
