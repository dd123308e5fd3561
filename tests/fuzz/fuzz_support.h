#pragma once
// Shared set-up of the fuzz targets: the program folder moves to a private
// temporary folder whose debug.log is /dev/null, so the parsers' log lines
// cost nothing and fill no disk over a long run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/debug_log.h"
#include "platform/program_dir.h"

namespace fuzz {

// The temporary program folder (created on first use, removed at exit), in
// memory when it can be: the settings and cache writes sync.
inline const std::string& WorkDir() {
    static const std::string dir = [] {
        char shm[] = "/dev/shm/velmora-fuzz-XXXXXX";
        char tmp[] = "/tmp/velmora-fuzz-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (made == nullptr) made = ::mkdtemp(tmp);
        if (made == nullptr) std::abort();
        // libFuzzer ends a timed run with exit(); a crash leaves the folder for a
        // look. The name is kept in a plain array: the string is gone by then.
        static char removeAtExit[sizeof shm];  // the longer of the two
        std::snprintf(removeAtExit, sizeof removeAtExit, "%s", made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return std::string(made);
    }();
    return dir;
}

inline void QuietDebugLog() {
    SetDebugLogEcho(nullptr);
    SetDebugLogDebuggerOutput(nullptr);
    plat::OverrideProgramDir(WorkDir());
    const std::string log = WorkDir() + "/debug.log";
    if (::symlink("/dev/null", log.c_str()) != 0) std::abort();
}

}  // namespace fuzz
