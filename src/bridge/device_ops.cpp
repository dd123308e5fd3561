// Device operations of a test round: install and uninstall, starts checked
// with ps, monkey and the companion app, and ending processes on the phone.
//
// Package names, activities and data texts come from APKs anyone can build.
// They are quoted twice: once for the phone's sh (adb joins the words after
// "shell" into one command line for the phone), and that word again for the
// PC's /bin/sh, so a name can add commands on neither side.
#include <string>

#include "bridge/adb_command.h"
#include "bridge/companion_app.h"
#include "bridge/device_answers.h"
#include "bridge/evidence_parse.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "platform/clock.h"

namespace {

using Start = AdbCommand::BatchStart;

// "adb{s} -s SERIAL": the slot's general copy aimed at this phone.
std::string AdbFor(const AdbCommand& adb, int s) {
    return AdbCommand::SlotAdbName(s) + " -s " + AdbCommand::Quote(adb.device.deviceId);
}

// Plain ps lists every process up to Android 7 but only the caller's own
// shell from Android 8 on, where "ps -A" lists them all; the older ps takes
// "-A" as a name filter and prints its header alone. Both in one line give a
// full listing on either, whatever version the phone reported.
constexpr const char* kPsEveryProcess = "ps; ps -A";

std::string PsCommand(const AdbCommand& adb, int s, const std::string& resultPath) {
    return AdbFor(adb, s) + " shell " + AdbCommand::Quote(kPsEveryProcess) + " >" +
           AdbCommand::Quote(resultPath) + " ";
}

// Starts the script, waits 300 ms and deletes it. kStarted when all went well.
Start RunScriptStep(AdbCommand& adb, const std::string& script, const std::string& line, int* deleted,
                    bool* awake, plat::DetachedRun* run = nullptr) {
    Start started = adb.WriteAndStartBatch(script, line, run);
    if (started == Start::kNotWritten) return started;
    *awake = adb.Wait(300);
    *deleted = AdbCommand::DeleteFileLogged(script);
    return started;
}

// "ps" on the phone into result through the script: start it, 300 ms, delete
// it and log deletedText (number, delete result, script), wait waitMs, read the
// listing. False when the script did not start or stop was requested. A ps
// that has not answered by then is given more time: a late answer is no
// process missing (a loaded machine or a busy USB hub).
bool ReadPsListing(AdbCommand& adb, int s, const std::string& script, const std::string& result,
                   const char* deletedText, int number, std::int64_t waitMs, std::string& listing) {
    constexpr std::int64_t kLateAnswerMs = 10000;
    int deleted = 0;
    bool awake = true;
    plat::DetachedRun run;
    if (RunScriptStep(adb, script, PsCommand(adb, s, result), &deleted, &awake, &run) != Start::kStarted ||
        !awake)
        return false;
    DebugLog(deletedText, number, deleted, script.c_str());
    if (!adb.Wait(waitMs)) return false;
    if (run.Started() && !run.Ended()) {
        DebugLog("%d: ps 还没有回答----再等", s);
        run.WaitEnd(plat::ToolLimitMs(kLateAnswerMs), adb.StopToken());
        if (adb.StopRequested()) return false;
    }
    AdbCommand::ReadResultFile(result, listing);
    return true;
}

// A start's "am start" that has not answered by the time its answer is read
// is given more time: a loaded machine or a busy hub answers late, and a late
// answer is no failed start. False when stop was requested.
bool AwaitLateAnswer(AdbCommand& adb, const plat::DetachedRun& run) {
    constexpr std::int64_t kLateAnswerMs = 10000;
    if (!run.Started() || run.Ended()) return true;
    DebugLog("%d: am start 还没有回答----再等", adb.deviceNo - 1);
    run.WaitEnd(plat::ToolLimitMs(kLateAnswerMs), adb.StopToken());
    return !adb.StopRequested();
}

// The log texts of a start's ps check: empty listing, name missing, name listed.
struct PsCheckTexts {
    const char* empty;
    const char* missing;
    const char* listed;
};

// Whether the listing names the process, logging the matching text.
bool ListsProcess(const std::string& listing, const std::string& processName, const PsCheckTexts& texts) {
    if (listing.empty()) {
        DebugLog("%s", texts.empty);
        return false;
    }
    if (listing.find(processName) == std::string::npos) {
        DebugLog("%s", texts.missing);
        return false;
    }
    DebugLog("%s", texts.listed);
    return true;
}

// The install and uninstall step shared by the APK under test and the companion app.
struct InstallTexts {
    const char* uninstall;
    const char* install;
    const char* deleted;
    const char* read;
    const char* ok;
    const char* failed;
};

int InstallStep(AdbCommand& adb, const std::u16string& apkPath, const std::string& package, int s,
                const std::string& script, const std::string& result, const InstallTexts& texts,
                std::string& output) {
    output.clear();
    AdbCommand::DeleteFileLogged(result);
    const bool uninstall = apkPath.empty();
    std::string command = AdbFor(adb, s);
    if (uninstall) {
        command += " uninstall " + AdbCommand::Quote(package) + " >" + AdbCommand::Quote(result) + " 2>&1";
        DebugLog(texts.uninstall, command.c_str());
    } else {
        // adb reports a failed streamed install ("adb: failed to install …:
        // Failure [INSTALL_FAILED_…]") on standard error: both streams go to
        // the answer, or the reason is lost.
        command +=
            " install " + AdbCommand::Quote(WideToAnsi(apkPath)) + " >" + AdbCommand::Quote(result) + " 2>&1";
        DebugLog(texts.install, command.c_str());
    }
    int deleted = 0;
    bool awake = true;
    Start started = RunScriptStep(adb, script, command, &deleted, &awake);
    if (started != Start::kStarted || !awake) return -1;
    DebugLog(texts.deleted, deleted, script.c_str());

    const std::int64_t waitMs = uninstall ? 20000 : std::int64_t{adb.installWaitSeconds} * 1000;
    if (!adb.Wait(waitMs)) return -1;
    std::string text;
    int bytes = AdbCommand::ReadResultFile(result, text);
    output = bridge::CutAnswer(text);
    DebugLog(texts.read, output.c_str());
    if (bytes > 0 && bridge::IsSuccessAnswer(text)) {
        DebugLog("%s", texts.ok);
        return 0;
    }
    DebugLog("%s", texts.failed);
    return -1;
}

// Reads an "am start" answer into output: false when there is none (logged
// as emptyText) or it names an error. From Android 7 on, am prints "Error
// type 3" on standard output and the reason ("Error: Activity class {…} does
// not exist.") on standard error, so the starts take both streams.
bool StartAnswerOk(const std::string& result, const char* emptyText, std::string& output) {
    std::string text;
    AdbCommand::ReadResultFile(result, text);
    output = bridge::CutAnswer(text);
    if (text.empty()) {
        DebugLog("%s", emptyText);
        return false;
    }
    return !bridge::IsErrorAnswer(text);
}

// Runs phoneCommand (one line for the phone's shell) from the slot's stop
// script; 0 once started, -1 when the script cannot be written. The kill is
// awaited (up to a limit): one that ran late would end what the next round
// started ("am force-stop" of the companion app).
int RunStopScript(AdbCommand& adb, const std::string& phoneCommand) {
    constexpr std::int64_t kStopLimitMs = 10000;
    const int s = adb.deviceNo - 1;
    const std::string script = adb.RunPath("stop_run_" + std::to_string(s) + ".sh");
    const std::string command = AdbFor(adb, s) + " shell " + AdbCommand::Quote(phoneCommand);
    plat::DetachedRun run;
    if (adb.WriteAndStartBatch(script, command, &run) == Start::kNotWritten) return -1;
    adb.Wait(1000);
    if (run.Started() && !run.WaitEnd(kStopLimitMs, adb.StopToken()))
        DebugLog("%d: 停止命令超时: %s", s, phoneCommand.c_str());
    AdbCommand::DeleteFileLogged(script);
    return 0;
}

}  // namespace

int AdbCommand::InstallApk(const std::u16string& apkPath, std::string& output) {
    static const InstallTexts kTexts = {"卸载操作：%s",   "安装操作:%s",     "删除bat文件:%d-----file:%s",
                                        "读取到数据：%s", "读取数据---正常", "读取数据错误"};
    const int d = deviceNo;
    return InstallStep(*this, apkPath, apkInfo.packageName, d - 1,
                       RunPath("device" + std::to_string(d) + ".sh"), RunPath(std::to_string(d) + ".txt"),
                       kTexts, output);
}

int AdbCommand::InstallRavlin(const std::u16string& apkPath, const std::string& package, std::string& output,
                              int s) {
    static const InstallTexts kTexts = {"Ravlin卸载操作：%s",
                                        "Ravlin安装操作:%s",
                                        "Ravlin安装---删除bat文件:%d-----file:%s",
                                        "Ravlin安装---读取到数据：%s",
                                        "Ravlin安装---Ravlin安装---读取数据---正常",
                                        "Ravlin安装---读取数据错误"};
    return InstallStep(*this, apkPath, package, s, RunPath("device_ravlin_" + std::to_string(s) + ".sh"),
                       RunPath("ravlin_" + std::to_string(s) + ".txt"), kTexts, output);
}

int AdbCommand::StartApp2(std::string& output) {
    output.clear();
    const int d = deviceNo;
    const int s = d - 1;
    const std::string result = RunPath(std::to_string(d) + ".txt");
    const std::string script = RunPath("device" + std::to_string(d) + ".sh");
    DeleteFileLogged(result);
    DebugLog("开始启动----StartApp2");

    const std::string component = std::string(apkInfo.packageName) + "/" + apkInfo.launchableActivity;
    startAnswer.clear();
    std::string command = AdbFor(*this, s) + " shell am start" + (startWait ? " -W" : "") + " -n " +
                          QuoteForPhone(component) + " >" + Quote(result) + " 2>&1";
    int deleted = 0;
    bool awake = true;
    plat::DetachedRun run;
    if (RunScriptStep(*this, script, command, &deleted, &awake, &run) != Start::kStarted || !awake) return -1;
    DebugLog("删除bat文件:%d-----file:%s", deleted, script.c_str());

    if (!Wait(5000)) return -1;
    if (!AwaitLateAnswer(*this, run)) return -1;
    const bool answered = StartAnswerOk(result, " 0000000000000000000启动失败", output);
    // The times "-W" adds stay out of the answer kept for the service.
    if (startWait) output = evidence::PlainStartAnswer(output);
    if (!answered) {
        if (startWait) ReadResultFile(result, startAnswer);
        return -1;
    }
    DebugLog("暂时成功");
    if (!Wait(9000)) return -1;
    // A slow launch's times come after the first read; the file still holds the start's answer.
    if (startWait) ReadResultFile(result, startAnswer);

    std::string listing;
    if (!ReadPsListing(*this, s, script, result, "删除bat文件:%d----:%d-----file:%s", d, 6000, listing))
        return -1;
    static const PsCheckTexts kTexts = {"执行失败-000", "执行失败---111", "执行成功---111"};
    return ListsProcess(listing, apkInfo.packageName, kTexts) ? 0 : -1;
}

int AdbCommand::StartApp1(const std::string& command, const std::string& processName,
                          const std::string& outputFile, std::string& output) {
    output.clear();
    const int d = deviceNo;
    const int s = d - 1;
    const std::string result = RunPath(std::to_string(d) + ".txt");
    const std::string script = RunPath("device" + std::to_string(d) + ".sh");
    DeleteFileLogged(result);
    DebugLog("开始启动----StartApp1111111");

    const bool monkey = !outputFile.empty();
    std::int32_t& pid = monkey ? monkeyPid : ravlinPid;
    pid = -1;
    const std::string line = command + " >" + Quote(monkey ? outputFile : result) + " 2>&1";
    DebugLog("command :%s", line.c_str());
    int deleted = 0;
    bool awake = true;
    plat::DetachedRun run;
    if (RunScriptStep(*this, script, line, &deleted, &awake, &run) != Start::kStarted || !awake) return -1;
    DebugLog("启动monkey或者ravlin--删除bat文件:%d-----file:%s", deleted, script.c_str());
    if (!Wait(1000)) return -1;

    // Monkey is still writing its log; only the companion app's start answer is
    // checked. A slow phone prints that answer late: it is awaited within the
    // 9 s the ps check waits anyway, and read a moment after it began.
    std::int64_t waited = 0;
    if (!monkey) {
        constexpr std::int64_t kPollMs = 250;
        std::string early;
        while (waited + kPollMs < 9000 && AdbCommand::ReadResultFile(result, early) <= 0) {
            if (!Wait(kPollMs)) return -1;
            waited += kPollMs;
        }
        if (waited > 0 && waited + kPollMs < 9000) {
            if (!Wait(kPollMs)) return -1;
            waited += kPollMs;
        }
        if (!AwaitLateAnswer(*this, run)) return -1;
        if (!StartAnswerOk(result, " 启动monkey或者ravlin-----111111111启动失败", output)) return -1;
    }
    DebugLog("启动monkey或者ravlin-----暂时成功");
    if (!Wait(9000 - waited)) return -1;

    std::string listing;
    if (!ReadPsListing(*this, s, script, result, "启动monkey或者ravlin-----删除bat文件:%d----:%d-----file:%s",
                       d, 3000, listing))
        return -1;
    static const PsCheckTexts kTexts = {"启动monkey或者ravlin-----执行失败-000",
                                        "启动monkey或者ravlin-----执行失败---111",
                                        "启动monkey或者ravlin-----执行成功---111"};
    if (!ListsProcess(listing, processName, kTexts)) return -1;
    pid = GetProcessPid(listing, processName);
    return 0;
}

int AdbCommand::StartMonkey(const std::string& name, int roundIndex) {
    const int s = deviceNo - 1;
    const std::string log = WorkFile("monkeylog/" + name + "_" + std::to_string(roundIndex + 1) + ".log");
    DeleteFileLogged(log);
    const std::string command = MonkeyAdbName(s) + " -s " + Quote(device.deviceId) + " shell monkey -p " +
                                QuoteForPhone(apkInfo.packageName) + " -v -s 10 " +
                                std::to_string(bridge::kMonkeyEvents) + " --throttle 10000";
    std::string scratch;
    return StartApp1(command, bridge::kMonkeyProcess, log, scratch);
}

int AdbCommand::StartRavlinWithData(int roundIndex, std::string& output) {
    const int s = deviceNo - 1;
    const std::string command = AdbFor(*this, s) + " shell am start -n " + bridge::kRavlinPackage + "/" +
                                bridge::kRavlinActivity + " -d " +
                                QuoteForPhone(bridge::RavlinDataText(apkInfo.packageName, roundIndex + 1));
    output.clear();
    return StartApp1(command, bridge::kRavlinPackage, "", output);
}

int AdbCommand::StartRavlin(int s) {
    // Numbered by slot, in files of their own: slot s's companion steps never
    // meet slot s-1's test steps.
    const std::string result = RunPath("ravlin_ps_" + std::to_string(s) + ".txt");
    const std::string script = RunPath("ravlin_device" + std::to_string(s) + ".sh");
    DeleteFileLogged(result);
    const std::string command =
        AdbFor(*this, s) + " shell am start -n " + bridge::kRavlinPackage + "/" + bridge::kRavlinActivity;
    if (WriteAndStartBatch(script, command) == Start::kNotWritten) return -1;
    if (!Wait(6000)) return -1;
    DebugLog("command :%s", command.c_str());

    std::string listing;
    if (!ReadPsListing(*this, s, script, result, "启动monkey -删除bat文件:%d----:%d-----file:%s", s, 3000,
                       listing))
        return -1;
    DebugLog("--读取到数据：%s", listing.c_str());
    static const PsCheckTexts kTexts = {"启动ravlin-----执行失败-000", "ravlin-----执行失败---111",
                                        "ravlin-----执行成功---111"};
    if (!ListsProcess(listing, bridge::kRavlinPackage, kTexts)) return -1;
    ravlinPid = GetProcessPid(listing, bridge::kRavlinPackage);
    DebugLog("ravlin-----执行成功---:::   pid = %d ", ravlinPid);
    return 0;
}

int AdbCommand::CheckProcessExists(const std::string& processName) {
    const int d = deviceNo;
    const std::string result = RunPath(std::to_string(d) + ".txt");
    const std::string script = RunPath("check" + std::to_string(d) + ".sh");
    std::string listing;
    if (!ReadPsListing(*this, d - 1, script, result, "检测进程是否存在-----删除bat文件:%d----:%d-----file:%s",
                       d, 3000, listing))
        return -1;
    if (listing.empty()) {
        DebugLog("检测进程是否存在----执行失败-000");
        return -1;
    }
    if (listing.find(processName) != std::string::npos) {
        DebugLog("检测进程是否存在-----进程存在---返回-1");
        return -1;
    }
    DebugLog("检测进程是否存在-----进程不存在");
    return 0;
}

int AdbCommand::GetProcessPid(const std::string& psText, const std::string& processName) {
    DebugLog("需要检测的进程名:%s", processName.c_str());
    return bridge::ParseProcessPid(psText, processName);
}

int AdbCommand::StopMonkeyAndRavlin() {
    bool monkeyRuns = true;
    for (int check = 0; check < 5; ++check) {
        if (CheckProcessExists(bridge::kMonkeyProcess) == 0) {
            monkeyRuns = false;
            break;
        }
        // A stopped worker leaves the phone as it is. Monkey's time is the
        // phone's: a faster clock keeps a second of real time per check.
        if (!Wait(plat::ToolLimitMs(5000, 1000))) return 0;
    }
    if (monkeyRuns && monkeyPid > 0) KillPid(monkeyPid);
    // The companion app runs under its own user: a phone without root refuses
    // the shell's kill ("Operation not permitted"), so force-stop it then.
    if (ravlinPid > 0)
        RunStopScript(*this,
                      "kill " + std::to_string(ravlinPid) + " || am force-stop " + bridge::kRavlinPackage);
    return 0;
}

int AdbCommand::KillPid(int pid) {
    return RunStopScript(*this, "kill " + std::to_string(pid));
}

int AdbCommand::ForceStop(int s, const std::string& package) {
    const std::string command = AdbFor(*this, s) + " shell  am force-stop " + QuoteForPhone(package);
    DebugLog("停止的命令：%s", command.c_str());
    RunCommand(command, s);
    Wait(3000);
    return 0;
}
