// devices: discovery as the program does it, through the program folder's adbfile.
#include <cstdio>
#include <ostream>

#include "adaptation/device_roster.h"
#include "bridge/adb_command.h"
#include "bridge/records.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "foundation/text.h"

namespace {

const char* LineStateText(int32_t lineType) {
    switch (lineType) {
        case 2:
            return "idle";
        case 3:
            return "busy";
        default:
            return "unknown";
    }
}

}  // namespace

int RunDevices(bool json, std::ostream& out, std::ostream& err) {
    LoadProgramSettings();
    AdbCommand adb;
    if (!AdbFileHasTool(adb, "adb", err)) return kExitFailed;
    adb.GetDeviceList();
    DeviceList& list = TheDeviceList();
    // The slots a run gives these phones.
    CDeviceRoster roster;
    roster.UseFile(SlotOrderFilePath());
    roster.Order(list.devices);

    Json::Value rows(Json::arrayValue);
    char line[1024];
    if (!json) {
        std::snprintf(line, sizeof line, "%-4s  %-24s  %-12s  %-20s  %-12s  %-18s  %s\n", "SLOT", "SERIAL",
                      "BRAND", "MODEL", "ANDROID", "IMEI", "STATE");
        out << line;
    }
    for (size_t slot = 0; slot < list.devices.size(); ++slot) {
        const DEVICE_STRUCT& d = list.devices[slot];
        std::string serial = AnsiToUtf8(d.deviceId);
        std::string brand = AnsiToUtf8(d.brandName);
        std::string model = AnsiToUtf8(d.deviceName);
        std::string version = AnsiToUtf8(d.sysVersion);
        std::string imei = AnsiToUtf8(d.imei);
        if (json) {
            Json::Value row(Json::objectValue);
            row["slot"] = static_cast<Json::UInt>(slot);
            row["serial"] = serial;
            row["brand"] = brand;
            row["model"] = model;
            row["android"] = version;
            row["imei"] = imei;
            row["lineType"] = d.lineType;
            row["state"] = LineStateText(d.lineType);
            rows.append(row);
        } else {
            // What the phones report reaches the terminal with its control characters escaped.
            std::snprintf(line, sizeof line, "%-4zu  %-24s  %-12s  %-20s  %-12s  %-18s  %s\n", slot,
                          TerminalSafe(serial).c_str(), TerminalSafe(brand).c_str(),
                          TerminalSafe(model).c_str(), TerminalSafe(version).c_str(),
                          TerminalSafe(imei).c_str(), LineStateText(d.lineType));
            out << line;
        }
    }
    if (json) {
        WriteJson(out, rows);
    }
    if (list.devices.empty()) {
        err << "velmora-cli: no phone attached\n";
        return kExitNoPhone;
    }
    return kExitOk;
}
