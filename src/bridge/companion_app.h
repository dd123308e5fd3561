#pragma once
// What the system relies on from the companion app Ravlin on every phone: its
// package and activity, the file it leaves with the phone's IMEI, and one CSV
// log per package under test and round. The program folder's ravlin.apk holds
// that package with a four-part versionName.
#include <string>
#include <string_view>

namespace bridge {

inline constexpr const char* kRavlinPackage = "com.quorvel.qa.ravlin";
inline constexpr const char* kRavlinActivity = "com.quorvel.qa.ravlin.FristActivity";
inline constexpr const char* kRavlinApkName = "ravlin.apk";
// Written by the app when started without data; its first 15 characters are the IMEI.
inline constexpr const char* kDeviceInfoPhonePath = "/mnt/sdcard/deviceinfo.txt";
inline constexpr size_t kImeiLength = 15;
// Folder of the app's CSV logs (relative, as the app's data names it).
inline constexpr const char* kRavlinLogPhoneDir = "mnt/sdcard/ravlin/log/";
// Android's monkey as it shows in ps.
inline constexpr const char* kMonkeyProcess = "com.android.commands.monkey";
// Events each monkey run is asked for.
inline constexpr long kMonkeyEvents = 5000;

// The data text the app is started with: package under test "#" round (from 1).
std::string RavlinDataText(std::string_view packageName, int round);
// The app's log of that round on the phone: kRavlinLogPhoneDir + package "_" round ".csv".
std::string RavlinLogPhonePath(std::string_view packageName, int round);

}  // namespace bridge
