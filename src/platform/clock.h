#pragma once
// The one clock behind every fixed wait of the system (sleeps, polling
// schedules, watchdogs). VELMORA_TIME_SCALE multiplies every wait, so tests
// and the simulated demo run fast while the product keeps its real timings.
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace plat {

// Factor applied to every wait; read once from VELMORA_TIME_SCALE (default 1).
double TimeScale();
// Tests may change the factor at run time (0 < scale).
void SetTimeScale(double scale);

// A nominal duration in milliseconds turned into the real duration to wait.
std::chrono::microseconds Scaled(std::int64_t nominalMs);

// A time limit on an outside tool's answer, as a nominal duration: sped up
// with the clock, but never below min(nominalMs, realFloorMs) of real time. A
// faster clock does not make a phone or a loaded machine answer faster; the
// limit still ends a tool that hangs.
std::int64_t ToolLimitMs(std::int64_t nominalMs, std::int64_t realFloorMs = 5000);

// Sleeps for the scaled duration.
void SleepMs(std::int64_t nominalMs);
// Sleeps for the scaled duration unless stop is requested first.
// Returns false when woken by the stop request.
bool SleepMs(std::int64_t nominalMs, std::stop_token stop);

// Monotonic time in nominal milliseconds (real elapsed time divided by the
// scale), for measuring the system's own time-outs.
std::int64_t NowNominalMs();
// Monotonic real time in milliseconds.
std::int64_t NowRealMs();

}  // namespace plat
