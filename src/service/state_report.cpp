#include "service/state_report.h"

#include "foundation/debug_log.h"

DeviceSetChange CompareDeviceSets(const std::vector<std::string>& reported,
                                  const std::vector<std::string>& present) {
    if (reported.size() != present.size()) return DeviceSetChange::kLengthDiffers;
    for (std::size_t r = 0; r < reported.size(); ++r) {
        bool found = false;
        for (std::size_t p = 0; p < present.size(); ++p) {
            if (present[p] == reported[r]) {
                DebugLog("--CheckDeviceTimer--查找：%d---%d", static_cast<int>(p) + 1,
                         static_cast<int>(r) + 1);
                found = true;
                break;
            }
        }
        if (!found) return DeviceSetChange::kChanged;
    }
    return DeviceSetChange::kUnchanged;
}
