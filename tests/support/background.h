#pragma once
// A command started in the background with its output in files, for tests that
// signal it or watch it while it runs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct Background {
    pid_t pid = -1;
    std::filesystem::path out, err;
    // Waits for its end (real ms); the exit code, 128 + signal, or -1 on time-out
    // (it is then killed).
    int Wait(int timeoutMs);
    // Waits until its standard error so far satisfies `seen` (real ms); false on time-out.
    bool WaitForError(const std::function<bool(const std::string&)>& seen, int timeoutMs) const;
};

// args[0] is the program's path; standard input is /dev/null, standard output
// and error go to dir/bg.out and dir/bg.err, SIGINT has its default action.
Background StartBackground(const std::vector<std::string>& args, const std::filesystem::path& dir);

}  // namespace testsupport
