// apkgen: writes one small APK that `aapt dump badging` reads.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "apkgen/apkgen.h"

int main(int argc, char** argv) {
    CLI::App app{"Writes a small APK (binary manifest in a zip)"};
    apkgen::ApkSpec desc;
    std::string out;
    int versionCode = 1;
    std::string versionName = "1.0";
    std::string activity;
    bool noVersionCode = false;
    bool noVersionName = false;
    app.add_option("output", out, "APK file to write")->required();
    app.add_option("-p,--package", desc.packageName, "package name")->required();
    app.add_option("-c,--version-code", versionCode, "versionCode (default 1)");
    app.add_flag("--no-version-code", noVersionCode, "leave versionCode out");
    app.add_option("-n,--version-name", versionName, "versionName (default 1.0; may be empty)");
    app.add_flag("--no-version-name", noVersionName, "leave versionName out");
    app.add_option("-a,--activity", activity, "launchable activity (full class name); none when omitted");
    app.add_option("-l,--label", desc.label, "application label");
    app.add_option("--min-sdk", desc.minSdk, "minSdkVersion (default 21)");
    app.add_option("--target-sdk", desc.targetSdk, "targetSdkVersion (default 29)");
    app.add_option("--padding", desc.paddingBytes, "bytes of an extra stored entry");
    app.add_flag("--debuggable", desc.debuggable, "mark the application debuggable (a debug build)");
    CLI11_PARSE(app, argc, argv);

    desc.versionCode = noVersionCode ? std::nullopt : std::optional<int>(versionCode);
    desc.versionName = noVersionName ? std::nullopt : std::optional<std::string>(versionName);
    if (!activity.empty()) desc.launchableActivity = activity;
    if (!apkgen::WriteApk(out, desc)) {
        std::fprintf(stderr, "apkgen: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
