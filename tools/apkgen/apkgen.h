#pragma once
// Writes small real APKs (a binary AndroidManifest.xml in a zip) that
// Debian's `aapt dump badging` reads. Used by tests, the demo and phonesim.
#include <cstdint>
#include <optional>
#include <string>

namespace apkgen {

struct ApkSpec {
    std::string packageName;
    std::optional<int> versionCode = 1;              // nullopt: attribute left out
    std::optional<std::string> versionName = "1.0";  // nullopt: left out; "" allowed
    std::optional<std::string> launchableActivity;   // full class name; nullopt: no MAIN/LAUNCHER activity
    std::string label = "";
    int minSdk = 21;
    int targetSdk = 29;
    bool debuggable = false;  // android:debuggable="true" on the application, as every debug build has
    size_t paddingBytes = 0;  // extra stored entry, to make APKs of a chosen size
};

// Returns true when the file was written.
bool WriteApk(const std::string& path, const ApkSpec& desc);

// The binary AndroidManifest.xml alone (what WriteApk stores in the zip).
std::string BuildManifest(const ApkSpec& desc);

}  // namespace apkgen
