#pragma once
// The device bridge object: runs adb and aapt through generated /bin/sh
// scripts or a pipe, discovers phones, inspects APKs. One per user: each device
// worker owns one, the adaptation page owns one.
//
// Files and tools, below the work path:
//   adbfile/adb, adb0, adb00, aapt, aapt_1      installed (adb0/adb00: slot 0)
//   adbfile/adb{s}, adbfile/adb{s}_{s}          slot s >= 1: general and monkey copy
//   run/device_{n}_{n}.sh                       RunCommand
//   run/device_{k}.sh, run/result_{k}.txt       RunCommandRead (k = runCounter)
//   run/run_deviceinfo.sh, result_deviceinfo.txt  RunCommand2
//   adbfile/command_apk_{n}.sh, apkinfo_{n}.txt   GetApkInfo2
//   run/ravlin_device{s}.sh, run/ravlin_ps_{s}.txt  companion-app steps numbered by slot
// Every path, serial and package placed in a script is quoted for /bin/sh.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/records.h"

class AdbCommand {
  public:
    AdbCommand();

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

    // Every wait of this object ends early once stop is requested; the running
    // operation then returns its failure code.
    void SetStopToken(std::stop_token stop) { m_stop = std::move(stop); }
    bool StopRequested() const { return m_stop.stop_requested(); }

    void SetTestIndex(int deviceNo, int apkNo, int round);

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
    static void KillAdbCopy(int slot);

    // ---- Names and the batch step (for the device operations) ----
    static std::string SlotAdbName(int slot);                 // "adb{s}"
    static std::string MonkeyAdbName(int slot);               // "adb00" for slot 0, else "adb{s}_{s}"
    static std::string Quote(const std::string& word);        // one /bin/sh word
    std::string AdbFilePath(const std::string& name) const;   // workPath/adbfile/name
    std::string RunPath(const std::string& name) const;       // workPath/run/name
    std::string WorkFile(const std::string& relative) const;  // workPath/relative

    enum class BatchStart { kNotWritten, kNotStarted, kStarted };
    // Writes the command line (no line end) to the script and starts it hidden
    // with adbfile as working folder and first on PATH.
    BatchStart WriteAndStartBatch(const std::string& scriptPath, const std::string& commandLine);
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
    // END device operations

  private:
    int ReadThroughFile(const std::string& command, std::string& output, const std::string& scriptPath,
                        const std::string& resultPath, bool fastPacing, const char* logPrefix);

    std::stop_token m_stop;
};
