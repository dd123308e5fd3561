// libFuzzer target: a hostile tempdata.dat read into the device-id cache, saved
// and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/device_id_cache.h"
#include "foundation/settings.h"
#include "fuzz_support.h"

namespace {

std::string g_cache;

void WriteWhole(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(g_cache.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

bool SamePairs(const std::vector<DEVICE_STRUCT2>& a, const std::vector<DEVICE_STRUCT2>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].deviceId != b[i].deviceId || a[i].imei != b[i].imei) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDebugLog();
    SetSettingsFilePath(fuzz::WorkDir() + "/start.conf");
    g_cache = IMEICachePath();
    if (g_cache.empty()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteWhole(data, size);
    ReadIMEIBufferData();
    const std::vector<DEVICE_STRUCT2> first = GetIMEIBuffer();
    for (const DEVICE_STRUCT2& pair : first) {
        if (pair.deviceId.size() > 127 || pair.imei.size() > 127) __builtin_trap();
        // A pair that could not be written back as one line would come back as another.
        if (pair.deviceId.find_first_of(",\r\n") != std::string::npos ||
            pair.imei.find_first_of(",\r\n") != std::string::npos)
            __builtin_trap();
        std::string imei;
        if (!FindCachedIMEI(pair.deviceId, imei)) __builtin_trap();
    }
    // What the program saves it reads back unchanged.
    if (SaveIMEIBufferData() != 0) __builtin_trap();
    ReadIMEIBufferData();
    if (!SamePairs(first, GetIMEIBuffer())) __builtin_trap();
    return 0;
}
