#include "support/start_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/proc_list.h"
#include "platform/process.h"
#include "support/files.h"

namespace testsupport {
namespace {

int g_readFd = -1;
int g_writeFd = -1;

// Runs in the child between fork and exec: only async-signal-safe calls.
void HoldChild() {
    const pid_t pid = ::getpid();
    [[maybe_unused]] ssize_t n = ::write(g_writeFd, &pid, sizeof pid);
    for (;;) ::pause();
}

}  // namespace

StartHold::StartHold() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        g_readFd = fds[0];
        g_writeFd = fds[1];
    }
}

StartHold::~StartHold() {
    Disarm();
    ::close(g_readFd);
    ::close(g_writeFd);
    g_readFd = g_writeFd = -1;
}

void StartHold::Arm() {
    plat::SetChildStartHookForTests(HoldChild);
}

void StartHold::Disarm() {
    plat::SetChildStartHookForTests(nullptr);
}

pid_t StartHold::WaitHeld(std::chrono::milliseconds limit) {
    pollfd pfd{g_readFd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return -1;
    Disarm();
    pid_t pid = -1;
    if (::read(g_readFd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return -1;
    return pid;
}

pid_t GroupOf(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    long ppid = 0;
    long pgrp = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return -1;
    return static_cast<pid_t>(pgrp);
}

int RunningInGroup(pid_t pgid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile("/proc/" + name + "/stat");
        if (GroupOf(static_cast<pid_t>(std::stol(name))) == pgid && plat::ParseProcStatState(stat) != 'Z')
            ++n;
    }
    return n;
}

}  // namespace testsupport
