// apk-info: the program's APK inspection (aapt from the program folder's adbfile) per file.
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "bridge/adb_command.h"
#include "bridge/records.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "foundation/text.h"

int RunApkInfo(const std::vector<std::string>& files, bool json, std::ostream& out, std::ostream& err) {
    AdbCommand adb;
    if (!AdbFileHasTool(adb, "aapt", err)) return kExitFailed;
    std::error_code ec;
    Json::Value rows(Json::arrayValue);
    char line[2048];
    if (!json) {
        std::snprintf(line, sizeof line, "%-32s  %-32s  %-8s  %-12s  %s\n", "FILE", "PACKAGE", "CODE",
                      "VERSION", "LAUNCHABLE ACTIVITY");
        out << line;
    }
    int failed = 0;
    for (const auto& file : files) {
        if (!std::filesystem::is_regular_file(file, ec)) {
            err << "velmora-cli: " << file << ": no such file\n";
            ++failed;
            continue;
        }
        APP_STRUCT info = NewApp();
        SetField(info.apkName, std::filesystem::path(file).filename().string());
        if (adb.GetApkInfo(AnsiToWide(file), info) != 0) {
            err << "velmora-cli: " << file << ": aapt could not read it as an APK\n";
            ++failed;
            continue;
        }
        std::string package = AnsiToUtf8(info.packageName);
        std::string code = AnsiToUtf8(info.versionCode);
        std::string version = AnsiToUtf8(info.versionName);
        std::string activity = AnsiToUtf8(info.launchableActivity);
        if (json) {
            Json::Value row(Json::objectValue);
            row["file"] = AnsiToUtf8(file);
            row["apkName"] = AnsiToUtf8(info.apkName);
            row["packageName"] = package;
            row["versionCode"] = code;
            row["versionName"] = version;
            row["launchableActivity"] = activity;
            rows.append(row);
        } else {
            std::snprintf(line, sizeof line, "%-32s  %-32s  %-8s  %-12s  %s\n", AnsiToUtf8(file).c_str(),
                          package.c_str(), code.c_str(), version.c_str(),
                          activity.empty() ? "-" : activity.c_str());
            out << line;
        }
    }
    if (json) {
        WriteJson(out, rows);
    }
    return failed == 0 ? kExitOk : kExitFailed;
}
