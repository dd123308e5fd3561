#pragma once
// Holds the process module's starts between fork and exec, so a test can stop
// their owner at that moment. One at a time per test program.
#include <sys/types.h>

#include <chrono>

namespace testsupport {

class StartHold {
  public:
    StartHold();
    ~StartHold();  // disarms
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

    // From now on every started child waits before its exec until a signal ends it.
    void Arm();
    void Disarm();
    // The pid of the first child held (later ones are not reported); -1 when
    // none came within limit. Disarms once one came.
    pid_t WaitHeld(std::chrono::milliseconds limit);
};

// Processes of the group pgid that still run (zombies do not).
int RunningInGroup(pid_t pgid);
// The process group of pid, -1 when it is gone.
pid_t GroupOf(pid_t pid);

}  // namespace testsupport
