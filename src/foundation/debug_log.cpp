#include "foundation/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <memory>

#include "platform/program_dir.h"

namespace {

constexpr size_t kBufferSize = 204800;
constexpr size_t kStampColumns = 24;

std::atomic<std::FILE*> g_echo{stdout};

std::string TimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[100];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d_%d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

// One write(2) per line on an O_APPEND descriptor, so lines of many threads never mix.
bool AppendWhole(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return written == static_cast<ssize_t>(line.size());
}

}  // namespace

std::string GetWorkPath() { return plat::ProgramDir(); }

void SetDebugLogEcho(std::FILE* stream) { g_echo.store(stream); }

int DebugLog(const char* format, ...) {
    auto message = std::make_unique<char[]>(kBufferSize);
    va_list args;
    va_start(args, format);
    int count = std::vsnprintf(message.get(), kBufferSize, format, args);
    va_end(args);
    if (count < 0) {
        count = 0;
        message[0] = '\0';
    }
    // Messages longer than the buffer are cut at its end.

    std::fprintf(stderr, "%s\n", message.get());

    std::string line = TimeStamp();
    if (line.size() < kStampColumns) line.append(kStampColumns - line.size(), ' ');
    line += message.get();
    line += '\n';

    std::FILE* echo = g_echo.load();
    if (AppendWhole(GetWorkPath() + "/debug.log", line)) {
        if (echo != nullptr) std::fwrite(line.data(), 1, line.size(), echo);
    } else if (echo != nullptr) {
        std::fputs("打开文件失败\n", echo);
    }
    return count;
}

void RunLog(const char16_t* format, ...) {
    if (format != nullptr) return;
    std::string path = plat::ExecutablePath() + ".log";
    ::unlink(path.c_str());
}
