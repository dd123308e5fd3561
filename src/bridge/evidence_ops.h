#pragma once
// What the worker asks a phone for at a failure and after a run: a screenshot
// and the app's memory. Both run the slot's adb copy on a pipe, bounded in time.
#include <stop_token>
#include <string>

class AdbCommand;

namespace evidence {

// "adb exec-out screencap -p": the PNG's bytes, or "" when none came. exec-out
// carries the bytes as they are; "shell screencap" turned LF into CR LF on
// phones whose shell ran on a terminal and broke the PNG.
std::string CaptureScreen(AdbCommand& adb, std::stop_token stop);
// "adb shell dumpsys meminfo PACKAGE": its answer, "" when none came.
std::string ReadMeminfo(AdbCommand& adb, const std::string& package, std::stop_token stop);

}  // namespace evidence
