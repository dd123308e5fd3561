// velmora-cli: the workstation's engines without its window. Standard output
// carries only each command's result; the debug log still goes to debug.log in
// the program folder and its console echo to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "foundation/debug_log.h"

namespace {

// Standard output is kept for the result alone: the process's own standard
// output is pointed at standard error, so that console prints of the modules
// below never mix into a table or a JSON text; the result goes to the saved one.
class ResultOutput {
  public:
    ResultOutput() {
        std::fflush(stdout);
        // Not inherited: a tool started meanwhile (the adb server stays) must not hold it open.
        m_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ResultOutput() {
        std::fflush(stdout);
        std::string text = m_text.str();
        const char* at = text.data();
        size_t left = text.size();
        while (m_fd >= 0 && left > 0) {
            ssize_t n = write(m_fd, at, left);
            if (n <= 0) break;
            at += n;
            left -= static_cast<size_t>(n);
        }
        if (m_fd >= 0) close(m_fd);
    }
    ResultOutput(const ResultOutput&) = delete;
    ResultOutput& operator=(const ResultOutput&) = delete;
    std::ostream& Stream() { return m_text; }

  private:
    int m_fd = -1;
    std::ostringstream m_text;
};

int Run(int argc, char** argv, std::ostream& out);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    SetDebugLogEcho(stderr);
    ResultOutput result;
    return Run(argc, argv, result.Stream());
}

namespace {

int Run(int argc, char** argv, std::ostream& out) {
    CLI::App app{"Velmora without its window: phones, APKs and API runs.", "velmora-cli"};
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 done; 1 failed (named on standard error); 2 devices: no phone attached;\n"
        "3 api-run --report: the run ended but its report or upload was not accepted; others: wrong usage.");

    bool devicesJson = false;
    CLI::App* devices = app.add_subcommand(
        "devices",
        "List the attached phones as the program discovers them (adb from the program folder's adbfile).");
    devices->add_flag("--json", devicesJson, "Print a JSON array instead of the table");

    std::vector<std::string> apkFiles;
    bool apkJson = false;
    CLI::App* apkInfo = app.add_subcommand(
        "apk-info", "Inspect APK files with the program's aapt: package, versions, activity.");
    apkInfo->add_option("FILE", apkFiles, "APK files")->required();
    apkInfo->add_flag("--json", apkJson, "Print a JSON array instead of the table");

    ApiRunOptions run;
    CLI::App* apiRun =
        app.add_subcommand("api-run", "Run an API test script as the runner page does, and measure it.");
    apiRun->footer(
        "Every call goes to result/testresult.txt in the program folder, which is packed into\n"
        "result/YYYYMMDDhhmmss.zip at the end; the script is then moved to SCRIPT_old, as after every run.\n"
        "Prints per flow and per step the calls, the counts per status code and the latencies in ms\n"
        "(min, p50, p90, p99, max; a flow's row: the flow's time per thread that ran it), and the start\n"
        "spread of the run (last minus first start of the threads' first calls). One progress line on\n"
        "standard error while it runs.");
    apiRun->add_option("SCRIPT", run.script, "The script (XML)")->required();
    apiRun->add_option("--max-threads", run.maxThreads, "Most threads for all flows together")
        ->check(CLI::Range(1, 4000))
        ->capture_default_str();
    apiRun->add_flag("--json", run.json, "Print the result as JSON");
    CLI::Option* report = apiRun->add_flag("--report", run.report,
                                           "Log in, report the first flow's counts and upload the archive");
    apiRun
        ->add_option("--service", run.service,
                     "host[:port] of the service for the login, the report and the upload\n"
                     "(default: serviceHost and apiTestHost of the settings)")
        ->needs(report);
    apiRun
        ->add_option("--user", run.user,
                     "Log in as this user; the password comes from $VELMORA_PASSWORD or is asked on the\n"
                     "terminal (default: the login remembered in the settings)")
        ->needs(report);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, std::cerr);
    }

    if (devices->parsed()) return RunDevices(devicesJson, out, std::cerr);
    if (apkInfo->parsed()) return RunApkInfo(apkFiles, apkJson, out, std::cerr);
    return RunApiRun(run, out, std::cerr);
}

}  // namespace
