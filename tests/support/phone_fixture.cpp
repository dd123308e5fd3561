/*
 * Runs simulated phones and a private adb server for a test, and runs tools with their output
 * captured. PhoneFarm picks a port, redirects the environment, writes the phone configuration,
 * starts phonesim and waits for the serials it writes. Its adb methods go through RunTool, which
 * passes on the current environment, so they reach the farm's server only while that redirection
 * stands. For this reason the destructor stops the server first, then phonesim, and restores the
 * variables last.
 */
#include "support/phone_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "support/files.h"

extern char** environ;

namespace testsupport {
namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps these ends out of children; the copies dup2 makes on 1 and 2 lose
        // the flag and stay open.
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() { CloseBoth(); }
    void Close(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    void CloseBoth() {
        Close(0);
        Close(1);
    }
};

// The pointers borrow from the strings, so the source vector must outlive the result unchanged.
// The spawn calls need the closing null, for arguments and environment alike.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, int timeoutMs) {
    ToolResult r;
    Pipe out, err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    // Nothing else: an adb server started here outlives the call, and must not
    // hold the test's files (the device lock among them) should the test die.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = ArgvOf(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds the write ends, read would never report end of file.
    out.Close(1);
    err.Close(1);
    if (rc != 0) return r;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    // Both pipes are drained together, since a tool blocked on one full pipe would never finish
    // the other. End of file needs every holder of a write end to close it, so a descendant that
    // keeps one holds this loop until the deadline.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            Pipe& p = i == 0 ? out : err;
            // Zero is end of file, and a hang-up without data arrives here too. Closing sets the
            // descriptor to -1, which the outer loop tests and poll skips.
            if (n <= 0) {
                p.Close(0);
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    // A tool may close its output before it exits, so the wait goes on under the same deadline and
    // ends with a kill and a blocking reap.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // A tool killed here or ended by a signal keeps the default exit code; its output so far is
    // still returned.
    if (!killed && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back.
// The socket is closed before the return so the caller can bind that port itself.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

namespace {

std::filesystem::path BinDir() {
    const char* bin = std::getenv("VELMORA_BIN_DIR");
    if (bin != nullptr && *bin != '\0') return bin;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace

// Port 0, an empty model or imei and an absent deviceInfo are left out of the entry. deviceInfo is
// tested for presence, not content, so one that is present but empty is written as an empty
// string.
std::string PhoneConfigJson(const std::vector<PhoneSpec>& phones) {
    std::string j = "{\"phones\": [\n";
    for (size_t i = 0; i < phones.size(); ++i) {
        const PhoneSpec& p = phones[i];
        j += "  {\"brand\": " + JsonString(p.brand) + ", \"release\": " + JsonString(p.release);
        if (p.port != 0) j += ", \"port\": " + std::to_string(p.port);
        if (!p.model.empty()) j += ", \"model\": " + JsonString(p.model);
        if (!p.imei.empty()) j += ", \"imei\": " + JsonString(p.imei);
        j += std::string(", \"companionInstalled\": ") + (p.companionInstalled ? "true" : "false");
        j += ", \"installMs\": " + std::to_string(p.installMs);
        j += ", \"monkeyEventMs\": " + std::to_string(p.monkeyEventMs);
        if (p.deviceInfo) j += ", \"deviceInfo\": " + JsonString(*p.deviceInfo);
        j += ", \"props\": {";
        for (auto it = p.props.begin(); it != p.props.end(); ++it)
            j += (it == p.props.begin() ? "" : ", ") + JsonString(it->first) + ": " + JsonString(it->second);
        j += "}, \"faults\": {";
        j += std::string("\"offline\": ") + (p.offline ? "true" : "false");
        j += std::string(", \"unauthorized\": ") + (p.unauthorized ? "true" : "false");
        j += ", \"installFailure\": " + JsonString(p.installFailure);
        j += ", \"crashAfterSec\": " + std::to_string(p.crashAfterSec);
        j += std::string(", \"missingActivity\": ") + (p.missingActivity ? "true" : "false");
        j += ", \"unreadableProps\": [";
        for (size_t k = 0; k < p.unreadableProps.size(); ++k)
            j += (k ? ", " : "") + JsonString(p.unreadableProps[k]);
        j += "], \"delayMs\": " + std::to_string(p.delayMs);
        j += std::string(", \"emptyAnswers\": ") + (p.emptyAnswers ? "true" : "false");
        j += ", \"disappearAfterSec\": " + std::to_string(p.disappearAfterSec);
        j += "}}";
        // JSON allows no trailing comma: with two phones, i = 0 adds one as 1 < 2, and i = 1 does
        // not.
        j += i + 1 < phones.size() ? ",\n" : "\n";
    }
    return j + "]}\n";
}

std::map<std::string, std::string> ParseAdbDevices(const std::string& out) {
    std::map<std::string, std::string> devices;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        // A tab separates serial and state; the heading and blank lines have none and are skipped.
        if (tab == std::string::npos) continue;
        devices[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return devices;
}

PhoneFarm::PhoneFarm(std::vector<PhoneSpec> phones) : dir_(std::make_unique<TempDir>("phonefarm")) {
    // The port comes first, since SetEnv exports it and phonesim gets it as an argument. The
    // farm's folder already exists, so it lies under the outer TMPDIR, not the one SetEnv sets.
    adbPort_ = FreePort();
    SetEnv();
    const auto config = Dir() / "phones.json";
    std::ofstream(config) << PhoneConfigJson(phones);
    const auto ports = Dir() / "serials.txt";
    const std::string exe = (BinDir() / "phonesim").string();
    const std::string log = (Dir() / "phonesim.log").string();
    std::vector<std::string> argv = {exe,
                                     "--config",
                                     config.string(),
                                     "--ports-file",
                                     ports.string(),
                                     "--data-dir",
                                     (Dir() / "phones").string(),
                                     "--server-port",
                                     std::to_string(adbPort_)};
    // The inherited time scale is dropped, so only the current one added below reaches phonesim.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("VELMORA_TIME_SCALE=", 0) != 0) env.emplace_back(*e);
    char scale[64];
    std::snprintf(scale, sizeof scale, "VELMORA_TIME_SCALE=%.9g", plat::TimeScale());
    env.emplace_back(scale);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test that dies leaves phonesim behind; it must not keep the test's
    // files open (the device lock of a flock run among them).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = ArgvOf(argv);
    std::vector<char*> envp = ArgvOf(env);
    const int rc = posix_spawn(&simPid_, exe.c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The destructor does not run when the constructor throws, so the variables are put back here
    // and in the early-exit case below.
    if (rc != 0) {
        RestoreEnv();
        throw std::system_error(rc, std::generic_category(), "cannot start " + exe);
    }
    // phonesim writes the serials once every phone listens.
    for (int i = 0; i < 1000 && !std::filesystem::exists(ports); ++i) {
        int status = 0;
        // Catches an early end without waiting out the 1000 rounds of 10 ms, about 10 s, and puts
        // the log in the message.
        if (waitpid(simPid_, &status, WNOHANG) == simPid_) {
            simPid_ = -1;
            RestoreEnv();
            throw std::runtime_error("phonesim ended at start: " + ReadFile(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream in(ReadFile(ports));
    std::string serial;
    while (std::getline(in, serial))
        if (!serial.empty()) serials_.push_back(serial);
}

PhoneFarm::~PhoneFarm() {
    // Must run before RestoreEnv: adb finds the farm's server through ANDROID_ADB_SERVER_PORT, and
    // with the old value it could stop a server outside the farm.
    KillAdbServer();
    if (simPid_ > 0) {
        kill(simPid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Gives phonesim 300 rounds of 10 ms, about 3 s, to end after SIGTERM before SIGKILL.
        for (int i = 0; i < 300 && !reaped; ++i) {
            reaped = waitpid(simPid_, &status, WNOHANG) == simPid_;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            kill(simPid_, SIGKILL);
            waitpid(simPid_, &status, 0);
        }
    }
    RestoreEnv();
}

void PhoneFarm::SetEnv() {
    const std::filesystem::path home = Dir() / "home", tmp = Dir() / "tmp";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(tmp);
    // adb keeps its keys under HOME and its server log under TMPDIR, so private folders keep a run
    // apart from the user's own; the port selects the farm's server.
    const std::map<std::string, std::string> values = {{"HOME", home.string()},
                                                       {"TMPDIR", tmp.string()},
                                                       {"ANDROID_ADB_SERVER_PORT", std::to_string(adbPort_)}};
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        // Copied to a string before setenv, which may invalidate the pointer. nullopt records that
        // the variable was unset, so RestoreEnv removes it.
        savedEnv_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        setenv(name.c_str(), value.c_str(), 1);
    }
}

void PhoneFarm::RestoreEnv() {
    for (const auto& [name, value] : savedEnv_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    savedEnv_.clear();
}

ToolResult PhoneFarm::Adb(const std::vector<std::string>& args, int timeoutMs) const {
    std::vector<std::string> argv = {"adb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, timeoutMs);
}

bool PhoneFarm::StartAdbServer() const {
    return Adb({"start-server"}).exitCode == 0;
}

void PhoneFarm::KillAdbServer() const {
    Adb({"kill-server"}, 10000);
}

std::map<std::string, std::string> PhoneFarm::Devices() const {
    return ParseAdbDevices(Adb({"devices"}).out);
}

// Counts only phones in state device, so offline or unauthorized ones do not help. The deadline is
// checked after a listing, so even a timeout of 0 looks once, and a slow adb call can overrun it.
bool PhoneFarm::WaitForDevices(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        size_t ready = 0;
        for (const auto& [serial, state] : Devices()) ready += state == "device" ? 1 : 0;
        if (ready >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// An empty state waits for the serial to leave the list.
bool PhoneFarm::WaitForState(const std::string& serial, const std::string& state, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto devices = Devices();
        const auto it = devices.find(serial);
        if ((it == devices.end() && state.empty()) || (it != devices.end() && it->second == state))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::filesystem::path PhoneFarm::PhoneFile(size_t phone, const std::string& phonePath) const {
    // A leading slash would make the path absolute, and joining it would discard the farm's
    // folder.
    std::string rel = phonePath;
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    // So /sdcard/a.txt on phone 0 becomes phones/phone0/mnt/sdcard/a.txt under the farm's folder.
    if (rel.rfind("sdcard/", 0) == 0) rel = "mnt/" + rel;
    return Dir() / "phones" / ("phone" + std::to_string(phone)) / rel;
}

bool PhoneFarm::Unplug(size_t phone) const {
    // Opening the stream creates the empty marker file beside the phone's folder; good() reports
    // whether that worked.
    std::ofstream mark(Dir() / "phones" / ("phone" + std::to_string(phone) + ".unplug"));
    return mark.good();
}

std::string PhoneFarm::SimLog() const {
    return ReadFile(Dir() / "phonesim.log");
}

}  // namespace testsupport
