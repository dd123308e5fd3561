/*
 * Finds the APK files lying directly in a folder and inspects them one at a time through adb,
 * handing each result to the caller. ScanFolder takes the sorted names from ListApkFiles, gives up
 * at a name NameHasWideChars flags, and otherwise fills one TASK_STRUCT per file and moves it out
 * through a callback. No state is kept between scans.
 */
#include "adaptation/apk_scan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"

namespace apkscan {

namespace {
bool EndsWithApk(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".apk";
}
}  // namespace

std::vector<std::string> ListApkFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened sets ec instead of throwing, so the loop does not start and
    // the list is empty.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (EndsWithApk(name) && it->is_regular_file(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool NameHasWideChars(const std::string& name) {
    const std::u16string wide = AnsiToWide(name);
    // A name the code page cannot convert is not plain either.
    if (wide.empty() && !name.empty()) return true;
    // The limit lies below the accented Latin letters, so é (0xE9) counts as wide too.
    return std::any_of(wide.begin(), wide.end(), [](char16_t u) { return u >= 0xA0; });
}

int ScanFolder(const std::string& folder, AdbCommand& adb, std::stop_token stop, const Callbacks& cb) {
    DebugLog("ShowWorkpathApk start ,clear list and tree items!");
    DebugLog("find  apaName Path =  %s", (folder + "/*.apk").c_str());
    const std::vector<std::string> names = ListApkFiles(folder);
    if (names.empty()) {
        DebugLog("find failed !");
        return 0;
    }
    int added = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A stop returns 0 just as a complete scan does; the caller tells them apart by its own
        // token.
        if (stop.stop_requested()) return 0;
        const std::string& name = names[i];
        if (i > 0) {
            DebugLog("find next");
            // Tested only when another file follows: 20 files end with 0, a 21st gives
            // kTooManyFiles with 20 handed over.
            if (added >= kMaxFiles) return kTooManyFiles;
        }
        cb.current(name);
        if (NameHasWideChars(name)) {
            DebugLog(i == 0 ? "名字存在中文" : "名字存在中文--222");
            return kNonAsciiName;
        }
        TASK_STRUCT task{AnsiToWide(name), AnsiToWide(folder + "/" + name), NewApp()};
        SetField(task.app.apkName, name);
        adb.GetApkInfo(task.path, task.app);  // a file aapt cannot read is still listed
        if (stop.stop_requested()) return 0;
        cb.current("");
        cb.added(std::move(task));
        ++added;
        if (i > 0) DebugLog("find one OK");
    }
    DebugLog("ShowWorkpathApk  end ");
    return 0;
}

}  // namespace apkscan
