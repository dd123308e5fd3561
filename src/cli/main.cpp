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

#include "bridge/user_program.h"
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
    if (UseUserProgramFolder().empty()) {
        std::fprintf(stderr,
                     "velmora-cli: no program folder: the installed one is read-only and "
                     "$HOME/.local/share/velmora could not be prepared\n");
        return kExitFailed;
    }
    // The debug log reaches the terminal only when asked for; standard output carries results.
    SetDebugLogEcho(DebugLogEchoWanted() ? stderr : nullptr);
    ResultOutput result;
    return Run(argc, argv, result.Stream());
}

namespace {

int Run(int argc, char** argv, std::ostream& out) {
    CLI::App app{"Velmora without its window: phones, APKs and API runs.", "velmora-cli"};
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 done; 1 failed (named on standard error); 2 devices, adapt: no phone attached;\n"
        "3 api-run --report, adapt, resend: results not accepted by the service; 4 adapt: only the phones\n"
        "failed, not the app; 64 wrong usage (an unknown option, a missing or out-of-range value);\n"
        "130 adapt stopped by Ctrl-C.");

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
    apiRun->add_flag("--pre-connect", run.preConnect,
                     "Each thread opens its first step's connection and takes the request as far as its\n"
                     "first byte while the threads are prepared, so the start only sends; the first calls'\n"
                     "times then leave the connect out (reported). Released threads run at nice 10");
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

    AdaptOptions adapt;
    CLI::App* adaptCmd = app.add_subcommand(
        "adapt", "Adaptation stress test of APKs on the attached phones, with a compatibility matrix.");
    adaptCmd->footer(
        "After the program's start-up (re-send of kept results, discovery, the companion app on every\n"
        "phone), every APK runs its rounds of install, start, companion run, monkey and uninstall on\n"
        "every phone, as the adaptation page runs them; results go to the service or are kept for the\n"
        "next start. Progress on standard error; the matrix (phone x package: passed/rounds per stage,\n"
        "verdict, failed rounds and the line of the answer that says why; the phones' problems apart) on\n"
        "standard output. Ctrl-C stops the run (Stop) and prints the matrix so far. Exit codes: 0 every\n"
        "stage of every round passed; 1 a stage failed (or the run could not start); 2 no phone; 3 results\n"
        "not accepted by the service (kept for re-send); 4 only the phones failed (lost, offline, adb),\n"
        "not the app; 130 Ctrl-C.");
    adaptCmd->add_option("APK", adapt.inputs, "APK files, or folders whose .apk files are all taken");
    adaptCmd
        ->add_option("--rounds", adapt.rounds,
                     "Rounds per package, 1 to 10 (default: testTimes of the settings)")
        ->check(CLI::Range(1, 10));
    adaptCmd->add_option("--serial", adapt.serials,
                         "Only this phone (repeatable; default: every attached phone)");
    adaptCmd->add_flag("--json", adapt.json, "Print the matrix as JSON");
    adaptCmd->add_option("--junit", adapt.junit, "Also write the matrix as JUnit XML to FILE");
    adaptCmd->add_flag("--no-evidence", adapt.noEvidence,
                       "Keep no screenshot, log excerpt, cold start or memory of the rounds");
    adaptCmd->add_option("--html", adapt.html,
                         "Also write the matrix as one self-contained HTML page to FILE");
    adaptCmd->add_option("--user", adapt.user,
                         "Log in as this user; the password comes from $VELMORA_PASSWORD or is asked on the\n"
                         "terminal (default: the login remembered in the settings)");
    adaptCmd->add_option("--service", adapt.service,
                         "host[:port] of the service (default: serviceHost of the settings)");
    CLI::Option* network = adaptCmd->add_flag("--network", adapt.network,
                                              "Run the network tasks the service assigns instead of APKs");
    adaptCmd->add_flag("--watch", adapt.watch, "With --network: stay and run what comes every 30 minutes")
        ->needs(network);

    ResendOptions resend;
    CLI::App* resendCmd = app.add_subcommand(
        "resend", "Send the results and zips earlier runs kept, as the program does at its start.");
    resendCmd->footer(
        "Prints each kept file as delivered or still kept. Exit codes: 0 nothing left kept; 3 some files\n"
        "were not accepted and stay kept; 1 the login failed.");
    resendCmd->add_option(
        "--user", resend.user,
        "Log in as this user; the password comes from $VELMORA_PASSWORD or is asked on the\n"
        "terminal (default: the login remembered in the settings)");
    resendCmd->add_option("--service", resend.service,
                          "host[:port] of the service (default: serviceHost of the settings)");
    resendCmd->add_flag("--json", resend.json, "Print the outcome as JSON");

    LoginOptions login;
    CLI::App* loginCmd = app.add_subcommand(
        "login", "Log in to the service and keep the login in the settings, as the login window does.");
    loginCmd->footer(
        "The password comes from $VELMORA_PASSWORD or is asked on the terminal, never from the command\n"
        "line. With --remember the window and the other commands log in with it from then on; without,\n"
        "a remembered password is cleared. Exit codes: 0 logged in; 1 refused or no answer.");
    loginCmd->add_option("--user", login.user, "The service account")->required();
    loginCmd->add_option("--service", login.service,
                         "host[:port] of the service (default: serviceHost of the settings)");
    loginCmd->add_flag("--remember", login.remember, "Remember the password (protected) for later logins");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The parser's own codes (105 for a value out of range, ...) are not ours: help
        // and version are 0, every other parse error is wrong usage.
        return app.exit(e, out, std::cerr) == 0 ? kExitOk : kExitUsage;
    }

    if (devices->parsed()) return RunDevices(devicesJson, out, std::cerr);
    if (apkInfo->parsed()) return RunApkInfo(apkFiles, apkJson, out, std::cerr);
    if (adaptCmd->parsed()) return RunAdapt(adapt, out, std::cerr);
    if (resendCmd->parsed()) return RunResend(resend, out, std::cerr);
    if (loginCmd->parsed()) return RunLogin(login, out, std::cerr);
    return RunApiRun(run, out, std::cerr);
}

}  // namespace
