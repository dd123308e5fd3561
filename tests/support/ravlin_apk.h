#pragma once
// The companion app's package in a temporary program folder.
#include <string>

namespace testsupport {

// Writes programDir/ravlin.apk. With an empty versionName it is the build's
// own ravlin.apk (VELMORA_BIN_DIR); otherwise a fresh APK of the companion
// package and activity with that versionName (for update checks). True when
// the file is in place.
bool WriteRavlinApk(const std::string& programDir, const std::string& versionName = "");

}  // namespace testsupport
