#pragma once
// Pure parsers of adb and aapt output.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.h"

// "adb devices": the number of lines (cut at CR and LF, empty lines dropped)
// and the serials of the lines after the first whose second tab-separated piece
// is exactly "device" (or "offline" when acceptOffline). listed holds every
// line after the first with a serial and a state, whatever the state.
struct DeviceListing {
    struct Listed {
        std::string serial;
        std::string state;  // "device", "offline", "unauthorized", ...
    };
    std::size_t lineCount = 0;
    bool header = false;  // the first line is adb's "List of devices attached"
    std::vector<std::string> serials;
    std::vector<Listed> listed;
};
DeviceListing ParseAdbDevices(std::string_view text, bool acceptOffline);

// The first line of a tool's answer; a text of line ends only is its own first line.
std::string FirstLine(std::string_view text);

// aapt's badging cut at single quotes (empty pieces dropped): pieces 2, 4, 6, 8
// and 10 fill packageName, versionCode, versionName, badgingValue4 and
// badgingValue5; the piece after the first one that ends in a line beginning
// "launchable-activity: name=" fills launchableActivity. Only those six
// fields are written. -1 with fewer than 10 pieces (info untouched), else 0.
int ParseBadging(std::string_view text, APP_STRUCT& info);
