// libFuzzer target: what adb prints, read by the pure parsers: the device
// listing, a getprop answer cut into a device field, a ps listing, the
// install/start answers and the cut every handed-back answer gets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/device_answers.h"
#include "bridge/records.h"
#include "bridge/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    for (bool offline : {false, true}) {
        const DeviceListing listing = ParseAdbDevices(text, offline);
        // Serials come from the lines after the first, one at most per line.
        if (listing.serials.size() + (listing.lineCount > 0 ? 1 : 0) > listing.lineCount) __builtin_trap();
        for (const std::string& serial : listing.serials) {
            if (serial.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            DEVICE_STRUCT phone = NewDevice();
            SetField(phone.deviceId, serial);
            if (std::memchr(phone.deviceId, '\0', sizeof phone.deviceId) == nullptr) __builtin_trap();
        }
    }

    // getprop: the first line goes into a device field.
    const std::string first = FirstLine(text);
    if (first.find_first_of("\r\n") != std::string::npos &&
        first.find_first_not_of("\r\n") != std::string::npos)
        __builtin_trap();
    DEVICE_STRUCT phone = NewDevice();
    SetField(phone.brandName, first);
    if (std::memchr(phone.brandName, '\0', sizeof phone.brandName) == nullptr) __builtin_trap();

    // ps: the process name is the input's first line (cut), the listing the rest.
    const std::size_t cut = std::min<std::size_t>(data[0], text.size());
    bridge::ParseProcessPid(text.substr(cut), text.substr(0, cut));

    bridge::IsSuccessAnswer(text);
    bridge::IsErrorAnswer(text);
    const std::string answer = bridge::CutAnswer(text);
    if (answer.size() > bridge::kAnswerMax || text.substr(0, answer.size()) != answer) __builtin_trap();
    return 0;
}
