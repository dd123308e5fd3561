#pragma once
// Fixed-size records of the device bridge, copied by value between threads.
#include <cstdint>
#include <string_view>
#include <vector>

// One attached phone; its position in the device list is its slot.
struct DEVICE_STRUCT {
    char deviceId[128];     // serial as "adb devices" lists it
    char brandName[128];    // first line of ro.product.brand
    char deviceName[128];   // first line of ro.product.model
    char sysVersion[128];   // "Android" + first line of ro.build.version.release
    char imei[128];         // from the device-id cache, else the serial
    std::int32_t lineType;  // line state for the service; 2 after discovery
};

// One inspected APK (aapt's badging cut at single quotes).
struct APP_STRUCT {
    char apkName[1024];  // file name, set by the caller
    char packageName[128];
    char versionCode[64];
    char versionName[64];
    char badgingValue4[64];
    char badgingValue5[64];
    char launchableActivity[128];  // empty when the APK has none
};

// Copies text into a fixed field, cut to the field's size minus one byte
// without splitting a character of the system code page.
void SetField(char* field, std::size_t size, std::string_view text);
template <std::size_t N>
void SetField(char (&field)[N], std::string_view text) {
    SetField(field, N, text);
}

// A zeroed record, as the system starts every new one.
DEVICE_STRUCT NewDevice();
APP_STRUCT NewApp();

// The program-wide device list (the slot order of a run) and the present list
// of the quick scan (only deviceId set). Callers keep writers and readers apart
// in time; neither list has a lock.
struct DeviceList {
    std::vector<DEVICE_STRUCT> devices;
    int count = 0;
};
DeviceList& TheDeviceList();
DeviceList& ThePresentList();
