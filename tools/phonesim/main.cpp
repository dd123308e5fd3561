// phonesim: simulated Android phones for Debian's adb. See README.md.
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "apps.h"
#include "config.h"
#include "connector.h"
#include "phone.h"
#include "platform/clock.h"

namespace {

// A path that cannot be opened gives an empty string and no error here, so for a missing config
// file it is ParseConfig that gets to judge the empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Falls back to 5037 when the variable is unset, empty, not a number or out of range: "5038" gives
// 5038, while "abc" (read as 0) and "70000" both give 5037.
int ServerPortFromEnv() {
    const char* v = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (v == nullptr || *v == '\0') return 5037;
    const int port = std::atoi(v);
    return port > 0 && port < 65536 ? port : 5037;
}

// Takes the first executable aapt in PATH order. Empty PATH entries are skipped, since joining one
// with the name would give a relative path into the current folder.
std::string DefaultAapt() {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / "aapt";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "/usr/bin/aapt";
}

// Written whole and renamed, so a reader never sees half a list.
bool WritePortsFile(const std::string& path, const std::vector<std::unique_ptr<phonesim::Phone>>& phones) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    const std::string tmp = path + ".tmp";
    {
        // The end of this block closes the stream and so flushes it before the rename below.
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& p : phones) out << p->Serial() << "\n";
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated Android phones for adb"};
    std::string configPath, portsFile, dataDir, aapt = DefaultAapt();
    int count = 0;
    int serverPort = ServerPortFromEnv();
    app.add_option("-c,--config", configPath, "JSON phone list (see README.md)");
    app.add_option("-n,--count", count, "number of default phones when no config is given");
    app.add_option("--ports-file", portsFile, "write the phones' serials here, one a line, once all listen");
    app.add_option("--data-dir", dataDir, "folder for the phones' files (default: a temporary one)");
    app.add_option("--server-port", serverPort, "adb server port (default: ANDROID_ADB_SERVER_PORT or 5037)");
    app.add_option("--aapt", aapt, "aapt used to read pushed APKs");
    // On --help or a bad option this macro returns from main, before any folder, thread or socket
    // exists.
    CLI11_PARSE(app, argc, argv);

    std::vector<phonesim::PhoneConfig> configs;
    if (!configPath.empty()) {
        std::string error;
        auto parsed = phonesim::ParseConfig(ReadFile(configPath), &error);
        if (!parsed) {
            std::fprintf(stderr, "phonesim: %s: %s\n", configPath.c_str(), error.c_str());
            return 2;
        }
        configs = std::move(*parsed);
    } else {
        // A count of zero or less still gives one phone. With a config file the count is not
        // looked at.
        configs = phonesim::DefaultPhones(count > 0 ? count : 1);
    }
    phonesim::SetAaptPath(aapt);

    bool ownDataDir = false;
    if (dataDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/phonesim-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
        // real folder name is known only afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("phonesim: mkdtemp");
            return 1;
        }
        dataDir = tmpl;
        // Only a folder made here is removed at exit; one named with --data-dir is left alone.
        ownDataDir = true;
    }

    // Signals are taken by sigwait below; threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Has to come before the first thread starts: a thread without the mask could receive SIGTERM
    // and end the process with no cleanup.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket the host has closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<phonesim::Phone>> phones;
    std::vector<phonesim::Phone*> raw;
    for (size_t i = 0; i < configs.size(); ++i) {
        auto phone = std::make_unique<phonesim::Phone>(
            static_cast<int>(i), configs[i], std::filesystem::path(dataDir) / ("phone" + std::to_string(i)));
        if (!phone->Listen()) {
            std::fprintf(stderr, "phonesim: cannot listen on port %d\n", configs[i].port);
            return 1;
        }
        raw.push_back(phone.get());
        phones.push_back(std::move(phone));
    }
    // Accepting begins only after all ports are bound, so a port conflict ends the program before
    // a phone serves anyone.
    for (auto& p : phones) p->Start();

    std::jthread ticker([&](std::stop_token st) {
        // The real length of 100 nominal milliseconds, kept within 5 to 50 ms: 100 ms becomes 50,
        // 10 ms stays 10 and 1 ms becomes 5.
        const auto period = std::clamp<std::chrono::microseconds>(
            plat::Scaled(100), std::chrono::milliseconds(5), std::chrono::milliseconds(50));
        while (!st.stop_requested()) {
            const auto now = plat::NowNominalMs();
            for (auto& p : phones) p->Tick(now);
            std::this_thread::sleep_for(period);
        }
    });
    std::jthread connector([&](std::stop_token st) { phonesim::RunConnector(raw, serverPort, st); });

    if (!portsFile.empty() && !WritePortsFile(portsFile, phones)) {
        std::fprintf(stderr, "phonesim: cannot write %s\n", portsFile.c_str());
    }
    for (auto& p : phones) std::printf("%s\n", p->Serial().c_str());
    // Standard output into a pipe is buffered, so without the flush a script waiting for the
    // serials could wait until exit.
    std::fflush(stdout);
    phonesim::Trace(std::to_string(phones.size()) + " phones ready, adb server port " +
                    std::to_string(serverPort));

    int sig = 0;
    sigwait(&signals, &sig);
    phonesim::Trace("stopping");
    // Both threads use the phones, so both are joined before the phones stop and are destroyed.
    // Leaving it to the jthread destructors would join them only after phones.clear().
    connector.request_stop();
    connector.join();
    ticker.request_stop();
    ticker.join();
    for (auto& p : phones) p->Stop();
    phones.clear();
    // The phones are gone by now, so their connections no longer use the folder. The error code
    // overload keeps a failed removal from throwing.
    if (ownDataDir) {
        std::error_code ec;
        std::filesystem::remove_all(dataDir, ec);
    }
    return 0;
}
