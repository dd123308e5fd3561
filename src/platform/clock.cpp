/*
 * Turns nominal milliseconds into real waits by multiplying with one process-wide factor, and real
 * time into nominal by dividing. The factor is an atomic read at each conversion, so a change
 * affects waits that start later but not one already running.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace plat {
namespace {

double ReadScaleFromEnv() {
    const char* v = std::getenv("VELMORA_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    // Zero, negative or non-numeric values fall back to 1.
    return (end != v && s > 0.0) ? s : 1.0;
}

std::atomic<double>& ScaleRef() {
    static std::atomic<double> scale{ReadScaleFromEnv()};
    return scale;
}

}  // namespace

double TimeScale() {
    return ScaleRef().load(std::memory_order_relaxed);
}

void SetTimeScale(double scale) {
    if (scale > 0.0) ScaleRef().store(scale, std::memory_order_relaxed);
}

std::chrono::microseconds Scaled(std::int64_t nominalMs) {
    if (nominalMs <= 0) return std::chrono::microseconds{0};
    // Worked out in microseconds so that short waits survive a small factor: 5 ms at 0.01 is 50
    // us, not 0.
    auto us = static_cast<double>(nominalMs) * 1000.0 * TimeScale();
    return std::chrono::microseconds{static_cast<std::int64_t>(us)};
}

std::int64_t ToolLimitMs(std::int64_t nominalMs, std::int64_t realFloorMs) {
    const double scale = TimeScale();
    if (scale >= 1.0 || nominalMs <= 0) return nominalMs;
    const auto floorMs = static_cast<double>(std::min(nominalMs, realFloorMs));
    // Example: 30000 with a floor of 5000 at scale 0.1 would last 3 s; 5000 / 0.1 = 50000 is
    // larger and lasts 5 s.
    return std::max(nominalMs, static_cast<std::int64_t>(std::ceil(floorMs / scale)));
}

void SleepMs(std::int64_t nominalMs) {
    std::this_thread::sleep_for(Scaled(nominalMs));
}

bool SleepMs(std::int64_t nominalMs, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto deadline = std::chrono::steady_clock::now() + Scaled(nominalMs);
    // Nothing notifies cv and the predicate stays false, so only the deadline or the stop request
    // ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

std::int64_t NowRealMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t NowNominalMs() {
    // Differences make sense only between readings taken at the same scale, since the whole clock
    // value is divided.
    return static_cast<std::int64_t>(static_cast<double>(NowRealMs()) / TimeScale());
}

}  // namespace plat
