#include "platform/program_dir.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace plat {
namespace {
std::mutex g_mutex;
std::string g_override;
}  // namespace

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ProgramDir() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    std::string exe = ExecutablePath();
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash);
}

void OverrideProgramDir(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    g_override = dir;
    while (g_override.size() > 1 && g_override.back() == '/') g_override.pop_back();
}

}  // namespace plat
