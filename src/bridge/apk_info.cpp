// APK inspection through aapt: a pipe run for local APKs, a script for downloads.
#include "bridge/adb_command.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "platform/process.h"

int AdbCommand::GetApkInfo(const std::u16string& apkPath, APP_STRUCT& info) {
    const std::string aapt = AdbFilePath("aapt");
    KillOwnTool("aapt");
    // An argument array has no length limit, so long paths need no special case.
    auto output = RunPipeCommand({"aapt", "dump", "badging", WideToAnsi(apkPath)}, aapt);
    if (!output) return -1;
    return ParseBadging(*output, info);
}

int AdbCommand::GetApkInfo2(const std::u16string& apkPath, APP_STRUCT& info, int n) {
    KillOwnTool("aapt_1");
    const std::string resultPath = AdbFilePath("apkinfo_" + m_fileTag + "_" + std::to_string(n) + ".txt");
    DeleteFileLogged(resultPath);
    std::string command = "aapt_1 dump badging  " + Quote(WideToAnsi(apkPath)) + " >" + Quote(resultPath);
    DebugLog("组合获取apk包信息:%s", command.c_str());

    const std::string script = AdbFilePath("command_apk_" + m_fileTag + "_" + std::to_string(n) + ".sh");
    BatchStart started = WriteAndStartBatch(script, command);
    if (started == BatchStart::kNotWritten) return -1;
    DebugLog("生成bat文件:%s", script.c_str());
    bool awake = Wait(1000);
    int deleted = DeleteFileLogged(script);
    DebugLog("删除bat文件:%d-----file:%s", deleted, script.c_str());
    if (started != BatchStart::kStarted || !awake) return -1;

    std::string text;
    int bytes = 0;
    for (int attempt = 0; attempt < 4 && bytes == 0; ++attempt) {
        if (!Wait(500)) return -1;
        bytes = ReadResultFile(resultPath, text);
        if (bytes < 0) return -1;
    }
    if (bytes == 0) return -1;
    if (ParseBadging(text, info) != 0) return -1;
    DebugLog("GetApkInfo2----OK");
    return 0;
}
