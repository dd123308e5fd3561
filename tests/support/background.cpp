/*
 * Forks a command with its output in two files, then polls for its exit or for text in its error
 * file. The process id and paths in the returned Background link these steps.
 */
#include "support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/files.h"

namespace testsupport {

int Background::Wait(int timeoutMs) {
    // Time is counted in 50 ms sleeps: a timeout of 120 checks at 0, 50 and 100, then kills after
    // about 150 ms.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

bool Background::WaitForError(const std::function<bool(const std::string&)>& seen, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (seen(ReadFile(err))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

Background StartBackground(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    Background b;
    b.out = dir / "bg.out";
    b.err = dir / "bg.err";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    b.pid = fork();
    if (b.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        signal(SIGINT, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the parent, and Wait reports 127.
        _exit(127);
    }
    return b;
}

}  // namespace testsupport
