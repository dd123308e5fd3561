#pragma once
// The commands of velmora-cli. Each writes its result to out, its errors to
// err, and returns the process exit code.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// Exit codes.
enum : int {
    kExitOk = 0,
    kExitFailed = 1,         // what was asked could not be done (named on standard error)
    kExitNoPhone = 2,        // devices: no phone attached
    kExitNotReported = 3,    // api-run --report: the run ended but its report or upload was not accepted
    kExitPhoneProblems = 4,  // adapt: only the phones or adb failed, never the app
    kExitUsage = 64          // wrong usage: an unknown option, a missing or out-of-range value
};

int RunDevices(bool json, std::ostream& out, std::ostream& err);

int RunApkInfo(const std::vector<std::string>& files, bool json, std::ostream& out, std::ostream& err);

struct ApiRunOptions {
    std::string script;
    int32_t maxThreads = 4000;
    bool json = false;
    bool report = false;
    std::string service;      // host[:port] for the login, the report and the upload; empty: the settings
    std::string user;         // empty: the remembered credentials of the settings
    bool preConnect = false;  // threads open their connection while preparing
};
int RunApiRun(const ApiRunOptions& options, std::ostream& out, std::ostream& err);

// The password for --user: $VELMORA_PASSWORD, else asked on the terminal
// without echo; none when neither is available.
std::optional<std::string> PasswordFor(const std::string& user, std::ostream& err);

// "host[:port]" from a host written with or without "http://" and a trailing "/";
// none for another scheme or an empty host.
std::optional<std::string> PlainHost(std::string host);

// Loads the settings file (and the device-id cache) the way the program does at start-up.
void LoadProgramSettings();

struct AdaptOptions {
    std::vector<std::string> inputs;   // APK files and folders
    std::string rounds;                // "" : the "testTimes" setting
    std::vector<std::string> serials;  // empty: every attached phone
    bool json = false;
    std::string junit;        // JUnit XML file, "" none
    bool noEvidence = false;  // no screenshots, excerpts, cold starts or memory
    std::string html;         // HTML page, "" none
    std::string user;
    std::string service;
    bool network = false;
    bool watch = false;
};
int RunAdapt(const AdaptOptions& options, std::ostream& out, std::ostream& err);

struct LoginOptions {
    std::string user;
    std::string service;  // host[:port]; empty: serviceHost of the settings
    bool remember = false;
};
// Logs in and, on success, writes the login to the settings as the login
// window does (the password protected, and only with remember).
int RunLogin(const LoginOptions& options, std::ostream& out, std::ostream& err);

struct ResendOptions {
    std::string user;
    std::string service;
    bool json = false;
};
int RunResend(const ResendOptions& options, std::ostream& out, std::ostream& err);
