/*
 * Acts out the app-related shell commands of a simulated Android phone: package management,
 * activity starts, memory and process listings, screenshots, monkey runs and the log. Each entry
 * point takes the command's words, with the command's name first, writes its answer through
 * env.out and returns the exit status. The phone object carries the shared state, so a package
 * installed by one command can be started by another and then shows up in the process, memory and
 * log output. Commands that take time wait through phone.WaitFor with env.stop, so that a stop
 * request can end them early. The output text follows the phone's SDK level and its configured
 * faults.
 */
#include "apps.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "phone.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "shell.h"

namespace phonesim {
namespace {

using Args = std::vector<std::string>;

// Each of these pids is used both in the ps table and as a parent or a log writer, so the listings
// agree with one another. Change them only here.
constexpr int kZygotePid = 600;
constexpr int kSystemServerPid = 912;
constexpr int kAdbdPid = 720;

// Guards aaptPath, which SetAaptPath may replace while an install on another thread reads it.
std::mutex aaptMutex;
std::string aaptPath = "/usr/bin/aapt";

// Hands out a copy, so the lock is not held while aapt runs.
std::string AaptPath() {
    std::lock_guard lock(aaptMutex);
    return aaptPath;
}

// Returns the text between the quotes of the first key='...' in the text, so name='com.a' gives
// com.a. A missing key and an unclosed quote both give an empty string, which callers can't tell
// from an empty value.
std::string Quoted(const std::string& text, const std::string& key) {
    const std::string marker = key + "='";
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    const auto end = text.find('\'', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// App ids count from 10000, so id 10057 becomes u0_a57.
std::string User(const Package& p) {
    return "u0_a" + std::to_string(p.appId - 10000);
}

// "pkg/.Cls" when the class lies in the package, as Android prints components.
std::string ShortComponent(const std::string& pkg, const std::string& cls) {
    // The dot test keeps com.a from shortening com.ab.Main, while com.a.Main becomes com.a/.Main.
    // The size test comes first so that the index pkg.size() lies inside cls.
    if (cls.size() > pkg.size() && cls.compare(0, pkg.size(), pkg) == 0 && cls[pkg.size()] == '.')
        return pkg + "/" + cls.substr(pkg.size());
    return pkg + "/" + cls;
}

// Formats the local time. The result, with its terminator, must fit in 64 bytes, because strftime
// leaves the buffer undefined otherwise. localtime_r fills a tm of our own, so shells on several
// threads don't share one.
std::string Now(const char* fmt) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// --- pm ---------------------------------------------------------------------

int PmInstall(ShellEnv& env, const Args& a) {
    // Words 0 and 1 are the command and "install". Of the plain words after them the last one wins
    // as the path; RunCmd relies on this when it appends its staged file.
    std::string path;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "-i" || a[i] == "--user" || a[i] == "-p" || a[i] == "--install-location" ||
            a[i] == "-S") {
            // These options take a value, which must be skipped or it would be taken for the path.
            ++i;
        } else if (!a[i].empty() && a[i][0] != '-') {
            path = a[i];
        }
    }
    const auto host = env.phone.HostPath(path);
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception.
    if (path.empty() || !std::filesystem::is_regular_file(host, ec)) {
        env.out.Err("Error: Unable to open file: " + path +
                    "\nConsider using a file under /data/local/tmp/\n");
        env.out.Out("Error: Can't open file: " + path + "\n");
        return 1;
    }
    // The condition is never true, so this is a plain pause for the install time that a stop
    // request can cut short. A stopped install prints nothing and changes no package.
    if (!env.phone.WaitFor(env.stop, env.phone.Config().installMs, [] { return false; }) &&
        env.stop.stop_requested())
        return 1;
    plat::PipeOptions opts;
    // aapt takes ~20 ms; the limit is real time, whatever the scale.
    opts.timeLimitMs = static_cast<std::int64_t>(30000 / plat::TimeScale());
    const plat::PipeResult r = plat::RunPipe({AaptPath(), "dump", "badging", host.string()}, opts);
    Badging b;
    // A failed run, a non-zero exit and output without a package name all count as an APK that
    // can't be parsed.
    if (r.status != plat::PipeStatus::kOk || r.exitCode != 0 || !ParseBadging(r.output, b)) {
        env.out.Out("Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + path + "]\n");
        return 1;
    }
    // The configured failure comes after parsing, so a broken APK still reports its parse error,
    // and before InstallPackage, so the phone's packages stay as they were.
    const std::string& failure = env.phone.Config().faults.installFailure;
    if (!failure.empty()) {
        env.out.Out("Failure [" + failure + "]\n");
        return 1;
    }
    env.phone.InstallPackage(Package{b.package, b.versionCode, b.versionName, b.activity, 0});
    env.phone.AddLog('I', kSystemServerPid, kSystemServerPid + 48, "PackageManager",
                     "Package " + b.package + " codePath=/data/app/" + b.package + "-1 installed");
    env.out.Out("Success\n");
    return 0;
}

// Scans its words as PmInstall does: values of known options are skipped and the last plain word
// is the package. The phone decides whether that package can go, and a refusal becomes the failure
// text and status 1.
int PmUninstall(ShellEnv& env, const Args& a) {
    std::string pkg;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--user" || a[i] == "--versionCode")
            ++i;
        else if (!a[i].empty() && a[i][0] != '-')
            pkg = a[i];
    }
    if (!env.phone.UninstallPackage(pkg)) {
        env.out.Out("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
        return 1;
    }
    env.out.Out("Success\n");
    return 0;
}

// --- am ---------------------------------------------------------------------

struct StartRequest {
    // An empty string stands for an option that was not given, and AmStart leaves it out of the
    // printed intent.
    std::string component, data, action;
    std::vector<std::string> categories;
    bool wait = false;
};

// Writes the files that the companion app would leave on the sdcard. Without data it writes the
// device info; with data it writes a round's log. The files are complete on return, since the
// streams close before then.
void StartCompanionWork(Phone& phone, const std::string& data) {
    std::error_code ec;
    if (data.empty()) {
        const auto& cfg = phone.Config();
        const auto file = phone.HostPath("/mnt/sdcard/deviceinfo.txt");
        // A configured deviceInfo is written as it is, even when empty; only an unset one falls
        // back to the IMEI and a newline.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << cfg.deviceInfo.value_or(cfg.imei + "\n");
        return;
    }
    // Data "PKG#ROUND": the round's log of the package under test.
    const auto hash = data.rfind('#');
    // The split is at the last hash, so com.a#3 gives package com.a, round 3 and the file
    // com.a_3.csv. Data without a hash, or with nothing before it, writes no file.
    if (hash == std::string::npos || hash == 0) return;
    const std::string pkg = data.substr(0, hash);
    const std::string round = data.substr(hash + 1);
    const auto dir = phone.HostPath("/mnt/sdcard/ravlin/log");
    // An ofstream does not create directories, so this has to come before the file is opened.
    std::filesystem::create_directories(dir, ec);
    std::ofstream csv(dir / (pkg + "_" + round + ".csv"), std::ios::binary | std::ios::trunc);
    csv << "time,package,round,cpu,memory_kb,fps\n";
    // The samples are fixed apart from the time: cpu runs 12, 15, 18, 21, 24, memory climbs from
    // 81200 to 85000 and fps goes 58, 59, 60, 58, 59.
    for (int i = 0; i < 5; ++i)
        csv << Now("%Y-%m-%d %H:%M:%S") << "," << pkg << "," << round << "," << (12 + i * 3) << ","
            << (81200 + i * 950) << "," << (58 + (i % 3)) << "\n";
}

// Starts the package's process unless it runs; returns its pid.
int EnsureRunning(Phone& phone, const Package& pkg) {
    // A running process is returned untouched, so starting the app again does not move its planned
    // crash.
    for (const Proc& p : phone.Processes())
        if (p.package == pkg.name) return p.pid;
    Proc proc;
    proc.ppid = kZygotePid;
    proc.user = User(pkg);
    proc.name = pkg.name;
    proc.package = pkg.name;
    const int crash = phone.Config().faults.crashAfterSec;
    // The crash time is on the nominal clock: a setting of 5 means 5000 ms from now. The companion
    // is exempt, so the fault hits only other packages. The LL suffix makes the product 64 bits
    // wide.
    if (crash > 0 && pkg.name != kCompanionPackage) proc.crashAtMs = plat::NowNominalMs() + crash * 1000LL;
    const int pid = phone.StartProcess(proc);
    phone.AddLog('I', kSystemServerPid, kSystemServerPid + 21, "ActivityManager",
                 "Start proc " + std::to_string(pid) + ":" + pkg.name + "/" + proc.user + " for activity " +
                     ShortComponent(pkg.name, pkg.activity));
    return pid;
}

// Reads the options, echoes the intent, resolves the component, starts the process and then
// reports. Failures return 1, and a start that finds the app already running still returns 0.
int AmStart(ShellEnv& env, const Args& a) {
    StartRequest req;
    for (size_t i = 2; i < a.size(); ++i) {
        const std::string& o = a[i];
        // Moves i on to the option's value. At the end of the words it yields an empty string
        // instead of reading past them.
        auto next = [&] { return i + 1 < a.size() ? a[++i] : std::string(); };
        if (o == "-n")
            req.component = next();
        else if (o == "-d")
            req.data = next();
        else if (o == "-a")
            req.action = next();
        else if (o == "-c")
            req.categories.push_back(next());
        else if (o == "-W")
            req.wait = true;
        else if (o == "-t" || o == "-f" || o == "--user" || o == "-P" || o == "--start-profiler" ||
                 o == "--esn")
            next();
        else if (o == "-e" || o == "--es" || o == "--ei" || o == "--ez" || o == "--el" || o == "--ef" ||
                 o == "--eu") {
            // These extras have a key and a value, while --esn above has only a key. Skipping both
            // keeps a value such as -W from being read as an option.
            next();  // key
            next();  // value
        }
    }
    std::string desc;
    if (!req.action.empty()) desc += "act=" + req.action + " ";
    if (!req.categories.empty()) {
        desc += "cat=[";
        for (size_t k = 0; k < req.categories.size(); ++k) desc += (k ? "," : "") + req.categories[k];
        desc += "] ";
    }
    if (!req.data.empty()) desc += "dat=" + req.data + " ";
    const auto slash = req.component.find('/');
    // Only explicit components can be started here. A name without a slash is malformed, while no
    // name at all leaves an intent that nothing resolves, so the two get different messages.
    if (req.component.empty() || slash == std::string::npos) {
        if (!req.component.empty()) {
            env.out.Err("Error: Bad component name: " + req.component + "\n");
            return 1;
        }
        env.out.Out("Starting: Intent { " + desc + "}\n");
        env.out.Out("Error: Activity not started, unable to resolve Intent { " + desc + "flg=0x10000000 }\n");
        return 1;
    }
    const std::string pkgName = req.component.substr(0, slash);
    std::string cls = req.component.substr(slash + 1);
    // Expands com.a/.Main to com.a.Main, because the comparison with the package's activity below
    // needs the full class name.
    if (!cls.empty() && cls[0] == '.') cls = pkgName + cls;
    // This line is printed before the lookup, so it also precedes the error for an unknown
    // activity.
    env.out.Out("Starting: Intent { " + desc + "cmp=" + ShortComponent(pkgName, cls) + " }\n");

    const auto pkg = env.phone.FindPackage(pkgName);
    const bool companion = pkgName == kCompanionPackage;
    // The package's one recorded activity is the only class that starts. The test for an absent
    // package must stay first, as the later ones read through pkg. The missingActivity fault
    // spares the companion.
    const bool missing = !pkg || cls.empty() || cls != pkg->activity ||
                         (env.phone.Config().faults.missingActivity && !companion);
    if (missing) {
        // The reason goes to standard error (mixed back in on an old phone's pty).
        env.out.Out("Error type 3\n");
        env.out.Err("Error: Activity class {" + pkgName + "/" + cls + "} does not exist.\n");
        return 1;
    }
    env.phone.AddLog('I', kSystemServerPid, kSystemServerPid + 290, "ActivityManager",
                     "START u0 {flg=0x10000000 cmp=" + ShortComponent(pkgName, cls) + "} from uid 2000");
    // This has to be settled before EnsureRunning, after which a process would exist in either
    // case and each start would look like a warm one.
    bool running = false;
    for (const Proc& p : env.phone.Processes()) running = running || p.package == pkgName;
    EnsureRunning(env.phone, *pkg);
    // The companion does its work on each start, even when its process was already there.
    if (companion) StartCompanionWork(env.phone, req.data);
    if (running)
        env.out.Out(
            "Warning: Activity not started, intent has been delivered to currently running top-most "
            "instance.\n");
    if (req.wait) {
        // Times of this phone's launch; Android 10 added LaunchState and left out ThisTime.
        const int sdk = env.phone.Sdk();
        // Times are computed, not measured, so they repeat for the same phone. With SDK 28 and
        // index 2, a cold start takes 350 + (3668 + 114) % 700 = 632 ms, and a warm one 40 + 2 =
        // 42 ms.
        const int total =
            running ? 40 + env.phone.Index() % 30 : 350 + (sdk * 131 + env.phone.Index() * 57) % 700;
        std::string text = "Status: ok\n";
        if (sdk >= 29) text += std::string("LaunchState: ") + (running ? "HOT" : "COLD") + "\n";
        text += "Activity: " + ShortComponent(pkgName, cls) + "\n";
        if (sdk < 29) text += "ThisTime: " + std::to_string(total) + "\n";
        text += "TotalTime: " + std::to_string(total) + "\nWaitTime: " + std::to_string(total + 21) +
                "\nComplete\n";
        env.out.Out(text);
    }
    return 0;
}

// --- dumpsys, screencap ----------------------------------------------------------

std::string Padded(long value, int width) {
    // Right-aligns a number: Padded(42, 5) gives three spaces and 42. A longer number is kept
    // whole, and the size test keeps the unsigned subtraction from wrapping round.
    std::string text = std::to_string(value);
    return std::string(text.size() < static_cast<size_t>(width) ? width - text.size() : 0, ' ') + text;
}

// "dumpsys meminfo PKG" as the phone's Android version prints it.
int Meminfo(ShellEnv& env, const std::string& pkg) {
    // Holds a copy of the matching process; if several share the package, the last one listed is
    // reported.
    std::optional<Proc> proc;
    for (const Proc& p : env.phone.Processes())
        if (p.package == pkg) proc = p;
    // The status is 0 here too, so a caller has to recognise a missing process by the text.
    if (!proc) {
        env.out.Out("No process found for: " + pkg + "\n");
        return 0;
    }
    const int sdk = env.phone.Sdk();
    // The figure depends on the phone alone and so repeats between calls. Index 1 with SDK 30
    // gives 40000 + (1237 + 9330) % 30000 = 50567, from which java is 12641 and native 10113.
    const long pss = 40000 + (env.phone.Index() * 1237L + sdk * 311L) % 30000;
    const long java = pss / 4, native = pss / 5;
    std::string text =
        "Applications Memory Usage (in Kilobytes):\nUptime: 5212345 Realtime: 5212345\n\n** MEMINFO in pid " +
        std::to_string(proc->pid) + " [" + pkg + "] **\n";
    text +=
        "                   Pss  Private  Private  SwapPss     Heap     Heap     Heap\n"
        "                 Total    Dirty    Clean    Dirty     Size    Alloc     Free\n"
        "                ------   ------   ------   ------   ------   ------   ------\n"
        "  Native Heap " +
        Padded(native, 8) + Padded(native - 20, 9) +
        "        0        0    24576    18000     6576\n"
        "  Dalvik Heap " +
        Padded(java, 8) + Padded(java - 40, 9) + "        0        0    16384    12000     4384\n";
    // From SDK 29 the total line carries named fields; before that it is a row of the table above,
    // so its padding has to match those columns.
    if (sdk >= 29)
        text += "        TOTAL PSS:" + Padded(pss, 9) + "            TOTAL RSS:" + Padded(pss * 2, 8) +
                "       TOTAL SWAP PSS:       12\n";
    else
        text += "        TOTAL " + Padded(pss, 8) + Padded(pss - 4000, 9) +
                "     2000       12    40960    30000    10960\n";
    // SDK 23 to 28 print a summary as well, and the wording of its swap field changes at 26.
    if (sdk >= 23 && sdk < 29)
        text +=
            "\n App Summary\n                       Pss(KB)\n                        ------\n           Java "
            "Heap:" +
            Padded(java, 9) + "\n               TOTAL:" + Padded(pss, 9) +
            (sdk >= 26 ? "       TOTAL SWAP PSS:       12\n" : "      TOTAL SWAP (KB):       12\n");
    env.out.Out(text);
    return 0;
}

// PNG stores integers with the high byte first, so 1080 becomes the bytes 00 00 04 38. The braces
// build the string from four characters, so zero bytes are kept.
std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The length counts the data alone, while the CRC covers type and data together. IEND therefore
// has length 0 but still a CRC over its four type bytes.
std::string PngChunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return Be32(static_cast<std::uint32_t>(data.size())) + body + Be32(crc);
}

// A PNG of the phone's screen: a status bar, the app's colour, and a dark
// dialog in the middle while an app has just died.
std::string ScreenPng(Phone& phone, bool dialog) {
    int w = phone.Config().screenWidth, h = phone.Config().screenHeight;
    // If either configured side is zero or negative, both are replaced, so a lone valid side is
    // not combined with a default one.
    if (w <= 0 || h <= 0) {
        w = phone.Sdk() >= 28 ? 1080 : 720;
        h = phone.Sdk() >= 28 ? 2340 : 1280;
    }
    std::string raw;
    // A row takes one filter byte and three bytes per pixel: 1080 by 2340 needs 2340 * 3241 =
    // 7583940 bytes. Reserving them avoids repeated growth.
    raw.reserve(static_cast<size_t>(h) * (1 + 3 * static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y) {
        // PNG wants a filter type before each row; 0 means the pixels are stored unfiltered.
        raw += '\0';
        for (int x = 0; x < w; ++x) {
            unsigned char r = 0xF2, g = 0xF3, b = 0xF7;
            // At 1080 by 2340 the bar covers rows 0 to 92, and the dialog spans x 136 to 944 and y
            // 937 to 1403. The bar is tested first and the dialog only outside it.
            if (y < h / 25)
                r = g = b = 0x30;
            else if (dialog && x > w / 8 && x < w * 7 / 8 && y > h * 2 / 5 && y < h * 3 / 5)
                r = 0x5A, g = 0x1E, b = 0x1E;
            raw += static_cast<char>(r);
            raw += static_cast<char>(g);
            raw += static_cast<char>(b);
        }
    }
    // compressBound gives the largest size the packed data can reach, so the buffer suffices.
    // compress2 then overwrites size with the real length, and the string must be cut to it or
    // padding would end up in the chunk.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    packed.resize(size);
    // After the two sides come 8 bits per channel, colour type 2 for RGB and three zero bytes. The
    // explicit length 5 keeps those zeros, at which a plain C string would end.
    const std::string ihdr = Be32(static_cast<std::uint32_t>(w)) + Be32(static_cast<std::uint32_t>(h)) +
                             std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", packed) +
           PngChunk("IEND", "");
}

// --- monkey -----------------------------------------------------------------

// What monkey prints when the app under test dies, by the way it died.
std::string MonkeyCrashReport(Phone& phone, const std::string& pkg, int appPid) {
    // "anr" and "native" have texts of their own, and each other value falls through to the Java
    // crash. The caller appends the event totals.
    const std::string& kind = phone.Config().faults.crashKind;
    const std::string pid = std::to_string(appPid);
    if (kind == "anr")
        return "// NOT RESPONDING: " + pkg + " (pid " + pid + ")\nANR in " + pkg + " (" + pkg +
               "/.MainActivity)\nPID: " + pid +
               "\nReason: Input dispatching timed out (Waiting to send non-key event because the touched "
               "window has not finished processing certain input events that were delivered to it over "
               "500.0ms ago.)\nLoad: 7.52 / 7.21 / 7.04\n// meminfo status was 0\n** Monkey aborted due to "
               "error.\n";
    std::string text = "// CRASH: " + pkg + " (pid " + pid + ")\n";
    if (kind == "native")
        return text +
               "// Short Msg: Native crash\n// Long Msg: Native crash: Segmentation fault\n"
               "// Build Label: sim\n// Build Changelist: 1\n// Build Time: 1600000000000\n// \n"
               "** Monkey aborted due to error.\n";
    text +=
        "// Short Msg: java.lang.IllegalStateException\n// Long Msg: java.lang.IllegalStateException: "
        "simulated "
        "crash\n// Build Label: sim\n// Build Changelist: 1\n// Build Time: 1600000000000\n";
    // Each trace line gets the comment prefix that the rest of the crash block carries.
    for (const std::string& line : JavaCrashTrace(pkg)) text += "// " + line + "\n";
    return text + "// \n** Monkey aborted due to error.\n";
}

struct MonkeyRequest {
    // A count of -1 means that none was given, so 0 stays a valid request that injects nothing.
    std::vector<std::string> packages;
    long seed = 0;
    long throttle = 0;
    long count = -1;
    int verbose = 0;
};

std::string MonkeyEvent(long i, unsigned& rng) {
    // The state is passed by reference and moves one step per event, so a seed always gives the
    // same events. Unsigned overflow wraps by definition. Seed 0 steps to 12345, which gives x =
    // 48 and y = 771 for the first event.
    rng = rng * 1103515245u + 12345u;
    const unsigned x = (rng >> 8) % 1080, y = (rng >> 4) % 1920;
    char buf[160];
    // The kind follows from the index alone: touch down, touch up, trackball, key, then again.
    // Trackball moves are brought into the range -3 to 3.
    switch (i % 4) {
        case 0:
            std::snprintf(buf, sizeof buf, ":Sending Touch (ACTION_DOWN): 0:(%u.0,%u.0)\n", x, y);
            break;
        case 1:
            std::snprintf(buf, sizeof buf, ":Sending Touch (ACTION_UP): 0:(%u.0,%u.0)\n", x, y);
            break;
        case 2:
            std::snprintf(buf, sizeof buf, ":Sending Trackball (ACTION_MOVE): 0:(%d.0,%d.0)\n",
                          static_cast<int>(x % 7) - 3, static_cast<int>(y % 7) - 3);
            break;
        default:
            std::snprintf(buf, sizeof buf, ":Sending Key (ACTION_DOWN): 22    // KEYCODE_DPAD_RIGHT\n");
            break;
    }
    std::string line = buf;
    // The marker goes before the event with index 100, 200 and so on; index 0 is left out though
    // it divides evenly.
    if (i > 0 && i % 100 == 0) line = "    // Sending event #" + std::to_string(i) + "\n" + line;
    return line;
}

// Ends both a finished and a crashed run. The whole elapsed time is reported as not connected, so
// the same figure appears twice.
std::string MonkeyTail(long injected, std::int64_t elapsedMs) {
    const std::string ms = std::to_string(elapsedMs);
    return "Events injected: " + std::to_string(injected) +
           "\n:Sending rotation degree=0, persist=false\n"
           ":Dropped: keys=0 pointers=0 trackballs=0 flips=0 rotations=0\n"
           "## Network stats: elapsed time=" +
           ms + "ms (0ms mobile, 0ms wifi, " + ms + "ms not connected)\n";
}

}  // namespace

// An install that has already fetched the old path keeps using it; the new one applies from the
// next AaptPath call.
void SetAaptPath(std::string path) {
    std::lock_guard lock(aaptMutex);
    aaptPath = std::move(path);
}

// Fills out from aapt's badging text. It returns false unless the text begins with the package
// line and that line names a package. A missing activity does not fail the parse, and out may be
// partly filled on false.
bool ParseBadging(const std::string& text, Badging& out) {
    if (text.rfind("package: ", 0) != 0) return false;
    // Searching the first line only keeps a name= further down from standing in for a missing
    // package name.
    const std::string first = text.substr(0, text.find('\n'));
    out.package = Quoted(first, "name");
    out.versionCode = Quoted(first, "versionCode");
    out.versionName = Quoted(first, "versionName");
    // The leading newline ties the match to the start of a line, and the search for the line's end
    // begins at la + 1 to step over it. An APK without such a line gets an empty activity, which
    // AmStart and RunMonkey then can't start.
    const auto la = text.find("\nlaunchable-activity: ");
    out.activity =
        la == std::string::npos ? "" : Quoted(text.substr(la, text.find('\n', la + 1) - la), "name");
    return !out.package.empty();
}

// The package is the last word, so options may stand before it. An unknown service is reported in
// the text only, with status 0.
int RunDumpsys(ShellEnv& env, const Args& a) {
    if (a.size() >= 3 && a[1] == "meminfo") return Meminfo(env, a.back());
    env.out.Out("Can't find service: " + (a.size() > 1 ? a[1] : std::string()) + "\n");
    return 0;
}

// The dialog is drawn while the phone reports a recent crash, so a screenshot shows the failure as
// a user would see it.
int RunScreencap(ShellEnv& env, const Args& a) {
    if (std::find(a.begin(), a.end(), "-p") == a.end()) {
        env.out.Err("simulated screencap writes PNG only (-p)\n");
        return 1;
    }
    env.out.Out(ScreenPng(env.phone, env.phone.RecentlyCrashed()));
    return 0;
}

int RunPm(ShellEnv& env, const Args& a) {
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (sub == "install") return PmInstall(env, a);
    if (sub == "uninstall") return PmUninstall(env, a);
    if (sub == "list" && a.size() > 2 && a[2] == "packages") {
        // The last word filters by substring unless it is an option. An empty filter is found in
        // each name and so lists every package.
        const std::string filter = a.size() > 3 && a.back()[0] != '-' ? a.back() : "";
        std::string text;
        for (const Package& p : env.phone.Packages())
            if (p.name.find(filter) != std::string::npos) text += "package:" + p.name + "\n";
        env.out.Out(text);
        return 0;
    }
    if (sub == "path" && a.size() > 2) {
        // An unknown package gives status 1 and no text.
        if (!env.phone.FindPackage(a[2])) return 1;
        env.out.Out("package:/data/app/" + a[2] + "-1/base.apk\n");
        return 0;
    }
    env.out.Err("Unknown command: " + sub + "\n");
    return 1;
}

// Turns "cmd package ..." into the matching pm command. Only an install whose APK arrives on the
// input stream is handled here, by staging it as a file first.
int RunCmd(ShellEnv& env, const Args& a) {
    // A phone without the newer shell has no cmd either; 127 is the usual shell status for a
    // command not found.
    if (!env.phone.HasShellV2()) {
        env.out.Err("/system/bin/sh: cmd: not found\n");
        return 127;
    }
    if (a.size() < 2 || a[1] != "package") {
        env.out.Err("cmd: Can't find service: " + (a.size() < 2 ? std::string() : a[1]) + "\n");
        return 20;
    }
    // Dropping "cmd" and renaming the next word puts the subcommand at index 1 and its options
    // from index 2, where the pm functions look for them.
    Args pm(a.begin() + 1, a.end());
    pm[0] = "pm";
    if (pm.size() < 2 || pm[1] != "install") return RunPm(env, pm);
    long size = -1;
    bool hasPath = false;
    for (size_t i = 2; i < pm.size(); ++i) {
        if (pm[i] == "-S" && i + 1 < pm.size())
            size = std::strtol(pm[++i].c_str(), nullptr, 10);
        else if (pm[i] == "-i" || pm[i] == "--user" || pm[i] == "-p" || pm[i] == "--install-location")
            ++i;
        else if (!pm[i].empty() && pm[i][0] != '-')
            hasPath = true;
    }
    // A path wins over a size. Without either, PmInstall gets the words unchanged and reports the
    // missing file.
    if (hasPath || size < 0) return RunPm(env, pm);
    // The streamed APK goes to a session file, as the package manager stages it.
    std::string apk;
    // Reads exactly the announced number of bytes; if they can't be had, nothing is staged.
    if (!env.out.In(apk, static_cast<size_t>(size))) {
        env.out.Out("Failure [INSTALL_FAILED_INVALID_APK: Failed to read the streamed APK]\n");
        return 1;
    }
    // The shell's pid in the name keeps installs running in different shells out of each other's
    // directory.
    const std::string session = "/data/app/vmdl" + std::to_string(env.shPid) + ".tmp";
    const auto dir = env.phone.HostPath(session);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "base.apk", std::ios::binary | std::ios::trunc) << apk;
    // Being last, this word is the one PmInstall takes as the path. The directory may go only
    // after it returns, because aapt reads the file during that call.
    pm.push_back(session + "/base.apk");
    const int code = PmInstall(env, pm);
    std::filesystem::remove_all(dir, ec);
    return code;
}

int RunAm(ShellEnv& env, const Args& a) {
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (sub == "start") return AmStart(env, a);
    // Both subcommands stop the package in the same way. Taking the last word lets options such as
    // --user 0 stand before it.
    if ((sub == "force-stop" || sub == "kill") && a.size() > 2) {
        env.phone.ForceStop(a.back());
        return 0;
    }
    env.out.Err("Error: Unknown command: " + sub + "\n");
    return 1;
}

namespace {

// One line of ps output, shared by both layouts. wchan is a bare pointer, so it must refer to text
// that outlives the row; string literals are used here.
struct PsRow {
    std::string user;
    int pid, ppid;
    long vsz, rss;
    const char* wchan;
    char state;
    std::string name;
};

// Toolbox ps (Android 7 and before): every process, unless a word other than
// its options names a pid or the start of a name. "-A" is such a word.
std::string ToolboxPs(const std::vector<PsRow>& rows, const Args& a) {
    std::string nameFilter;
    long pidFilter = -1;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& o = a[i];
        if (o == "-t" || o == "-x" || o == "-P" || o == "-p" || o == "-c" || o == "-Z") continue;
        if (o == "--abi" || o == "-n") continue;
        // A word that begins with a digit is a pid, and any other is the start of a name. The last
        // of each kind counts, and if both are given a row has to pass both.
        if (!o.empty() && std::isdigit(static_cast<unsigned char>(o[0])))
            pidFilter = std::strtol(o.c_str(), nullptr, 10);
        else
            nameFilter = o;
    }
    std::string text = "USER     PID   PPID  VSIZE  RSS   WCHAN    PC         NAME\n";
    char line[512];
    for (const PsRow& r : rows) {
        if (pidFilter >= 0 && r.pid != pidFilter) continue;
        // A prefix match, so com.a also lists com.a.b; a name shorter than the filter never
        // matches.
        if (!nameFilter.empty() && r.name.compare(0, nameFilter.size(), nameFilter) != 0) continue;
        std::snprintf(line, sizeof line, "%-9s %-5d %-5d %-6ld %-5ld %08x %08x %c %s\n", r.user.c_str(),
                      r.pid, r.ppid, r.vsz / 4, r.rss / 4, 0xc01a3b8cu, 0xb6e5a1d4u, r.state, r.name.c_str());
        text += line;
    }
    return text;
}

// Toybox ps (Android 8 on): without -A (or -e) only the caller's own shell.
std::string ToyboxPs(const std::vector<PsRow>& rows, const Args& a, int shPid) {
    bool every = false;
    // The letters may be bundled, so -ef counts as well as -A. A lone dash does not.
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i].size() > 1 && a[i][0] == '-' && a[i].find_first_of("Ae") != std::string::npos) every = true;
    std::string text =
        "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME                       \n";
    char line[512];
    for (const PsRow& r : rows) {
        // Keeps the shell itself and its direct children, which include the ps row and a monkey
        // started from this shell.
        if (!every && r.pid != shPid && r.ppid != shPid) continue;
        // The wait channel is cut to 16 characters so that a long one can't push the later columns
        // aside.
        std::snprintf(line, sizeof line, "%-10s %7d %5d %7ld %6ld %-16.16s %4s %c %s\n", r.user.c_str(),
                      r.pid, r.ppid, r.vsz, r.rss, r.wchan, "0", r.state, r.name.c_str());
        text += line;
    }
    return text;
}

}  // namespace

int RunPs(ShellEnv& env, const Args& a) {
    // Fixed system processes that make the listing look like a real phone. They exist only in this
    // table, not among the phone's processes.
    std::vector<PsRow> rows = {
        {"root", 1, 0, 2171492, 9888, "SyS_epoll_wait", 'S', "init"},
        {"root", 2, 0, 0, 0, "kthreadd", 'S', "[kthreadd]"},
        {"logd", 288, 1, 2153640, 8896, "sigsuspend", 'S', "logd"},
        {"root", kZygotePid, 1, 4294812, 112052, "poll_schedule", 'S', "zygote64"},
        {"shell", kAdbdPid, 1, 2164532, 5152, "SyS_epoll_wait", 'S', "adbd"},
        {"system", kSystemServerPid, kZygotePid, 5498352, 232696, "SyS_epoll_wait", 'S', "system_server"},
        {"u0_a50", 1420, kZygotePid, 4712204, 181432, "SyS_epoll_wait", 'S', "com.android.systemui"},
        {"radio", 1650, kZygotePid, 4461408, 97516, "SyS_epoll_wait", 'S', "com.android.phone"},
        {"u0_a42", 1780, kZygotePid, 4483564, 121068, "SyS_epoll_wait", 'S', "com.android.launcher3"},
    };
    // Sizes of app processes derive from the pid, so a process shows the same figures in each
    // listing: pid 5000 gives 4423068 + 115 and 98304 + 5000. Processes without a package get
    // constant sizes.
    for (const Proc& p : env.phone.Processes()) {
        const bool app = !p.package.empty();
        rows.push_back(PsRow{p.user, p.pid, p.ppid, app ? 4423068L + p.pid % 977 : 2223344L,
                             app ? 98304L + p.pid % 5113 : 61212L, app ? "SyS_epoll_wait" : "futex_wait", 'S',
                             p.name});
    }
    // The shell and the ps command itself come last, with the shell's pid as the parent of ps,
    // which is what the toybox filter relies on.
    rows.push_back(PsRow{"shell", env.shPid, kAdbdPid, 2159016, 2932, "sigsuspend", 'S', "sh"});
    rows.push_back(PsRow{"shell", env.phone.NewPid(), env.shPid, 2177960, 3608, "0", 'R', "ps"});
    env.out.Out(env.phone.HasToyboxPs() ? ToyboxPs(rows, a, env.shPid) : ToolboxPs(rows, a));
    return 0;
}

// Registers itself as a process, starts the app, then alternates waiting and event output until
// the count is reached, the app dies or monkey is killed. The status is 0 at the end or on a stop,
// 1 without a count, 143 when killed and 255 on a crash or without an activity.
int RunMonkey(ShellEnv& env, const Args& a) {
    MonkeyRequest req;
    // Options end at the first word without a dash, which is the count;
    // whatever follows it is never read (a "--throttle" there never applies).
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& o = a[i];
        auto next = [&] { return i + 1 < a.size() ? a[++i] : std::string(); };
        if (o.empty() || o[0] != '-') {
            // A word that is no number reads as 0, which gives a run without events.
            req.count = std::strtol(o.c_str(), nullptr, 10);
            break;
        }
        if (o == "-p")
            req.packages.push_back(next());
        else if (o == "-s")
            req.seed = std::strtol(next().c_str(), nullptr, 10);
        else if (o == "--throttle")
            req.throttle = std::strtol(next().c_str(), nullptr, 10);
        else if (o == "-v")
            ++req.verbose;
        else if (o == "-c" || o.rfind("--pct-", 0) == 0)
            next();
    }
    if (req.count < 0) {
        env.out.Err(
            "** Error: Count not specified\nusage: monkey [-p ALLOWED_PACKAGE [-p ALLOWED_PACKAGE] ...]\n");
        return 1;
    }
    std::string head =
        ":Monkey: seed=" + std::to_string(req.seed) + " count=" + std::to_string(req.count) + "\n";
    for (const auto& p : req.packages) head += ":AllowPackage: " + p + "\n";
    head +=
        ":IncludeCategory: android.intent.category.LAUNCHER\n:IncludeCategory: "
        "android.intent.category.MONKEY\n";
    std::optional<Package> target;
    // The first allowed package that is installed and has an activity is the one started and
    // watched; the others appear only in the header.
    for (const auto& p : req.packages) {
        auto pkg = env.phone.FindPackage(p);
        if (pkg && !pkg->activity.empty()) {
            target = pkg;
            break;
        }
    }
    if (!target) {
        env.out.Out(head + "** No activities found to run, monkey aborted.\n");
        return 255;
    }
    // Being in the process table lets ps show monkey and lets another shell kill it; the loop
    // below notices when the entry is gone.
    Proc self;
    self.ppid = env.shPid;
    self.user = "shell";
    self.name = kMonkeyName;
    const int monkeyPid = env.phone.StartProcess(self);
    // The crash checks below watch this pid, not the package.
    const int appPid = EnsureRunning(env.phone, *target);
    const std::string cmp = ShortComponent(target->name, target->activity);
    head +=
        "// Event percentages:\n//   0: 15.0%\n//   1: 10.0%\n//   2: 2.0%\n//   3: 15.0%\n//   4: -0.0%\n"
        "//   5: -0.0%\n//   6: 25.0%\n//   7: 15.0%\n//   8: 2.0%\n//   9: 2.0%\n//   10: 1.0%\n//   11: "
        "13.0%\n"
        ":Switch: #Intent;action=android.intent.action.MAIN;category=android.intent.category.LAUNCHER;"
        "launchFlags=0x10200000;component=" +
        cmp +
        ";end\n    // Allowing start of Intent { act=android.intent.action.MAIN "
        "cat=[android.intent.category.LAUNCHER] cmp=" +
        cmp + " } in package " + target->name + "\n";
    const std::int64_t started = plat::NowNominalMs();
    unsigned rng = static_cast<unsigned>(req.seed);
    // Out reports whether the text could be delivered; once it can't, the loop ends.
    bool alive = env.out.Out(head);
    long injected = 0;
    std::string batch;
    Phone& phone = env.phone;
    // Every event takes the phone's event time plus the throttle; without a
    // throttle the time is spent in steps of several events.
    const std::int64_t eventMs = std::max(0, phone.Config().monkeyEventMs);
    std::int64_t due = 0;
    for (; alive && injected < req.count; ++injected) {
        due += eventMs + req.throttle;
        // At 10 ms per event and no throttle, 25 events gather before one wait of 250 ms. With a
        // throttle of 100, each event waits 110 ms.
        if (req.throttle > 0 || due >= 250) {
            const std::int64_t waitMs = due;
            due = 0;
            // Wakes early when monkey is gone or the app has crashed. Inside the condition use
            // only the Locked calls; the plain ones serve after the wait.
            phone.WaitFor(env.stop, waitMs, [&] {
                return !phone.HasProcessLocked(monkeyPid) || phone.WasCrashedLocked(appPid);
            });
            if (env.stop.stop_requested() || phone.Gone()) break;
            // Being killed is checked before the crash, so a killed monkey prints no crash report.
            if (!phone.FindProcess(monkeyPid)) return 143;  // killed
            if (phone.WasCrashed(appPid)) {
                // injected does not yet include the event whose wait was cut short, so the report
                // counts only events before it.
                const std::string crash = MonkeyCrashReport(phone, target->name, appPid);
                env.out.Out(crash + MonkeyTail(injected, plat::NowNominalMs() - started) +
                            "** System appears to have crashed at event " + std::to_string(injected) +
                            " of " + std::to_string(req.count) + " using seed " + std::to_string(req.seed) +
                            "\n");
                phone.EndProcess(monkeyPid, false);
                return 255;
            }
        }
        batch += MonkeyEvent(injected, rng);
        // With a throttle each event is sent at once, so a reader sees it in time. Without one,
        // lines gather to about 16000 characters to save writes.
        if (req.throttle > 0 || batch.size() > 16000) {
            alive = env.out.Out(batch);
            batch.clear();
        }
    }
    // Catches a kill after the last wait. 143 is 128 plus 15, the shell's status for a process
    // ended by SIGTERM.
    if (!phone.FindProcess(monkeyPid)) return 143;
    if (alive && !env.stop.stop_requested())
        env.out.Out(batch + MonkeyTail(injected, plat::NowNominalMs() - started) + "// Monkey finished\n");
    // Must run on a stop as well, or ps would go on listing this monkey.
    phone.EndProcess(monkeyPid, false);
    return 0;
}

// Prints the log entries held so far and then, unless asked only to dump, follows new ones. -c and
// -g act at once, and words after them are not read.
int RunLogcat(ShellEnv& env, const Args& a) {
    std::string format = "threadtime";
    bool dump = false;
    long tail = -1;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& o = a[i];
        auto next = [&] { return i + 1 < a.size() ? a[++i] : std::string(); };
        if (o == "-c") {
            env.phone.ClearLog();
            return 0;
        }
        if (o == "-d")
            dump = true;
        else if (o == "-v")
            format = next();
        else if (o.rfind("-v", 0) == 0 && o.size() > 2)
            format = o.substr(2);
        else if (o == "-t") {
            // -t prints the last entries and ends, while -T takes the same count but goes on
            // following.
            tail = std::strtol(next().c_str(), nullptr, 10);
            dump = true;
        } else if (o == "-T")
            tail = std::strtol(next().c_str(), nullptr, 10);
        else if (o == "-b" || o == "-f" || o == "-r" || o == "-n" || o == "--pid")
            next();
        else if (o == "-g") {
            env.out.Out(
                "main: ring buffer is 256 KiB (180 KiB consumed), max entry is 5120 B, max payload is 4068 "
                "B\n");
            return 0;
        }
    }
    auto formatEntry = [&](const LogEntry& e) {
        char buf[128];
        // This layout has neither time nor tag, so it returns before the time is worked out. An
        // unknown format name ends up in the threadtime layout below.
        if (format == "thread") {
            std::snprintf(buf, sizeof buf, "%c(%5d:%5d) ", e.prio, e.pid, e.tid);
            return buf + e.msg + "\n";
        }
        // Splits the milliseconds: 1600000000007 becomes second 1600000000 and ms 7, printed as
        // .007. Only the prefix goes through the fixed buffer; the message is joined as a string
        // and is not cut by it.
        const std::time_t t = static_cast<std::time_t>(e.wallMs / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        char when[32];
        std::strftime(when, sizeof when, "%m-%d %H:%M:%S", &tm);
        const int ms = static_cast<int>(e.wallMs % 1000);
        if (format == "brief") {
            std::snprintf(buf, sizeof buf, "%c/%-8s(%5d): ", e.prio, e.tag.c_str(), e.pid);
        } else if (format == "time") {
            std::snprintf(buf, sizeof buf, "%s.%03d %c/%-8s(%5d): ", when, ms, e.prio, e.tag.c_str(), e.pid);
        } else {
            std::snprintf(buf, sizeof buf, "%s.%03d %5d %5d %c %-8s: ", when, ms, e.pid, e.tid, e.prio,
                          e.tag.c_str());
        }
        return buf + e.msg + "\n";
    };
    // The next sequence number wanted. Starting at 0 asks for everything the phone still holds.
    std::uint64_t seq = 0;
    std::vector<LogEntry> entries = env.phone.LogsSince(seq);
    // Keeps the newest entries: of 10 with a tail of 3, the first 7 go. A tail larger than the log
    // removes nothing, and the size test keeps the iterator in range.
    if (tail >= 0 && entries.size() > static_cast<size_t>(tail))
        entries.erase(entries.begin(), entries.end() - tail);
    Phone& phone = env.phone;
    while (true) {
        std::string text;
        for (const LogEntry& e : entries) {
            text += formatEntry(e);
            // Moving one past the last printed entry keeps the next round from printing it again.
            seq = e.seq + 1;
        }
        // A failed write means nobody reads any more, which ends the command normally.
        if (!text.empty() && !env.out.Out(text)) return 0;
        if (dump) return 0;
        // The minute is only an upper bound, as a new entry ends the wait early. If nothing came,
        // the next round has no text to print and waits again.
        phone.WaitFor(env.stop, 60000, [&] { return phone.HasLogLocked(seq); });
        if (env.stop.stop_requested() || phone.Gone()) return 0;
        entries = phone.LogsSince(seq);
    }
}

}  // namespace phonesim
