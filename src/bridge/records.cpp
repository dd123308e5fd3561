/*
 * Fills and zeroes the fixed-size records and holds the two program-wide phone lists, each built
 * on its first call and shared by reference.
 */
#include "bridge/records.h"

#include <cstring>

#include "foundation/text.h"

void SetField(char* field, std::size_t size, std::string_view text) {
    if (size == 0) return;
    // One byte stays reserved for the NUL; bytes after it keep their old content.
    std::string_view fit = AnsiPrefix(text, size - 1);
    std::memcpy(field, fit.data(), fit.size());
    field[fit.size()] = '\0';
}

DEVICE_STRUCT NewDevice() {
    DEVICE_STRUCT d;
    std::memset(&d, 0, sizeof d);
    return d;
}

APP_STRUCT NewApp() {
    APP_STRUCT a;
    std::memset(&a, 0, sizeof a);
    return a;
}

DeviceList& TheDeviceList() {
    static DeviceList list;
    return list;
}

DeviceList& ThePresentList() {
    static DeviceList list;
    return list;
}
