#include "support/ravlin_apk.h"

#include <cstdlib>
#include <filesystem>

#include "apkgen/apkgen.h"

namespace testsupport {

bool WriteRavlinApk(const std::string& programDir, const std::string& versionName) {
    namespace fs = std::filesystem;
    const fs::path target = fs::path(programDir) / "ravlin.apk";
    std::error_code ec;
    if (versionName.empty()) {
        const char* bin = std::getenv("VELMORA_BIN_DIR");
        if (bin == nullptr) return false;
        return fs::copy_file(fs::path(bin) / "ravlin.apk", target, fs::copy_options::overwrite_existing, ec);
    }
    apkgen::ApkSpec desc;
    desc.packageName = "com.quorvel.qa.ravlin";
    desc.versionName = versionName;
    desc.launchableActivity = "com.quorvel.qa.ravlin.FristActivity";
    return apkgen::WriteApk(target.string(), desc);
}

}  // namespace testsupport
