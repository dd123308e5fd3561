// adapt: the adaptation stress test without a window. The page's logic runs
// as the window runs it (start-up after login, the companion phase, Start,
// the workers' messages, the watchdogs, Stop), hosted by a loop on the main
// thread with a terminal view; the matrix is built from what the workers post.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>

#include "adaptation/apk_scan.h"
#include "adaptation/page_core.h"
#include "adaptation/ravlin_report.h"
#include "adaptation/startup_cleanup.h"
#include "bridge/adb_command.h"
#include "cli/adapt_host.h"
#include "cli/adapt_login.h"
#include "cli/adapt_report.h"
#include "cli/adapt_view.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitInterrupted = 130;

bool EndsWithApk(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".apk";
}

struct ApkInput {
    std::string path;  // absolute
    std::string name;
};

// The APK files named on the command line: files as given, folders as every
// .apk directly in them. Names must be unique: the page lists files by name.
bool CollectApks(const std::vector<std::string>& inputs, std::vector<ApkInput>& apks, std::ostream& err) {
    std::error_code ec;
    for (const std::string& input : inputs) {
        const fs::path path = fs::absolute(input, ec);
        if (fs::is_directory(path, ec)) {
            const std::vector<std::string> names = apkscan::ListApkFiles(path.string());
            if (names.empty()) {
                err << "velmora-cli: no .apk file in " << TerminalSafe(input) << "\n";
                return false;
            }
            for (const std::string& name : names) apks.push_back({(path / name).string(), name});
        } else if (fs::is_regular_file(path, ec)) {
            const std::string name = path.filename().string();
            if (!EndsWithApk(name)) {
                err << "velmora-cli: not an .apk file: " << TerminalSafe(input) << "\n";
                return false;
            }
            apks.push_back({path.string(), name});
        } else {
            err << "velmora-cli: not found: " << TerminalSafe(input) << "\n";
            return false;
        }
    }
    std::set<std::string> seen;
    for (const ApkInput& apk : apks) {
        if (!seen.insert(apk.name).second) {
            err << "velmora-cli: two APKs named " << TerminalSafe(apk.name)
                << ": the run lists packages by file name; rename one\n";
            return false;
        }
    }
    return true;
}

// The folder the page scans: links to the chosen APKs, removed at the end
// (or, when the run is killed, by the next start's clean-up).
class StagingFolder {
  public:
    bool Make(const std::vector<ApkInput>& apks, std::ostream& err) {
        m_path = startup::MakeStagingFolder();
        if (m_path.empty()) {
            err << "velmora-cli: cannot make a folder in " << startup::TempFolder() << ": "
                << std::strerror(errno) << "\n";
            return false;
        }
        for (const ApkInput& apk : apks) {
            if (symlink(apk.path.c_str(), (m_path + "/" + apk.name).c_str()) != 0) {
                err << "velmora-cli: cannot link " << TerminalSafe(apk.path) << ": " << std::strerror(errno)
                    << "\n";
                return false;
            }
        }
        return true;
    }
    ~StagingFolder() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);  // the links, never their targets
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// While the progress is redrawn in place on a terminal, console prints of the
// modules below would break it: standard output and standard error point at
// /dev/null meanwhile (what they print is in debug.log or nowhere needed), and
// the progress goes to the terminal through a descriptor of its own.
class TerminalProgressOnly {
  public:
    TerminalProgressOnly() {
        if (isatty(STDERR_FILENO) != 1) return;
        const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved < 0 || null < 0) {
            if (saved >= 0) close(saved);
            if (null >= 0) close(null);
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
        m_savedErr = saved;
        m_stream = fdopen(fcntl(saved, F_DUPFD_CLOEXEC, 3), "w");
    }
    ~TerminalProgressOnly() {
        if (m_savedErr < 0) return;
        if (m_stream != nullptr) std::fclose(m_stream);
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedErr, STDERR_FILENO);
        close(m_savedErr);
        if (m_savedOut >= 0) {
            dup2(m_savedOut, STDOUT_FILENO);
            close(m_savedOut);
        }
    }
    TerminalProgressOnly(const TerminalProgressOnly&) = delete;
    TerminalProgressOnly& operator=(const TerminalProgressOnly&) = delete;
    // Where the progress goes.
    std::FILE* Stream() const { return m_stream != nullptr ? m_stream : stderr; }

  private:
    int m_savedErr = -1;
    int m_savedOut = -1;
    std::FILE* m_stream = nullptr;
};

// The page's own workers, with or without the evidence at failures.
SlotWorkerFns Workers(bool evidence) {
    SlotWorkerFns fns = DefaultSlotWorkers();
    fns.test = [inner = fns.test, evidence](WorkerContext ctx, int slot, int mode) {
        ctx.evidence = evidence;
        inner(std::move(ctx), slot, mode);
    };
    return fns;
}

bool WriteFileText(const std::string& path, const std::string& text, std::ostream& err) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (file) return true;
    err << "velmora-cli: cannot write " << TerminalSafe(path) << "\n";
    return false;
}

std::string Field(const char* text, std::size_t size) {
    return AnsiToUtf8(std::string(text, strnlen(text, size)));
}

// The last fetch in words: what the service assigned and why tasks were not run.
std::string FetchText(const NetFetchSummary& fetch, std::size_t queued) {
    if (fetch.assigned == 0) return "no network task for these phones";
    std::string text = "the service assigned " + std::to_string(fetch.assigned) + " network task" +
                       (fetch.assigned == 1 ? "" : "s") + ", " + std::to_string(queued) + " queued";
    for (const DroppedTask& d : fetch.dropped)
        text += "; task " + d.taskId + " (" + AnsiToUtf8(d.title) + ") dropped: " + d.reason;
    return text;
}

Json::Value FetchJson(const NetFetchSummary& fetch, std::size_t queued) {
    Json::Value doc(Json::objectValue);
    doc["assigned"] = static_cast<Json::UInt64>(fetch.assigned);
    doc["queued"] = static_cast<Json::UInt64>(queued);
    doc["dropped"] = Json::Value(Json::arrayValue);
    for (const DroppedTask& d : fetch.dropped) {
        Json::Value one(Json::objectValue);
        one["task_id"] = d.taskId;
        one["title"] = AnsiToUtf8(d.title);
        one["reason"] = d.reason;
        doc["dropped"].append(one);
    }
    return doc;
}

// network: the last fetch's account, added to the JSON as "network".
void PrintMatrix(const adaptreport::MatrixResults& results, bool json, std::ostream& out,
                 const Json::Value* network = nullptr) {
    if (json) {
        Json::Value doc = adaptreport::MatrixJson(results);
        if (network != nullptr && doc.isObject()) doc["network"] = *network;
        WriteJson(out, doc);
    } else {
        out << TerminalSafe(adaptreport::MatrixText(results), true);
    }
}

// The network mode after the start-up: each fetch's queue is run by the
// automatic start (timer 102) on the phones its tasks are meant for. Without
// watch, the first fetch's run is the whole job; with it, every run's matrix
// is printed when it ends and the loop waits for the next fetch until Ctrl-C.
// True when interrupted.
bool RunNetworkTasks(CAdaptPageCore& core, CTerminalLoop& loop, CTerminalLoop::Handlers& handlers,
                     CTerminalView& view, std::vector<COutcomeModel::Package>& packages,
                     const AdaptOptions& options, std::ostream& out, Json::Value& network) {
    // The first fetch starts when the companion phase ends; later ones on timer 101.
    bool fetchSeen = core.NetFetching();
    view.Note("waiting for the service's network tasks");
    for (;;) {
        handlers.done = [&core, &fetchSeen] {
            fetchSeen = fetchSeen || core.NetFetching();
            return fetchSeen && !core.NetFetching();
        };
        if (loop.Run(handlers) == CTerminalLoop::End::Interrupted) return true;
        fetchSeen = false;
        const NetFetchSummary fetch = core.LastNetFetch();
        network = FetchJson(fetch, core.NetTaskCount());
        if (!fetch.dropped.empty() || core.NetTaskCount() == 0)
            view.Note(FetchText(fetch, core.NetTaskCount()));
        if (core.NetTaskCount() == 0) {
            if (!options.watch) return false;
            continue;
        }
        view.Note(std::to_string(core.NetTaskCount()) + " network task" +
                  (core.NetTaskCount() == 1 ? "" : "s") + " fetched: the run starts in a minute");
        bool started = false;
        handlers.done = [&] {
            if (!started && core.TestState() == 0) {
                started = true;
                // The queue its workers read: it stays while they run.
                packages.clear();
                for (const QueuedNetTask& e : core.NetQueue())
                    packages.push_back({WideToUtf8(e.name),
                                        Field(e.apkInfo.packageName, sizeof e.apkInfo.packageName),
                                        Field(e.apkInfo.versionName, sizeof e.apkInfo.versionName),
                                        e.deviceId, std::atoi(e.task.runNumber)});
            }
            return started && core.TestState() == -1 && !core.StartThreadRunning();
        };
        if (loop.Run(handlers) == CTerminalLoop::End::Interrupted) return true;
        // The workers post their end and return: let them, so the tools they ran are gone.
        handlers.done = [&core] { return core.AliveSlotThreads() == 0; };
        loop.Run(handlers, 10000);
        if (!options.watch) return false;
        view.DrawProgress(true);
        PrintMatrix(core.Outcomes().Results(core.Devices(), false), options.json, out, &network);
        out.flush();
        packages.clear();
    }
}

}  // namespace

int RunAdapt(const AdaptOptions& options, std::ostream& out, std::ostream& err) {
    if (options.network && !options.inputs.empty()) {
        err << "velmora-cli: adapt --network runs the tasks the service assigns: give no APK\n";
        return kExitFailed;
    }
    if (!options.network && options.inputs.empty()) {
        err << "velmora-cli: adapt wants APK files or folders\n";
        return kExitFailed;
    }
    ReportStartupCleanup(startup::StartupCleanup(), err);
    std::vector<ApkInput> apks;
    if (!options.network && !CollectApks(options.inputs, apks, err)) return kExitFailed;
    StagingFolder staging;  // empty for network tasks
    if (!staging.Make(apks, err)) return kExitFailed;

    LoadProgramSettings();
    const LoginResult login = CliServiceLogin(options.user, options.service, "the run", err);
    if (login == LoginResult::Failed) return kExitFailed;
    if (options.network && login != LoginResult::LoggedIn) {
        err << "velmora-cli: adapt --network needs the service, which did not answer\n";
        return kExitFailed;
    }
    // The rounds box and the folder box are written to the settings by every
    // Start, as the page does; a run from the command line keeps them in memory.
    KeepSettingsInMemory({"testTimes", "workPath"});

    CTerminalLoop loop;
    loop.CatchInterrupt();
    auto quiet = std::make_unique<TerminalProgressOnly>();
    CTerminalView view(staging.Path(), options.rounds, quiet->Stream());
    adaptreport::MatrixResults results;
    bool interrupted = false;
    Json::Value network(Json::objectValue);  // the last fetch's account (network mode)
    int refused = 0;                         // exit code of a run that did not start
    int slots = 0;
    const std::int64_t startedMs = plat::NowRealMs();
    {
        CAdaptPageCore core(loop, view, loop, Workers(!options.noEvidence));
        if (options.network) {
            // Fetches, the update check and the state reports, as the window has them.
            core.EnableNetworkServices();
        } else if (login == LoginResult::LoggedIn) {
            // The update check and the state reports of the start-up; tasks the
            // service assigns are not this run's business.
            core.EnableNetworkServices(nullptr, false);
        }
        std::vector<COutcomeModel::Package> packages;
        view.packageLabel = [&core, &packages](int slot) -> std::string {
            int row = 0, round = 0;
            if (!core.Outcomes().Current(slot, row, round) || row < 0 ||
                static_cast<std::size_t>(row) >= packages.size())
                return "";
            const auto& p = packages[static_cast<std::size_t>(row)];
            return (p.package.empty() ? p.apk : p.package) + " round " + std::to_string(round + 1);
        };
        if (!options.serials.empty()) {
            core.SetDeviceFilter([serials = options.serials](const DEVICE_STRUCT& d) {
                return std::find(serials.begin(), serials.end(), std::string(d.deviceId)) != serials.end();
            });
        }
        CTerminalLoop::Handlers handlers;
        handlers.runEvents = [&core] { core.RunPendingEvents(); };
        handlers.timer = [&core](int id) { core.OnTimer(id); };
        handlers.idle = [&view] { view.DrawProgress(); };

        // Start-up after login: re-send, device-id cache, discovery, scan, update check, companion phase.
        core.OnPrintLoginSucessMsg();
        bool scanFailed = false;
        handlers.done = [&core, &scanFailed] {
            if (!core.ScanRunning() && core.ScanResult() != 0 && core.ScanResult() != -1 && !scanFailed) {
                // The page's own message for a folder it refuses, without waiting for its timer.
                scanFailed = true;
                core.OnTimer(pagetimer::kApkScan);
            }
            if (scanFailed) return true;
            if (core.InitState() != 0 || core.DeviceCheckRunning() || core.ScanRunning()) return false;
            core.RunPendingEvents();  // what the scan and the check posted last
            return core.InitState() == 0;
        };
        CTerminalLoop::End end = loop.Run(handlers);
        if (end == CTerminalLoop::End::Interrupted) {
            interrupted = true;
        } else if (scanFailed) {
            refused = kExitFailed;
        } else if (core.DeviceCount() == 0 && !view.Messages().empty()) {
            refused = kExitFailed;  // the page said why (too many phones)
        } else {
            for (const std::string& serial : options.serials) {
                const auto& devices = core.Devices();
                if (std::none_of(devices.begin(), devices.end(),
                                 [&serial](const DEVICE_STRUCT& d) { return serial == d.deviceId; })) {
                    view.Note("phone " + TerminalSafe(serial) + " is not attached");
                    refused = kExitNoPhone;
                }
            }
        }
        if (!interrupted && refused == 0 && !scanFailed && core.DeviceCount() == 0) {
            view.Note("no phone attached");
            refused = kExitNoPhone;
        } else if (!interrupted && refused == 0 && !scanFailed) {
            std::vector<std::string> listed = view.TreeNames();
            for (const ApkInput& apk : apks) {
                if (std::find(listed.begin(), listed.end(), apk.name) == listed.end()) {
                    view.Note("the APK folder scan did not list " + TerminalSafe(apk.name));
                    refused = kExitFailed;
                }
            }
        }

        if (!interrupted && refused == 0 && options.network) {
            interrupted = RunNetworkTasks(core, loop, handlers, view, packages, options, out, network);
        } else if (!interrupted && refused == 0) {
            for (int index : view.CheckedApkItems()) {
                const TASK_STRUCT& task = core.ApkFiles().at(static_cast<std::size_t>(index));
                packages.push_back({WideToUtf8(task.name),
                                    Field(task.app.packageName, sizeof task.app.packageName),
                                    Field(task.app.versionName, sizeof task.app.versionName), "", 0});
            }
            const std::size_t messages = view.Messages().size();
            if (!core.OnStartButton()) {
                refused = kExitFailed;
            } else {
                const int rounds = GetTestSettings().testTimes;
                view.Note(std::to_string(packages.size()) + " package" + (packages.size() == 1 ? "" : "s") +
                          " x " + std::to_string(rounds) + " round" + (rounds == 1 ? "" : "s") + " on " +
                          std::to_string(core.DeviceCount()) + " phone" +
                          (core.DeviceCount() == 1 ? "" : "s"));
                bool started = false;
                handlers.done = [&core, &started] {
                    if (core.TestState() == 0) started = true;
                    return core.StartState() == 0 && !core.StartThreadRunning() && core.TestState() == -1;
                };
                end = loop.Run(handlers);
                if (end == CTerminalLoop::End::Interrupted) {
                    interrupted = true;
                } else if (!started && view.Messages().size() > messages) {
                    refused = kExitFailed;  // the page said why
                } else {
                    // The workers post their end and return: let them, so the tools they ran are gone.
                    handlers.done = [&core] { return core.AliveSlotThreads() == 0; };
                    loop.Run(handlers, 10000);
                }
            }
        }
        if (interrupted) {
            view.Note("Ctrl-C: stopping the run");
            core.OnStopButton();
        }
        view.DrawProgress(true);
        view.packageLabel = nullptr;  // it reads the package list of this scope
        results = core.Outcomes().Results(core.Devices(), interrupted);
        slots = core.DeviceCount();
        // Leaving the scope destroys the page: threads stopped and joined, tools ended.
    }
    // A worker deletes its slot's copies when it ends; stopped ones (and the
    // companion phase's) are deleted here, as the command is the program's end.
    AdbCommand adb;
    for (int s = 1; s < slots; ++s) adb.DeleteOneAdbFile(s);
    quiet.reset();
    if (refused != 0) return refused;

    // Wall time and this process's own CPU time (its tools not included), for measurements.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    char took[128];
    std::snprintf(took, sizeof took, "took %.1f s, CPU %.2f s",
                  static_cast<double>(plat::NowRealMs() - startedMs) / 1000.0,
                  cpu(usage.ru_utime) + cpu(usage.ru_stime));
    err << "velmora-cli: " << took
        << (plat::TimeScale() != 1.0 ? " (waits scaled by VELMORA_TIME_SCALE)" : "") << "\n";

    PrintMatrix(results, options.json, out, options.network ? &network : nullptr);
    bool written = true;
    if (!options.junit.empty())
        written = WriteFileText(options.junit, adaptreport::JUnitXml(results), err) && written;
    if (!options.html.empty()) {
        if (WriteFileText(options.html, adaptreport::HtmlReport(results, "Velmora compatibility matrix"),
                          err))
            err << "velmora-cli: HTML report: " << TerminalSafe(options.html) << "\n";
        else
            written = false;
    }

    if (interrupted) return kExitInterrupted;
    // A network node with no task for its phones has nothing to fail.
    bool failed = results.rows.empty() && !options.network;
    bool kept = false;
    for (const auto& row : results.rows) {
        failed = failed || adaptreport::VerdictOf(row) != adaptreport::Verdict::Pass;
        kept = kept || row.delivered == 0;
    }
    if (kept)
        err << "velmora-cli: results not accepted by the service are kept and sent at the next start "
               "(velmora-cli resend)\n";
    // Only the phones failed: a run worth repeating on working ones.
    const bool phonesOnly = adaptreport::OnlyPhoneProblems(results);
    if ((failed && !phonesOnly) || !written) return kExitFailed;
    if (phonesOnly) return kExitPhoneProblems;
    if (kept) return kExitNotReported;
    return kExitOk;
}
