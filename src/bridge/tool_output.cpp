/*
 * Turns the text answers of adb and aapt into records by cutting them at delimiters and picking
 * pieces by position; positions count non-empty pieces only.
 */
#include "bridge/tool_output.h"

#include "foundation/text.h"

namespace {

std::vector<std::string> Split(std::string_view text, const char* delimiters) {
    std::string copy(text);  // SplitString reads a NUL-terminated text
    std::vector<std::string> pieces;
    SplitString(copy.c_str(), delimiters, pieces);
    return pieces;
}

}  // namespace

DeviceListing ParseAdbDevices(std::string_view text, bool acceptOffline) {
    DeviceListing listing;
    auto lines = Split(text, "\r\n");
    listing.lineCount = lines.size();
    // A missing header is only reported: the first line is skipped either way.
    listing.header = !lines.empty() && lines[0].starts_with("List of devices attached");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto pieces = Split(lines[i], "\t");
        if (pieces.size() < 2) continue;
        listing.listed.push_back({pieces[0], pieces[1]});
        if (pieces[1] == "device" || (acceptOffline && pieces[1] == "offline")) {
            listing.serials.push_back(pieces[0]);
        }
    }
    return listing;
}

std::string FirstLine(std::string_view text) {
    auto lines = Split(text, "\r\n");
    return lines.empty() ? std::string() : lines.front();
}

int ParseBadging(std::string_view text, APP_STRUCT& info) {
    auto pieces = Split(text, "'");
    if (pieces.size() < 10) return -1;
    // In package: name='com.x' versionCode='7' the cut leaves labels at even and values at odd
    // indexes, so pieces[1] is com.x and pieces[3] is 7.
    SetField(info.packageName, pieces[1]);
    SetField(info.versionCode, pieces[3]);
    SetField(info.versionName, pieces[5]);
    SetField(info.badgingValue4, pieces[7]);
    SetField(info.badgingValue5, pieces[9]);
    // The marker begins a line, though not always the piece: a debuggable APK
    // has "application-debuggable" on the line before it.
    static constexpr std::string_view kMarker = "\nlaunchable-activity: name=";
    // Stops one short of the end since the value is the following piece; without a match
    // launchableActivity keeps what the caller had in it.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (std::string_view(pieces[i]).ends_with(kMarker)) {
            SetField(info.launchableActivity, pieces[i + 1]);
            break;
        }
    }
    return 0;
}
