// Benchmark driver (not a test):
//   foundation_bench digest FILE                  prints FileDigest of FILE
//   foundation_bench log THREADS LINES DIR [echo]  DebugLog lines/second into DIR/debug.log
// With "echo" the console echo and the debugger output stay on (sent to /dev/null),
// as in the program; without it only the file is written.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/sha1.h"
#include "platform/program_dir.h"

namespace {

int Digest(const char* file) {
    std::string out;
    SHA1 sha;
    if (!sha.FileDigest(file, out)) return 1;
    std::printf("%s  %s\n", out.c_str(), file);
    return 0;
}

int Log(int threads, int lines, const char* dir, bool echo) {
    plat::OverrideProgramDir(dir);
    std::fflush(stdout);
    int result = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (result < 0 || devnull < 0) return 1;
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (!echo) {
        SetDebugLogEcho(nullptr);
        SetDebugLogDebuggerOutput(nullptr);
    }
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([t, lines] {
                for (int i = 0; i < lines; ++i)
                    DebugLog("%d: 安装应用-----第%d次 adb -s SERIAL%02d install -r app.apk", t, i, t);
            });
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long total = static_cast<long>(threads) * lines;
    dprintf(result, "%ld lines from %d threads in %.3f s: %.0f lines/s%s\n", total, threads, secs,
            total / secs, echo ? " (echo on)" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "digest") == 0) return Digest(argv[2]);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "log") == 0)
        return Log(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                   argc == 6 && std::strcmp(argv[5], "echo") == 0);
    std::fprintf(stderr, "usage: %s digest FILE | log THREADS LINES DIR [echo]\n", argv[0]);
    return 2;
}
