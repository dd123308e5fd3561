#include "foundation/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "foundation/text.h"
#include "platform/program_dir.h"

namespace {

constexpr size_t kBufferSize = 204800;
constexpr size_t kStampColumns = 24;
constexpr size_t kRunLogLine = 2048;
constexpr off_t kRunLogLimit = 1024 * 1024;

std::FILE* DefaultEcho() {
    return DebugLogEchoWanted() ? stdout : nullptr;
}

std::atomic<std::FILE*> g_echo{DefaultEcho()};
std::atomic<std::FILE*> g_debugger{nullptr};
std::mutex g_runLogMutex;

// The whole text in one write(2) on the stream's descriptor: stdio would cut a
// long line at its buffer's end, and another stream on the same terminal could
// then write into the middle of it (even of a character).
void WriteWhole(std::FILE* stream, std::string_view text) {
    const int fd = ::fileno(stream);
    if (fd < 0) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// One write(2) per line on an O_APPEND descriptor, so lines of many threads never mix.
bool AppendWhole(const std::string& path, std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return written == static_cast<ssize_t>(line.size());
}

// "name.log" -> "name2.log": the name cut at its last dot, then "2.log".
std::string BackupName(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + "2.log";
}

}  // namespace

std::string GetWorkPath() {
    return plat::ProgramDir();
}

void SetDebugLogEcho(std::FILE* stream) {
    g_echo.store(stream);
}

void SetDebugLogDebuggerOutput(std::FILE* stream) {
    g_debugger.store(stream);
}

bool DebugLogEchoWanted() {
    const char* value = std::getenv("VELMORA_DEBUG");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

void ResetDebugLogOutputs() {
    g_echo.store(DefaultEcho());
    g_debugger.store(nullptr);
}

std::string FormatDebugLogLine(const std::tm& local, std::string_view message) {
    char stamp[100];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d_%d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = stamp;
    if (line.size() < kStampColumns) line.append(kStampColumns - line.size(), ' ');
    line.reserve(line.size() + message.size() + 1);
    line += message;
    line += '\n';
    return line;
}

int DebugLog(const char* format, ...) {
    // Most lines fit the stack buffer; a longer one is formatted again on the heap.
    char small[4096];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    int count = 0;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        count = std::vsnprintf(small, sizeof small, format, args);
        if (count >= static_cast<int>(sizeof small)) {
            const size_t size = std::min<size_t>(static_cast<size_t>(count) + 1, kBufferSize);
            large = std::make_unique_for_overwrite<char[]>(size);
            buffer = large.get();
            std::vsnprintf(buffer, size, format, again);
        }
        va_end(again);
        va_end(args);
    }
    if (count < 0) count = 0;
    // A message longer than the buffer is cut at a character boundary.
    std::string_view message(buffer, std::min<size_t>(static_cast<size_t>(count), kBufferSize - 1));
    if (static_cast<size_t>(count) >= kBufferSize) message = AnsiPrefix(message, kBufferSize - 1);
    count = static_cast<int>(message.size());

    // The debugger output: the message alone; the line feed only separates records.
    if (std::FILE* debugger = g_debugger.load(); debugger != nullptr) {
        std::string record(message);
        record += '\n';
        WriteWhole(debugger, record);
    }

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = FormatDebugLogLine(local, message);

    std::FILE* echo = g_echo.load();
    if (AppendWhole(GetWorkPath() + "/debug.log", line)) {
        if (echo != nullptr) WriteWhole(echo, line);
    } else if (echo != nullptr) {
        WriteWhole(echo, "打开文件失败\n");
    }
    return count;
}

void RunLog(const char16_t* format, ...) {
    // Messages are dropped on purpose; only the reset at a run's start acts.
    if (format != nullptr) return;
    std::string path = plat::ExecutablePath() + ".log";
    ::unlink(path.c_str());
}

RunLogWriter::RunLogWriter(const std::string& fileName) {
    if (fileName.empty()) {
        m_path = plat::ExecutablePath() + ".log";
    } else if (fileName.find('/') == std::string::npos) {
        m_path = plat::ProgramDir() + "/" + fileName;
    } else {
        m_path = fileName;
    }
}

void RunLogWriter::Write(const char* format, ...) {
    char message[kRunLogLine];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, kRunLogLine, format, args);
    va_end(args);
    if (n < 0) return;
    std::string_view text(message, std::min<size_t>(static_cast<size_t>(n), kRunLogLine - 1));
    if (static_cast<size_t>(n) >= kRunLogLine) text = AnsiPrefix(text, kRunLogLine - 1);
    Append(text);
}

void RunLogWriter::WriteWide(std::u16string_view message) {
    Append(WideToAnsi(message));
}

void RunLogWriter::Append(std::string_view message) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d:%03d]: ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    std::string line = stamp;
    line += message;
    // The line buffer holds 2,048 characters with its end: what does not fit is cut.
    line = std::string(AnsiPrefix(line, kRunLogLine - 2));
    line += '\n';

    std::lock_guard lock(g_runLogMutex);
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0 && st.st_size > kRunLogLimit) {
        std::string backup = BackupName(m_path);
        ::chmod(backup.c_str(), 0644);
        ::unlink(backup.c_str());
        ::rename(m_path.c_str(), backup.c_str());
    }
    AppendWhole(m_path, line);
}
