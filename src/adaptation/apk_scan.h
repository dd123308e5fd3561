#pragma once
// The local APK folder scan of the adaptation page: the APK files of one folder,
// inspected one by one with aapt.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/records.h"

class AdbCommand;

// One APK file found in the local folder.
struct TASK_STRUCT {
    std::u16string name;  // file name
    std::u16string path;  // folder + "/" + name
    APP_STRUCT app;
};

namespace apkscan {

inline constexpr int kMaxFiles = 20;
inline constexpr int kNonAsciiName = -3;
inline constexpr int kTooManyFiles = -4;

// The names of the regular files ending in ".apk" (any case) directly in folder,
// sorted by name so that every scan lists them in the same order.
std::vector<std::string> ListApkFiles(const std::string& folder);
// Whether a file name (system code page) holds a UTF-16 unit of 0xA0 or above.
bool NameHasWideChars(const std::string& name);

struct Callbacks {
    std::function<void(const std::string&)> current;  // file being inspected ("" between files)
    std::function<void(TASK_STRUCT)> added;           // one file inspected and listed
};

// Lists the folder's APKs and inspects them in order with adb.GetApkInfo: 0, or
// kNonAsciiName / kTooManyFiles (files added before stay added). A stop request
// ends the scan after the running inspection, without adding that file.
int ScanFolder(const std::string& folder, AdbCommand& adb, std::stop_token stop, const Callbacks& cb);

}  // namespace apkscan
