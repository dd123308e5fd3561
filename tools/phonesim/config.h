#pragma once
// Phone farm configuration, read from a JSON file (see README.md).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace phonesim {

struct Faults {
    bool offline = false;            // accepts the connection, never answers: adb lists it "offline"
    bool unauthorized = false;       // asks for AUTH and never accepts a key: "unauthorized"
    std::string installFailure;      // e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE"; "" installs
    int crashAfterSec = 0;           // > 0: a started app dies this long after its start
    std::string crashKind = "java";  // how it dies: "java" exception, "native" signal, "anr"
    bool missingActivity = false;    // `am start` of any app but the companion reports it missing
    std::vector<std::string> unreadableProps;  // getprop of these prints nothing at all
    int delayMs = 0;                           // every shell answer comes this late
    bool emptyAnswers = false;                 // shell commands run but print nothing
    int disappearAfterSec = 0;                 // > 0: gone this long after its first adb connection
};

struct PhoneConfig {
    int port = 0;  // 0: any free port
    std::string brand = "Xiaomi";
    std::string model;  // default "SIM-<n>"
    std::string release = "10";
    std::string imei;                          // default: 15 digits from the index
    std::map<std::string, std::string> props;  // extra or replaced properties
    bool companionInstalled = true;
    int installMs = 1000;
    int monkeyEventMs = 6;                  // nominal time of one monkey event (5,000 take 30 s)
    int screenWidth = 0, screenHeight = 0;  // screencap's size; 0: by Android version
    std::optional<std::string> deviceInfo;  // exact text of deviceinfo.txt; default "IMEI\n"
    Faults faults;
};

// Parses the JSON text; on error returns nullopt with *error set.
std::optional<std::vector<PhoneConfig>> ParseConfig(const std::string& json, std::string* error);
// count phones with default values.
std::vector<PhoneConfig> DefaultPhones(int count);
// Fills defaults that depend on the phone's position.
void ApplyDefaults(PhoneConfig& phone, int index);

}  // namespace phonesim
