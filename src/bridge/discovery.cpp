// Device discovery on the shared adb: full discovery with properties, the
// quick scan, and the server restart with the programs that hold phones.
#include <cstring>

#include "bridge/adb_command.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"

namespace {

struct PropertyRead {
    const char* property;
    const char* valueLog;
    const char* failLog;
};

constexpr PropertyRead kProperties[3] = {
    {"ro.product.brand", "adbcommand ---brandName：device.brandName:%s",
     "adbcommand ---brandName：device.brandName: 没有获取到2222 -----继续下一个"},
    {"ro.product.model", "adbcommand ---deviceName：device.deviceName:%s",
     "adbcommand ---deviceName：device.deviceName:222222没有获取到 继续下一个"},
    {"ro.build.version.release", "adbcommand ---sysVersion：device.sysVersion:%s",
     "adbcommand ---sysVersion：device.sysVersion:22222222米有获取到 返回"},
};

void SetImeiFromCache(DEVICE_STRUCT& device) {
    for (const DEVICE_STRUCT2& pair : GetIMEIBuffer()) {
        if (pair.deviceId == device.deviceId) SetField(device.imei, pair.imei);  // the last match wins
    }
    if (device.imei[0] == '\0') SetField(device.imei, device.deviceId);
}

}  // namespace

int AdbCommand::GetDeviceList() {
    DebugLog("获取设备信息---当前设备");
    DeviceList& list = TheDeviceList();
    list.count = 0;
    list.devices.clear();
    DebugLog("adbcommand ----获取设备列表2-----start");
    StartServer();

    std::string output;
    RunCommandRead("adb devices", output, false);
    DeviceListing listing = ParseAdbDevices(output, true);
    if (listing.lineCount < 2) {
        DebugLog("adbcommand ---   vecStr.size() < 2  没有设备---直接返回");
        RunCommandRead("adb devices", output, false);
        listing = ParseAdbDevices(output, true);
        if (listing.lineCount < 2) {
            DebugLog("adbcommand ---第二次执行--   vecStr.size() < 2  没有设备---直接返回");
            return -1;
        }
    }

    for (const std::string& serial : listing.serials) {
        if (StopRequested()) break;
        DEVICE_STRUCT phone = NewDevice();
        SetField(phone.deviceId, serial);
        SetImeiFromCache(phone);
        std::string values[3];
        bool complete = true;
        for (int i = 0; i < 3 && complete; ++i) {
            std::string command = "adb -s " + Quote(serial) + " shell getprop " + kProperties[i].property;
            if (RunCommandRead(command, output, true) != 0) {
                DebugLog("%s", kProperties[i].failLog);
                complete = false;
                break;
            }
            values[i] = FirstLine(output);
            DebugLog(kProperties[i].valueLog, values[i].c_str());
        }
        if (!complete) continue;
        SetField(phone.brandName, values[0]);
        SetField(phone.deviceName, values[1]);
        SetField(phone.sysVersion, "Android" + values[2]);
        phone.lineType = 2;
        list.devices.push_back(phone);
        ++list.count;
    }

    DebugLog("adbcommand ----获取设备列表-----end----: %d-----%d", list.count,
             static_cast<int>(list.devices.size()));
    if (list.count > 0) return 0;
    DebugLog("----s获取设备数量为0-----返回  -1");
    return -1;
}

int AdbCommand::CheckDevices() {
    DebugLog("CheckDevices---当前设备-----检测有没有丢失或者增加的设备");
    DeviceList& present = ThePresentList();
    present.count = 0;
    present.devices.clear();
    DebugLog("CheckDevices ----获取设备列表2-----start");

    std::string output;
    RunCommand2("adb devices", output);
    DeviceListing listing = ParseAdbDevices(output, false);
    if (listing.lineCount < 2) {
        DebugLog("CheckDevices ---   vecStr.size() < 2  没有设备---直接返回");
        RunCommandRead("adb devices", output, false);
        listing = ParseAdbDevices(output, false);
        if (listing.lineCount < 2) {
            DebugLog("CheckDevices ---第二次执行--   vecStr.size() < 2  没有设备---直接返回");
            return -1;
        }
    }
    for (const std::string& serial : listing.serials) {
        DEVICE_STRUCT phone = NewDevice();
        SetField(phone.deviceId, serial);
        present.devices.push_back(phone);
        ++present.count;
        DebugLog("CheckDevices----adbcommand ---设备：%d,deviceId:%s", present.count, phone.deviceId);
    }
    DebugLog("CheckDevices ----获取设备列表2-----end");
    return 0;
}

int AdbCommand::KillServer() {
    DebugLog("adbcommand ----获取设备列表========杀死server进程----------------");
    RunCommand("adb kill-server", 0);
    KillConflictProcesses();
    return 0;
}

int AdbCommand::StartServer() {
    DebugLog("adbcommand ----启动服务---------------");
    RunCommand("adb start-server", 1);
    Wait(3000);
    return 0;
}

int AdbCommand::KillConflictProcesses() {
    // PC phone managers that hold the phones, and stray adb servers. "Stubborn"
    // ones get three kills, then up to five more while one is running.
    struct Entry {
        const char* name;
        bool stubborn;
    };
    static constexpr Entry kKillList[] = {
        {"adb", false},
        {"360MobileSrv", false},
        {"360MobileMgr", true},
        {"360MobileLink", false},
        {"wandoujia2", true},
        {"wandoujia_helper", false},
        {"wandoujia_update", true},
    };
    for (const Entry& e : kKillList) {
        if (e.stubborn) {
            for (int i = 0; i < 3; ++i) KillProcessByNameChecked(e.name);
            for (int i = 0; i < 5 && CountProcessesByName(e.name) > 0; ++i) KillProcessByNameChecked(e.name);
        } else {
            KillProcessByNameChecked(e.name);
            if (CountProcessesByName(e.name) > 0) KillProcessByNameChecked(e.name);
        }
    }
    return 0;
}
