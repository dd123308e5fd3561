// The command runners: scripts with result files, the pipe run, and the
// per-slot adb copies.
#include "bridge/adb_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/debug_log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kOutputMax = 102399;  // a 102,400-byte buffer with its NUL

// Sleeps before the four reads of a result file.
constexpr std::int64_t kFastPacing[4] = {1200, 600, 900, 1200};
constexpr std::int64_t kNormalPacing[4] = {1500, 1000, 1200, 1500};

// As a C string would hold it: up to the first NUL.
void CutAtNul(std::string& text) {
    text.resize(std::strlen(text.c_str()));
}

}  // namespace

AdbCommand::AdbCommand() : workPath(GetWorkPath()), apkInfo(NewApp()), device(NewDevice()) {
    static std::atomic<unsigned> objects{0};
    m_fileTag = std::to_string(::getpid()) + "-" + std::to_string(++objects);
}

AdbCommand::~AdbCommand() {
    // The thread that owned a stopped object leaves nothing of its own running.
    if (StopRequested()) EndTools();
}

void AdbCommand::SetStopToken(std::stop_token stop) {
    m_onStop.reset();
    m_stop = std::move(stop);
    m_onStop = std::make_unique<std::stop_callback<CloseTools>>(m_stop, CloseTools{m_tools});
}

bool AdbCommand::EndTools() {
    const bool ended = m_tools->End();
    if (!ended) DebugLog("EndTools----进程未能全部关闭");
    return ended;
}

void AdbCommand::SetTestIndex(int deviceNo_, int apkNo_, int round_) {
    deviceNo = deviceNo_;
    apkNo = apkNo_;
    round = round_;
}

// ---- names and the batch step ----

std::string AdbCommand::SlotAdbName(int slot) {
    return "adb" + std::to_string(slot);
}

std::string AdbCommand::MonkeyAdbName(int slot) {
    // A separator keeps slot 1's monkey copy apart from slot 11's general copy.
    if (slot == 0) return "adb00";
    return "adb" + std::to_string(slot) + "_" + std::to_string(slot);
}

std::string AdbCommand::Quote(const std::string& word) {
    return plat::ShellQuote(word);
}

std::string AdbCommand::QuoteForPhone(const std::string& word) {
    return Quote(Quote(word));
}

std::string AdbCommand::AdbFilePath(const std::string& name) const {
    return workPath + "/adbfile/" + name;
}

std::string AdbCommand::RunPath(const std::string& name) const {
    return workPath + "/run/" + name;
}

std::string AdbCommand::WorkFile(const std::string& relative) const {
    return workPath + "/" + relative;
}

AdbCommand::BatchStart AdbCommand::WriteAndStartBatch(const std::string& scriptPath,
                                                      const std::string& commandLine,
                                                      plat::DetachedRun* run) const {
    std::FILE* f = std::fopen(scriptPath.c_str(), "w");
    if (f == nullptr) return BatchStart::kNotWritten;
    std::fputs(commandLine.c_str(), f);
    if (std::fclose(f) != 0) return BatchStart::kNotWritten;
    std::string adbfile = workPath + "/adbfile";
    plat::DetachedRun started = plat::StartScriptRun(scriptPath, {adbfile, adbfile, m_tools.get()});
    if (!started.Started()) return BatchStart::kNotStarted;
    if (run != nullptr) *run = std::move(started);
    return BatchStart::kStarted;
}

int AdbCommand::ReadResultFile(const std::string& path, std::string& text) {
    text.clear();
    if (!plat::ReadFilePrefix(path, kOutputMax, text)) return -1;
    int bytes = static_cast<int>(text.size());
    CutAtNul(text);
    return bytes;
}

int AdbCommand::DeleteFileLogged(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

bool AdbCommand::Wait(std::int64_t ms) const {
    return plat::SleepMs(ms, m_stop);
}

void AdbCommand::Log(LogBlock* block, const char* format, ...) {
    // The debug log's own line limit.
    auto buffer = std::make_unique<char[]>(204800);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer.get(), 204800, format, args);
    va_end(args);
    if (n < 0) n = 0;
    if (block != nullptr) {
        block->emplace_back(buffer.get());
    } else {
        DebugLog("%s", buffer.get());
    }
}

// ---- runners ----

int AdbCommand::RunCommand(const std::string& command, int n) {
    return StartCommand(command, n, nullptr);
}

int AdbCommand::StartCommand(const std::string& command, int n, plat::DetachedRun* run) {
    std::string script = RunPath("device_" + std::to_string(n) + "_" + std::to_string(n) + ".sh");
    DebugLog("获取设备命令：%s", command.c_str());
    plat::DetachedRun started;
    if (WriteAndStartBatch(script, command + " ", &started) == BatchStart::kNotWritten) return -1;
    ++runCounter;
    // The pause is only for a command that runs on; one that has ended needs none.
    started.WaitEnd(300, m_stop);
    if (run != nullptr) *run = std::move(started);
    int deleted = DeleteFileLogged(script);
    DebugLog("RunCommand----获取设备----完毕---删除文件：%d", deleted);
    return 0;
}

int AdbCommand::RunCommandRead(const std::string& command, std::string& output, bool fastPacing) {
    return RunCommandReadNumbered(command, output, fastPacing, runCounter++, nullptr);
}

int AdbCommand::RunCommandReadNumbered(const std::string& command, std::string& output, bool fastPacing,
                                       int k, LogBlock* block) const {
    const std::string name = m_fileTag + "_" + std::to_string(k);
    return ReadThroughFile(command, output, RunPath("device_" + name + ".sh"),
                           RunPath("result_" + name + ".txt"), fastPacing, "", block);
}

int AdbCommand::RunCommand2(const std::string& command, std::string& output) {
    return ReadThroughFile(command, output, RunPath("run_deviceinfo_" + m_fileTag + ".sh"),
                           RunPath("result_deviceinfo_" + m_fileTag + ".txt"), true, "RunCommand2", nullptr);
}

int AdbCommand::ReadThroughFile(const std::string& command, std::string& output,
                                const std::string& scriptPath, const std::string& resultPath, bool fastPacing,
                                const char* logPrefix, LogBlock* block) const {
    const bool second = *logPrefix != '\0';
    output.clear();
    DeleteFileLogged(resultPath);
    std::string line = command + " >" + Quote(resultPath);
    Log(block, "生产结果文件：%s", resultPath.c_str());
    Log(block, second ? "RunCommand2---获取设备命令：%s" : "获取设备命令：%s", line.c_str());
    plat::DetachedRun run;
    if (WriteAndStartBatch(scriptPath, line, &run) == BatchStart::kNotWritten) return -1;

    // The pacing gives a command that runs on its time to write; a read after
    // the script has ended sees its whole output, so it comes at once.
    const std::int64_t* pacing = fastPacing ? kFastPacing : kNormalPacing;
    std::string text;
    int bytes = 0;
    int attempts = 0;
    while (attempts < 4) {
        // A script that never started has nothing to wait for. The schedule
        // speeds up with the clock, but a read never comes sooner than 300 ms
        // of real time: a phone's getprop under load takes that long.
        run.WaitEnd(plat::ToolLimitMs(pacing[attempts], 300), m_stop);
        const bool awake = !StopRequested();
        ++attempts;
        int deleted = DeleteFileLogged(scriptPath);
        Log(block,
            second ? "RunCommand2---获取设备时---删除bat文件:%d-----file:%s"
                   : "获取设备时---删除bat文件:%d-----file:%s",
            deleted, scriptPath.c_str());
        if (!awake) {
            DeleteFileLogged(resultPath);
            return -1;
        }
        bytes = ReadResultFile(resultPath, text);
        if (bytes < 0) return -1;
        if (bytes > 0) break;
        Log(block, second ? "RunCommand2----没有读取到----再次读取---：%d" : "没有读取到----再次读取---：%d",
            attempts);
    }
    DeleteFileLogged(resultPath);
    Log(block,
        second ? "RunCommand2-----获取设备-----读取到数据：count:%d ---%d--%s"
               : "获取设备-----读取到数据：count:%d ---%d--%s",
        attempts, bytes, text.c_str());
    if (text.empty()) return -1;
    output = std::move(text);
    return 0;
}

std::optional<std::string> AdbCommand::RunPipeCommand(const std::vector<std::string>& args,
                                                      const std::string& applicationPath) {
    static const char kRestarting[] = "daemon not running. starting it now on port 5037";
    const std::string line = plat::ShellJoin(args);
    std::string output;
    try {
        for (int run = 1; run <= 2; ++run) {
            output.clear();
            DebugLog("command start......:%s,%s", line.c_str(), applicationPath.c_str());
            DebugLog("command start.....11111.：%s", line.c_str());
            plat::PipeOptions options;
            options.firstWaitMs = 50;
            options.timeLimitMs = 60000;
            options.maxOutput = kOutputMax;
            options.launch.group = m_tools.get();
            // The tool runs from applicationPath; the arguments after the tool's name go with it.
            std::vector<std::string> argv = {applicationPath};
            if (!args.empty()) argv.insert(argv.end(), args.begin() + 1, args.end());
            DebugLog("command start.....2222  :%s", line.c_str());
            plat::PipeResult r = plat::RunPipe(argv, options, m_stop);
            DebugLog("command mid......");
            if (r.status != plat::PipeStatus::kOk) {
                DebugLog("command end......: %s ",
                         r.status == plat::PipeStatus::kTimedOut ? "timeout" : "not run");
                return std::nullopt;
            }
            output = std::move(r.output);
            CutAtNul(output);
            DebugLog("command end......: %s ", output.c_str());
            if (output.find(kRestarting) == std::string::npos) {
                DebugLog("adb command 返回正确----%d", run);
                return output;
            }
            DebugLog("adb command 返回c错误---继续下一次---%d", run);
            DebugLog("%s", output.c_str());
        }
        DebugLog("%s", output.c_str());
        DebugLog("adb command 最终数据返回错误----情况内容");
        return std::string();
    } catch (const std::bad_alloc&) {
        DebugLog("获取设备出现问题-------关闭后----重新获取");
        return std::string();
    }
}

// ---- adb copies ----

namespace {

// Copies from to a new file "to"; fails and keeps what is there when "to"
// exists. The copy is written under a temporary name and linked into place, so
// a half-written copy never takes the name.
bool CopyIfAbsent(const std::string& from, const std::string& to) {
    if (plat::Exists(to)) return false;
    // A name of its own per call: two threads may prepare the same copy at once.
    static std::atomic<unsigned> calls{0};
    std::string temp = to + ".part" + std::to_string(::getpid()) + "-" + std::to_string(++calls);
    if (!plat::CopyFile(from, temp)) {
        ::unlink(temp.c_str());
        return false;
    }
    ::chmod(temp.c_str(), 0755);
    bool linked = ::link(temp.c_str(), to.c_str()) == 0;
    ::unlink(temp.c_str());
    return linked;
}

}  // namespace

void AdbCommand::PrepareAdbCopies(int deviceCount) {
    const std::string adb = AdbFilePath("adb");
    for (int n = 1; n < deviceCount; ++n) {
        CopyIfAbsent(adb, AdbFilePath(SlotAdbName(n)));
        CopyIfAbsent(adb, AdbFilePath(MonkeyAdbName(n)));
    }
}
