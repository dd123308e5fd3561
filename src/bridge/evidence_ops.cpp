/*
 * Runs one adb command per request against the phone with the given device id and hands back what
 * it printed. A run that ends with a status other than kOk gives an empty string, even when part
 * of the output had arrived.
 */
#include "bridge/evidence_ops.h"

#include <vector>

#include "bridge/adb_command.h"
#include "foundation/debug_log.h"
#include "platform/process.h"

namespace evidence {
namespace {

std::string RunAdb(AdbCommand& adb, const std::vector<std::string>& words, std::int64_t limitMs,
                   std::size_t maxOutput, std::stop_token stop) {
    // deviceNo 1 uses slot 0, and that slot picks the adb file to run.
    const int s = adb.deviceNo - 1;
    std::vector<std::string> argv = {adb.AdbFilePath(AdbCommand::SlotAdbName(s)), "-s", adb.device.deviceId};
    argv.insert(argv.end(), words.begin(), words.end());
    plat::PipeOptions options;
    options.timeLimitMs = limitMs;
    options.maxOutput = maxOutput;
    options.launch.group = &adb.Tools();
    plat::PipeResult r = plat::RunPipe(argv, options, stop);
    // words.back() needs at least one word, so no caller may pass an empty list.
    DebugLog("%d: %s: %d bytes, status %d", s, words.back().c_str(), static_cast<int>(r.output.size()),
             static_cast<int>(r.status));
    return r.status == plat::PipeStatus::kOk ? std::move(r.output) : std::string();
}

}  // namespace

std::string CaptureScreen(AdbCommand& adb, std::stop_token stop) {
    // A 4K screen's PNG stays well below 32 MB.
    return RunAdb(adb, {"exec-out", "screencap", "-p"}, 15000, 32u << 20, stop);
}

std::string ReadMeminfo(AdbCommand& adb, const std::string& package, std::stop_token stop) {
    return RunAdb(adb, {"shell", "dumpsys meminfo " + AdbCommand::Quote(package)}, 10000, 1u << 20, stop);
}

}  // namespace evidence
