// libFuzzer target: aapt's badging output read into an APK record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bridge/records.h"
#include "bridge/tool_output.h"

namespace {

template <std::size_t N>
void MustEnd(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    APP_STRUCT info = NewApp();
    std::memset(info.apkName, 'x', sizeof info.apkName - 1);
    const int result = ParseBadging(text, info);
    if (result != 0 && result != -1) __builtin_trap();
    MustEnd(info.packageName);
    MustEnd(info.versionCode);
    MustEnd(info.versionName);
    MustEnd(info.badgingValue4);
    MustEnd(info.badgingValue5);
    MustEnd(info.launchableActivity);
    // The caller's file name is not the parser's to touch.
    if (std::strlen(info.apkName) != sizeof info.apkName - 1) __builtin_trap();
    if (result == -1 && info.packageName[0] != '\0') __builtin_trap();
    return 0;
}
