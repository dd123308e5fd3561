#pragma once
// The device bridge object: runs adb and aapt through generated /bin/sh
// scripts or a pipe, discovers phones, inspects APKs. One per user: each device
// worker owns one, the adaptation page owns one.
//
// Files and tools, below the work path:
//   adbfile/adb, adb0, adb00, aapt, aapt_1      installed (adb0/adb00: slot 0)
//   adbfile/adb{s}, adbfile/adb{s}_{s}          slot s >= 1: general and monkey copy
//   run/device_{n}_{n}.sh                       RunCommand
//   run/device_{t}_{k}.sh, run/result_{t}_{k}.txt  RunCommandRead (k = runCounter)
//   run/run_deviceinfo_{t}.sh, result_deviceinfo_{t}.txt  RunCommand2
//   adbfile/command_apk_{t}_{n}.sh, apkinfo_{t}_{n}.txt   GetApkInfo2
//   ({t}: FileTag, so two objects never read each other's result files)
//   run/ravlin_device{s}.sh, run/ravlin_ps_{s}.txt  companion-app steps numbered by slot
// Every path, serial and package placed in a script is quoted for /bin/sh.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/records.h"
#include "platform/process.h"

class AdbCommand {
  public:
    AdbCommand();
    // A stopped object's tools are gone when it is: see EndTools.
    ~AdbCommand();
    AdbCommand(const AdbCommand&) = delete;
    AdbCommand& operator=(const AdbCommand&) = delete;

    // ---- Fields ----
    std::string workPath;  // the program folder
    APP_STRUCT apkInfo;    // the APK under test, filled by the worker
    DEVICE_STRUCT device;  // the phone, copied from the device list
    std::int32_t installWaitSeconds = 40;
    std::int32_t deviceNo = 0;  // slot + 1
    std::int32_t apkNo = 0;
    std::int32_t round = 0;
    std::int32_t ravlinPid = -1;
    std::int32_t monkeyPid = -1;
    std::int32_t runCounter = 0;
    // StartApp2 starts with "am start -W" and keeps the whole answer, read just
    // before its ps check, in startAnswer (its output stays the plain answer).
    bool startWait = false;
    std::string startAnswer;

    // Every wait of this object ends early once stop is requested; the running
    // operation then returns its failure code. The stop request also ends
    // (SIGTERM) every script and tool this object started and refuses new ones.
    void SetStopToken(std::stop_token stop);
    const std::stop_token& StopToken() const { return m_stop; }
    bool StopRequested() const { return m_stop.stop_requested(); }
    // Ends every script and tool this object started (their whole process
    // groups; a bounded wait, then SIGKILL) and returns once none runs. Later
    // starts are refused. True when nothing was left.
    bool EndTools();
    // The process groups of what this object started.
    plat::ToolGroup& Tools() const { return *m_tools; }

    void SetTestIndex(int deviceNo, int apkNo, int round);
    // "<pid>-<object number>": part of the names of this object's scripts and
    // result files, unique among the objects of every process.
    const std::string& FileTag() const { return m_fileTag; }

    // ---- Command runner ----
    // Runs one command line without waiting for it. 0, or -1 when the script cannot be written.
    int RunCommand(const std::string& command, int n);
    // Runs one command line with its output redirected to a numbered result file
    // and hands the text back. 0 with output, or -1 with output empty.
    int RunCommandRead(const std::string& command, std::string& output, bool fastPacing);
    // RunCommandRead with fixed file names and the fast pacing.
    int RunCommand2(const std::string& command, std::string& output);
    // Starts applicationPath with args (args[0] is the tool's name) and its
    // standard output on a pipe; the output (possibly empty), or nothing when the
    // tool could not be started or did not end within 60 s.
    std::optional<std::string> RunPipeCommand(const std::vector<std::string>& args,
                                              const std::string& applicationPath);
    // Copies adbfile/adb for slots 1 .. deviceCount-1; existing copies are kept.
    void PrepareAdbCopies(int deviceCount);

    // Processes by kernel name (no ".exe").
    static int CountProcessesByName(const std::string& name);
    static void KillProcessByName(const std::string& name);
    static void KillProcessByNameChecked(const std::string& name);
    // A slot's copy runs that slot's commands; when one of them had to start
    // the adb server, the server carries the copy's name but serves every
    // phone, so it is never counted or ended as the slot's copy.
    // The program's own copies of that name (run from its adbfile folder).
    static void KillOwnTool(const std::string& name);
    static void KillOwnToolChecked(const std::string& name);
    static int CountOwnTool(const std::string& name);
    static int CountAdbCopy(int slot);
    static void KillAdbCopy(int slot);
    // KillProcessByNameChecked for a copy (general or monkey), a server of that name left alone.
    static void KillAdbCopyChecked(const std::string& name);

    // ---- Names and the batch step (for the device operations) ----
    static std::string SlotAdbName(int slot);           // "adb{s}"
    static std::string MonkeyAdbName(int slot);         // "adb00" for slot 0, else "adb{s}_{s}"
    static std::string Quote(const std::string& word);  // one /bin/sh word
    // A word after "adb shell": adb hands the words to the phone's shell, which
    // parses them again, so the word is quoted for both shells.
    static std::string QuoteForPhone(const std::string& word);
    std::string AdbFilePath(const std::string& name) const;   // workPath/adbfile/name
    std::string RunPath(const std::string& name) const;       // workPath/run/name
    std::string WorkFile(const std::string& relative) const;  // workPath/relative

    enum class BatchStart { kNotWritten, kNotStarted, kStarted };
    // Writes the command line (no line end) to the script and starts it hidden
    // with adbfile as working folder and first on PATH; run (when given)
    // receives the started script, whose end can then be awaited.
    BatchStart WriteAndStartBatch(const std::string& scriptPath, const std::string& commandLine,
                                  plat::DetachedRun* run = nullptr) const;
    // Reads at most 102,399 bytes of a result file; -1 when it cannot be opened,
    // else the number of bytes read.
    static int ReadResultFile(const std::string& path, std::string& text);
    // 1 when the file was deleted, 0 otherwise (the system logs this number).
    static int DeleteFileLogged(const std::string& path);
    // Sleeps a nominal time through the clock; false when stop was requested.
    bool Wait(std::int64_t ms) const;

    // ---- Device discovery ----
    int GetDeviceList();
    int CheckDevices();
    int KillServer();
    int StartServer();
    int KillConflictProcesses();

    // ---- APK inspection ----
    int GetApkInfo(const std::u16string& apkPath, APP_STRUCT& info);
    int GetApkInfo2(const std::u16string& apkPath, APP_STRUCT& info, int n);

    // ---- Device operations and log capture ----
    // (declared here by device_ops.cpp and log_capture.cpp)
    // BEGIN device operations
    // Install (apkPath given) or uninstall (apkPath empty) the APK in apkInfo on
    // the phone. 0 when the answer holds "Success", else -1; output keeps the
    // answer (at most 1,023 bytes) either way.
    int InstallApk(const std::u16string& apkPath, std::string& output);
    // The same for the companion app on slot s (package: what to uninstall).
    int InstallRavlin(const std::u16string& apkPath, const std::string& package, std::string& output, int s);
    // Starts apkInfo's launchable activity; 0 when the answer holds no error and
    // ps lists the package about 14 s later. output keeps the start answer.
    int StartApp2(std::string& output);
    // Starts a long-running command (monkey into outputFile, or the companion app
    // with its answer in output) and notes the pid of processName from ps about
    // 10 s later (monkeyPid or ravlinPid, -1 on failure). 0 or -1.
    int StartApp1(const std::string& command, const std::string& processName, const std::string& outputFile,
                  std::string& output);
    // Monkey on apkInfo's package through the slot's monkey copy, logging into
    // monkeylog/{name}_{roundIndex+1}.log; it runs on after this returns.
    int StartMonkey(const std::string& name, int roundIndex);
    // The companion app started with the data "PACKAGE#ROUND".
    int StartRavlinWithData(int roundIndex, std::string& output);
    // The companion app started without data on slot s; 0 when ps lists it.
    int StartRavlin(int s);
    // 0 when ps does not list processName; -1 when it does and on any failure.
    int CheckProcessExists(const std::string& processName);
    // The pid of processName in a ps listing, -1 when not found.
    static int GetProcessPid(const std::string& psText, const std::string& processName);
    // Waits up to 25 s for monkey to end, then kills what is left of monkey and
    // the companion app by their pids; the app is force-stopped when the phone
    // refuses the kill. Always 0.
    int StopMonkeyAndRavlin();
    // "kill PID" on the phone; 0 once started, -1 when the script cannot be written.
    int KillPid(int pid);
    // "am force-stop PACKAGE" on slot s's phone; always 0, 3 s after the start.
    int ForceStop(int s, const std::string& package);

    // Log capture: logfile/{d}_{a}_{r}_{p}.txt while a step runs; StopLog ends
    // the slot's general copy (every command of the slot on it, never monkey) and
    // deletes the step's file when keepFlag is 0 (kept for -1). 0 or -1; StopLog 0.
    int StartLog(int d, int a, int r, int p);
    int StopLog(int s, int keepFlag, int p);
    // The same around the companion app's install: logfile/{name}.log, kept.
    int StartRavlinInstallLog(const std::string& name, int s);
    int StopRavlinInstallLog(int s);
    // The first 15 characters of the companion app's deviceinfo.txt (the IMEI),
    // pulled to ravlinlog/deviceinfo_{s+1}.txt. -1 when nothing was pulled.
    int PullDeviceInfo(int s, std::string& output);
    // Pulls the companion app's CSV of round roundIndex+1 to
    // ravlinlog/{name}_{roundIndex+1}.csv; output holds adb's answer. 0 once the
    // answer could be read; the caller looks for the file.
    int PullRavlinLog(const std::string& name, int roundIndex, std::string& output);
    // End of a slot's worker: ends and deletes the slot's two copies (not slot 0).
    void DeleteOneAdbFile(int s);
    // Program close: ends adb, aapt, aapt_1, adb00 and every slot's general copy,
    // and deletes the general copies of slots 1 .. count-1.
    void CloseAllAdb(int count);
    // END device operations

  private:
    std::string m_fileTag;
    // Log lines held back and written later as one block (nullptr: written at once).
    using LogBlock = std::vector<std::string>;
    static void Log(LogBlock* block, const char* format, ...) __attribute__((format(printf, 2, 3)));

    int StartCommand(const std::string& command, int n, plat::DetachedRun* run);
    // RunCommandRead with the file number k given; safe to call from several threads at once.
    int RunCommandReadNumbered(const std::string& command, std::string& output, bool fastPacing, int k,
                               LogBlock* block) const;
    int ReadThroughFile(const std::string& command, std::string& output, const std::string& scriptPath,
                        const std::string& resultPath, bool fastPacing, const char* logPrefix,
                        LogBlock* block) const;
    // The three properties of one phone into phone; false when one cannot be read.
    bool ReadPhoneProperties(const std::string& serial, DEVICE_STRUCT& phone, std::atomic<int>& counter,
                             LogBlock& block) const;

    // What the stop request runs: the end signal to this object's tools.
    struct CloseTools {
        std::shared_ptr<plat::ToolGroup> tools;
        void operator()() const { tools->Close(); }
    };

    std::stop_token m_stop;
    std::shared_ptr<plat::ToolGroup> m_tools = std::make_shared<plat::ToolGroup>();
    std::unique_ptr<std::stop_callback<CloseTools>> m_onStop;
};
