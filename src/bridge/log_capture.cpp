// The phone's log around every test step and the companion app's install,
// the companion app's files pulled from the phone, and the end of the
// per-slot adb copies.

#include <cstdio>
#include <string>

#include "bridge/adb_command.h"
#include "bridge/companion_app.h"
#include "bridge/device_answers.h"
#include "foundation/debug_log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using Start = AdbCommand::BatchStart;

// Creates the file empty unless it exists.
bool TouchFile(const std::string& path) {
    if (plat::Exists(path)) return true;
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// "adb{s} -s SERIAL logcat -v thread" into path, started from script in adbfile.
struct CaptureTexts {
    const char* command;
    const char* script;
    const char* start;
    const char* deleted;
};

int StartCapture(AdbCommand& adb, int s, const std::string& path, const std::string& script,
                 const CaptureTexts& texts) {
    if (!TouchFile(path)) return -1;
    const std::string command = AdbCommand::SlotAdbName(s) + " -s " + AdbCommand::Quote(adb.device.deviceId) +
                                " logcat  -v thread>" + AdbCommand::Quote(path);
    DebugLog(texts.command, command.c_str());
    DebugLog(texts.script, script.c_str());
    DebugLog(texts.start, command.c_str());
    Start started = adb.WriteAndStartBatch(script, command);
    if (started == Start::kNotWritten) return -1;
    bool awake = adb.Wait(300);
    int deleted = AdbCommand::DeleteFileLogged(script);
    if (started != Start::kStarted || !awake) return -1;
    DebugLog(texts.deleted, deleted);
    return 0;
}

// Ends the slot's general copy (every command of the slot running on it) and
// checks up to `checks` times that none is left. False when stop was requested.
bool EndSlotCopy(AdbCommand& adb, int s, int checks, std::int64_t pauseMs, const char* doneText,
                 const char* againText) {
    AdbCommand::KillAdbCopy(s);
    for (int check = 0; check < checks; ++check) {
        if (AdbCommand::CountAdbCopy(s) == 0) {
            DebugLog(doneText, check);
            break;
        }
        DebugLog(againText, check);
        if (!adb.Wait(pauseMs)) return false;
        AdbCommand::KillAdbCopy(s);
    }
    return true;
}

}  // namespace

int AdbCommand::StartLog(int d, int a, int r, int p) {
    DebugLog("打开日志记录");
    char name[96];
    std::snprintf(name, sizeof name, "%d_%d_%d_%d.txt", d, a, r, p);
    const std::string path = WorkFile(std::string("logfile/") + name);
    DebugLog("打开日志记录---logName:%s", path.c_str());
    std::snprintf(name, sizeof name, "%d_%d_%d.sh", d, a, r);
    static const CaptureTexts kTexts = {"打开日志记录---command:%s", "打开日志记录---pathTemp = :%s",
                                        "启动记录：command: %s", "打开日志记录---end deletefile :%d "};
    return StartCapture(*this, d - 1, path, AdbFilePath(name), kTexts);
}

int AdbCommand::StopLog(int s, int keepFlag, int p) {
    DebugLog("关闭日志：StopLog : %d ,index:%d", keepFlag, s);
    if (!Wait(500)) return 0;
    if (!EndSlotCopy(*this, s, 10, 500, "检测--关闭完成，退出:%d", "检测---没有关闭日志记录，继续关闭:%d"))
        return 0;
    DebugLog("关闭进程成功");

    char name[96];
    std::snprintf(name, sizeof name, "logfile/%d_%d_%d_%d.txt", deviceNo, apkNo, round, p);
    const std::string path = WorkFile(name);
    int deleted = 0;
    for (int count = 0; count < 5; ++count) {
        if (!Wait(1000)) return 0;
        DebugLog("统计--关闭日志:%d", count);
        if (keepFlag != 0) continue;
        deleted = DeleteFileLogged(path);
        DebugLog("删除文件:---ret:%d, count:%d, filename:%s", deleted, count, path.c_str());
        if (deleted == 1) break;
    }
    DebugLog("关闭日志：完毕---结果 : %d ,index:%d", deleted, s);
    return 0;
}

int AdbCommand::StartRavlinInstallLog(const std::string& name, int s) {
    DebugLog("打开---安装Ravlin的---日志记录");
    const std::string path = WorkFile("logfile/" + name + ".log");
    DebugLog("打开日志记录---logName:%s", path.c_str());
    static const CaptureTexts kTexts = {
        "Ravlin安装-------打开日志记录---command:%s", "Ravlin安装--打开日志记录---pathTemp = :%s",
        "Ravlin安装--启动记录：command: %s", "Ravlin安装----打开日志记录---end deletefile :%d "};
    return StartCapture(*this, s, path, AdbFilePath(std::to_string(s) + ".sh"), kTexts);
}

int AdbCommand::StopRavlinInstallLog(int s) {
    DebugLog("Ravlin安装--关闭日志：StopLog : %d", s);
    if (!Wait(300)) return 0;
    if (!EndSlotCopy(*this, s, 3, 500, "Ravlin安装----检测--关闭完成，退出:%d",
                     "Ravlin安装----检测---没有关闭日志记录，继续关闭:%d"))
        return 0;
    DebugLog("Ravlin安装-----关闭进程成功");
    return 0;
}

int AdbCommand::PullDeviceInfo(int s, std::string& output) {
    output.clear();
    const std::string local = WorkFile("ravlinlog/deviceinfo_" + std::to_string(s + 1) + ".txt");
    DeleteFileLogged(local);
    DebugLog("获取手机上的Ravlinlog文件--start");
    // The two blanks before the local file are the phone path's trailing blank of old.
    const std::string command = SlotAdbName(s) + " -s " + Quote(device.deviceId) + "  pull " +
                                Quote(bridge::kDeviceInfoPhonePath) + "  " + Quote(local);
    // Numbered by slot in files of their own (see StartRavlin).
    const std::string script = RunPath("ravlin_device" + std::to_string(s) + ".sh");
    if (WriteAndStartBatch(script, command) == Start::kNotWritten) return -1;
    bool awake = Wait(3000);
    DeleteFileLogged(script);
    if (!awake) return -1;

    std::string text;
    if (ReadResultFile(local, text) <= 0) return -1;
    output = bridge::CutText(text, bridge::kImeiLength);
    DebugLog("获取---Ravlin-----执行后的 文件 数据");
    return 0;
}

int AdbCommand::PullRavlinLog(const std::string& name, int roundIndex, std::string& output) {
    output.clear();
    const int d = deviceNo;
    const int s = d - 1;
    const std::string local = WorkFile("ravlinlog/" + name + "_" + std::to_string(roundIndex + 1) + ".csv");
    const std::string phone = bridge::RavlinLogPhonePath(apkInfo.packageName, roundIndex + 1);
    const std::string answer = RunPath(std::to_string(d) + ".txt");
    DeleteFileLogged(local);
    DebugLog("获取手机上的Ravlinlog文件--start");
    const std::string command = SlotAdbName(s) + " -s " + Quote(device.deviceId) + "  pull " + Quote(phone) +
                                " " + Quote(local) + " >" + Quote(answer);
    // Kept after the pull, as it always was.
    const std::string script = RunPath("device" + std::to_string(d) + ".sh");
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) return -1;
    std::fputs(command.c_str(), f);
    if (std::fclose(f) != 0) return -1;
    const std::string adbfile = WorkFile("adbfile");
    const plat::DetachedRun run = plat::StartScriptRun(script, {adbfile, adbfile, &Tools()});

    // The pull runs while its script or the slot's copy does; the script counts
    // too, so the first check cannot come before the copy has even started. A
    // server the copy once started is no pull and is never ended here.
    auto pulling = [&] { return CountAdbCopy(s) > 0 || (run.Started() && !run.Ended()); };
    bool runs = pulling();
    for (int check = 1; check < 6 && runs; ++check) {
        if (!Wait(1000)) return -1;
        runs = pulling();
    }
    if (runs) {
        if (!Wait(3000)) return -1;
        if (pulling()) KillAdbCopyChecked(SlotAdbName(s));
    }

    std::string text;
    if (ReadResultFile(answer, text) < 0) return -1;
    output = bridge::CutAnswer(text);
    DebugLog("获取---Ravlin日志 执行完毕");
    return 0;
}

void AdbCommand::DeleteOneAdbFile(int s) {
    DebugLog("DeleteOneAdbFile index:%d", s);
    if (s == 0) return;
    // Other slots still run: a server one of these copies started stays.
    const std::string general = AdbFilePath(SlotAdbName(s));
    KillAdbCopyChecked(SlotAdbName(s));
    DeleteFileLogged(general);
    DebugLog("Kill event, delete file111:%s", general.c_str());
    const std::string monkey = AdbFilePath(MonkeyAdbName(s));
    KillAdbCopyChecked(MonkeyAdbName(s));
    DeleteFileLogged(monkey);
    DebugLog("Kill event, delete file222:%s", monkey.c_str());
}

void AdbCommand::CloseAllAdb(int count) {
    // aapt_1 is the second aapt's name here; "aapt1" is kept for what it always ended.
    // Any adb server is ended, as at start-up; the tool copies only when they are this program's.
    KillProcessByNameChecked("adb");
    DebugLog("关闭%s", "adb");
    for (const char* name : {"aapt", "aapt1", "aapt_1", "adb00"}) {
        KillOwnToolChecked(name);
        DebugLog("关闭%s", name);
    }
    // Closing ends everything, a server that a slot's copy started included.
    for (int i = 0; i < count; ++i) {
        const std::string name = SlotAdbName(i);
        KillOwnTool(name);
        DebugLog("关闭时删除adb,检测start--------");
        for (int check = 0; check < 5; ++check) {
            if (CountOwnTool(name) == 0) {
                DebugLog("关闭时删除adb,检测是否关掉进程---已经关掉--退出");
                break;
            }
            DebugLog("关闭时删除adb,检测是否关掉进程---没有关掉");
            Wait(300);
            KillOwnTool(name);
        }
        DebugLog("关闭时删除adb,检测end--------");
        if (i > 0) DebugLog("关闭时--删除adb文件:%d", DeleteFileLogged(AdbFilePath(name)));
    }
}
