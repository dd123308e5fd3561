#pragma once
// The pure part of the five-minute device-state check: whether the phones
// present now are the phones reported last.
#include <string>
#include <vector>

// Result of comparing the serials reported last with the serials present now.
enum class DeviceSetChange {
    kUnchanged,      // same length, every reported serial present
    kChanged,        // same length, a reported serial missing: report again
    kLengthDiffers,  // nothing is sent by the check
};
// Compares serials only (a changed state code is no change); logs each match.
DeviceSetChange CompareDeviceSets(const std::vector<std::string>& reported,
                                  const std::vector<std::string>& present);
