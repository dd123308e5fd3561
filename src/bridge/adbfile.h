#pragma once
// The program folder's tool folder and work folders.
#include <string>

// Makes programDir/adbfile with Debian's adb (as adb, adb0, adb00) and aapt (as
// aapt, aapt_1), and the work folders run, logfile, monkeylog, ravlinlog,
// apktemp. Existing files are replaced. True when everything is in place.
// The build stages build/bin/adbfile the same way; tests stage a temporary
// program folder with it.
bool StageAdbFile(const std::string& programDir, const std::string& adbSource = "/usr/bin/adb",
                  const std::string& aaptSource = "/usr/bin/aapt");
