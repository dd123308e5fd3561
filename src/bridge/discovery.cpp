// Device discovery on the shared adb: full discovery with properties, the
// quick scan, and the server restart with the programs that hold phones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/adb_command.h"
#include "bridge/tool_output.h"
#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "platform/process.h"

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

// Phones whose properties are read side by side. The reads mostly wait for
// the phones, so more run at once than the machine has cores.
constexpr std::size_t kParallelPhones = 8;

// After a start of the server: "adb start-server" ends once the server is up
// and has scanned USB; phones reached over TCP (and those still shaking
// hands) attach from their side after that, so a fresh server gets this
// much nominal time more before it is asked for its listing.
constexpr std::int64_t kFreshServerSettleMs = 1000;

// Whether an adb server listens on its port (ANDROID_ADB_SERVER_PORT, else 5037).
bool AdbServerAnswers() {
    int port = 5037;
    if (const char* env = std::getenv("ANDROID_ADB_SERVER_PORT"); env != nullptr && *env != '\0') {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (*end == '\0' && v > 0 && v < 65536) port = static_cast<int>(v);
    }
    plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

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

    // Phones are read side by side, each with its own result files; the list
    // keeps adb's order and each phone's log lines are written as one block.
    struct PhoneRead {
        DEVICE_STRUCT phone;
        bool listed = false;
        bool done = false;
        LogBlock log;
    };
    const std::size_t phones = listing.serials.size();
    std::vector<PhoneRead> reads(phones);
    std::atomic<int> counter{runCounter};
    std::atomic<std::size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneCv;
    auto readPhones = [&] {
        for (std::size_t i = next++; i < phones; i = next++) {
            PhoneRead& r = reads[i];
            r.phone = NewDevice();
            SetField(r.phone.deviceId, listing.serials[i]);
            r.listed = !StopRequested() && ReadPhoneProperties(listing.serials[i], r.phone, counter, r.log);
            std::lock_guard lock(doneMutex);
            r.done = true;
            doneCv.notify_all();
        }
    };
    {
        std::vector<std::jthread> pool;
        try {
            while (pool.size() < std::min(kParallelPhones, phones)) pool.emplace_back(readPhones);
        } catch (const std::system_error&) {
            if (pool.empty()) readPhones();  // no thread to spare: read them here
        }
        for (PhoneRead& r : reads) {
            {
                std::unique_lock lock(doneMutex);
                doneCv.wait(lock, [&r] { return r.done; });
            }
            for (const std::string& line : r.log) DebugLog("%s", line.c_str());
            if (!r.listed) continue;
            SetImeiFromCache(r.phone);
            list.devices.push_back(r.phone);
            ++list.count;
        }
    }
    runCounter = counter;

    DebugLog("adbcommand ----获取设备列表-----end----: %d-----%d", list.count,
             static_cast<int>(list.devices.size()));
    if (list.count > 0) return 0;
    DebugLog("----s获取设备数量为0-----返回  -1");
    return -1;
}

bool AdbCommand::ReadPhoneProperties(const std::string& serial, DEVICE_STRUCT& phone,
                                     std::atomic<int>& counter, LogBlock& block) const {
    std::string values[3];
    std::string output;
    for (int i = 0; i < 3; ++i) {
        std::string command = "adb -s " + Quote(serial) + " shell getprop " + kProperties[i].property;
        if (RunCommandReadNumbered(command, output, true, counter++, &block) != 0) {
            Log(&block, "%s", kProperties[i].failLog);
            return false;
        }
        values[i] = FirstLine(output);
        Log(&block, kProperties[i].valueLog, values[i].c_str());
    }
    SetField(phone.brandName, values[0]);
    SetField(phone.deviceName, values[1]);
    SetField(phone.sysVersion, "Android" + values[2]);
    phone.lineType = 2;
    return true;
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
    const bool running = AdbServerAnswers();
    plat::DetachedRun run;
    StartCommand("adb start-server", 1, &run);
    // The wait is for the server to come up; it ends with the command.
    if (run.WaitEnd(3000, m_stop) && !running) Wait(kFreshServerSettleMs);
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
