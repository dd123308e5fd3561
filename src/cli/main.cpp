// velmora-cli: the workstation's engines without its window. Standard output
// carries only each command's result; the debug log still goes to debug.log in
// the program folder and its console echo to standard error.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "cli/commands.h"
#include "foundation/debug_log.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    SetDebugLogEcho(stderr);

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
    CLI::App* apiRun = app.add_subcommand(
        "api-run",
        "Run an API test script as the runner page does: every call goes to result/testresult.txt in the "
        "program\n"
        "folder, which is packed into result/YYYYMMDDhhmmss.zip at the end; the script is then moved to\n"
        "SCRIPT_old, as after every run. Prints per flow and per step the calls, the counts per status code "
        "and\n"
        "the latencies (ms; a flow's row: the flow's time per thread), and the start spread of the threads.");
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
        return app.exit(e);
    }

    if (devices->parsed()) return RunDevices(devicesJson, std::cout, std::cerr);
    if (apkInfo->parsed()) return RunApkInfo(apkFiles, apkJson, std::cout, std::cerr);
    return RunApiRun(run, std::cout, std::cerr);
}
