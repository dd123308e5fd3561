// api-run: one script run by the runner logic exactly as the runner page runs
// it (load, show, prepare, start, the last thread's end, result file, archive,
// report and upload), measured on the way.
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "apitest/runner/api_runner.h"
#include "apitest/runner/reporting_script.h"
#include "apitest/script_loader.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_listener.h"
#include "cli/run_stats.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "service/service_outcome.h"
#include "service/service_request.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// One line on standard error, rewritten in place on a terminal; elsewhere a
// line every few seconds, so that logs stay short.
class ProgressLine {
  public:
    ProgressLine() : m_tty(isatty(STDERR_FILENO) == 1), m_started(Clock::now()) {}
    void Show(int64_t ended, int64_t started, int64_t calls, bool last = false) {
        auto now = Clock::now();
        auto period = std::chrono::milliseconds(m_tty ? 200 : 5000);
        if (!last && now - m_shown < period) return;
        m_shown = now;
        double seconds = static_cast<double>(MsBetween(m_started, now)) / 1000.0;
        std::fprintf(stderr, "%sthreads ended %lld / started %lld, calls %lld, elapsed %.1f s%s",
                     m_tty ? "\r" : "", static_cast<long long>(ended), static_cast<long long>(started),
                     static_cast<long long>(calls), seconds, m_tty && !last ? "   " : "\n");
        std::fflush(stderr);
    }

  private:
    bool m_tty;
    Clock::time_point m_started;
    Clock::time_point m_shown{};
};

// Why a script did not load, with the parser's line.
std::string WhyNotLoaded(const std::string& path) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return "does not parse: line " + std::to_string(doc.ErrorLineNum()) + ": " + doc.ErrorStr();
    if (doc.RootElement() == nullptr) return "holds no element";
    return "could not be loaded";
}

// What went wrong with a login, as the service client saw it.
std::string LoginFailure(const std::string& user, const std::string& serviceHost,
                         const ServiceOutcome& outcome) {
    switch (outcome.failure) {
        case ServiceFailure::Unusable:
        case ServiceFailure::Unreachable:
            return "service " + serviceHost + " unreachable";
        case ServiceFailure::NoAnswer:
        case ServiceFailure::Closed:
        case ServiceFailure::NotHttp:
            return "service " + serviceHost + ": " + ServiceFailureText(outcome.failure);
        case ServiceFailure::Refused:
            return "login of " + user + " " + ServiceFailureText(outcome.failure) + ": " +
                   (outcome.message.empty() ? "(no message)" : TerminalSafe(AnsiToUtf8(outcome.message)));
        case ServiceFailure::None:
            break;
    }
    return "login of " + user + " answered without a token by " + serviceHost;
}

// Message boxes of the run show the service's answers: never raw on the terminal.
class CTerminalRunnerHost : public CCliRunnerHost {
  public:
    void ShowMessage(const std::string& text, const std::string& caption) override {
        CCliRunnerHost::ShowMessage(TerminalSafe(text), TerminalSafe(caption));
    }
};

// Login as the login window does it; the token, or none with the reason on err.
std::optional<std::string> Login(const ApiRunOptions& options, const std::string& serviceHost,
                                 std::ostream& err) {
    LoginCredentials remembered = ReadLoginCredentials();
    std::string user = options.user.empty() ? remembered.userName : options.user;
    if (user.empty()) {
        err << "velmora-cli: no user for the report: give --user or remember a login in the settings ("
            << SettingsFilePath() << ")\n";
        return std::nullopt;
    }
    std::string password;
    if (options.user.empty() && remembered.remember == 1) {
        password = remembered.passWord;
    } else {
        auto asked = PasswordFor(user, err);
        if (!asked) return std::nullopt;
        password = *asked;
    }
    SetLoginUser(user, password);
    SetToolVersionText(GetOwnVersion());
    m_httpReq.SetServiceHost(serviceHost);
    if (m_httpReq.LoginRequest() == 0 && !GetLoginData().token.empty()) return GetLoginData().token;
    err << "velmora-cli: " << LoginFailure(TerminalSafe(user), serviceHost, LastServiceOutcome()) << "\n";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PlainHost(std::string host) {
    if (host.rfind("http://", 0) == 0) host.erase(0, 7);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty() || host.find("://") != std::string::npos || host.find('/') != std::string::npos)
        return std::nullopt;
    return host;
}

int RunApiRun(const ApiRunOptions& options, std::ostream& out, std::ostream& err) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(options.script, ec)) {
        err << "velmora-cli: script not found: " << options.script << "\n";
        return kExitFailed;
    }
    LoadProgramSettings();

    std::string token;
    std::string reportHost;
    if (options.report) {
        std::string service = options.service;
        if (!service.empty()) {
            auto plain = PlainHost(service);
            if (!plain) {
                err << "velmora-cli: --service wants host[:port] (plain HTTP): " << service << "\n";
                return kExitFailed;
            }
            service = *plain;
        }
        InitServiceClient();
        std::string loginHost = service.empty() ? ServiceHost() : service;
        reportHost = service.empty() ? ApiTestHost() : service;
        if (loginHost.empty() || reportHost.empty()) {
            err << "velmora-cli: no service host: give --service or set serviceHost and apiTestHost in "
                << SettingsFilePath() << "\n";
            return kExitFailed;
        }
        auto loggedIn = Login(options, loginHost, err);
        if (!loggedIn) return kExitFailed;
        token = *loggedIn;
    }

    auto loadAt = Clock::now();
    CTerminalRunnerHost host;
    CApiRunner runner(host, reportHost);
    runner.SetToken(token);
    CReportingScript* builtin = runner.BuiltinEngine();
    if (builtin != nullptr) {
        builtin->SetReporting(options.report);
        builtin->SetPreConnect(options.preConnect);
    } else {
        err << "velmora-cli: the plug-in engine of the program folder runs the script; its report is its "
               "own\n";
    }
    CRunStats stats;
    CCliRunListener listener(runner, stats);
    runner.Engine().SetRunStateNotify(&listener);
    // The listener goes before the runner: give the engine back its page.
    struct Restore {
        CApiRunner& runner;
        ~Restore() { runner.Engine().SetRunStateNotify(&runner); }
    } restore{runner};

    if (builtin != nullptr) {
        // The maximum is shared among the flows that ask for threads, at least one each:
        // with more such flows than threads, or none, no thread would start. Refused
        // before anything is loaded or counted for the script.
        ScriptCensus census;
        if (CountScript(options.script.c_str(), true, census) == ScriptLoad::kLoaded && census.flows > 0) {
            if (census.flowsAskingThreads == 0) {
                err << "velmora-cli: script " << options.script
                    << ": no flow asks for a thread (threadcount 0 or less)\n";
                return kExitFailed;
            }
            if (census.flowsAskingThreads > static_cast<size_t>(std::max(options.maxThreads, 0))) {
                err << "velmora-cli: script " << options.script << " has " << census.flowsAskingThreads
                    << " flows that ask for threads, more than --max-threads " << options.maxThreads
                    << ": shared among them, none would get a thread\n";
                return kExitFailed;
            }
        }
    }

    if (!runner.Load(options.script, options.maxThreads)) {
        err << "velmora-cli: script " << options.script << " " << WhyNotLoaded(options.script) << "\n";
        return kExitFailed;
    }
    auto flowRows = runner.FlowRows();
    if (flowRows.empty()) {
        err << "velmora-cli: script " << options.script << " has no flow\n";
        return kExitFailed;
    }
    for (size_t i = 0; i < flowRows.size(); ++i) {
        runner.SelectFlow(static_cast<int32_t>(i));
        std::vector<std::string> urls;
        for (const auto& step : runner.StepRows()) urls.push_back(step.url);
        stats.AddFlow(flowRows[i].id, flowRows[i].name, flowRows[i].threads, urls);
    }

    auto prepareAt = Clock::now();
    if (!runner.Prepare()) return kExitFailed;
    int32_t started = runner.Engine().GetThreadCount();
    if (builtin != nullptr) {
        // The threads each flow was given under the maximum.
        std::lock_guard lock(listener.StatsLock());
        const auto& flows = builtin->Flows();
        for (size_t i = 0; i < flows.size() && i < stats.Flows().size(); ++i)
            stats.SetThreads(i, flows[i].threadCount);
        // Flow ids need not be unique: each thread's calls go to its own flow.
        stats.NumberThreadsInFlowOrder();
    }
    // Before the start signal: 4000 threads woken on few cores may keep this one waiting long after it.
    auto startedAt = Clock::now();
    if (started == 0 || !runner.Start()) {
        err << "velmora-cli: no thread was started (--max-threads " << options.maxThreads
            << ", the flows' threadcount)\n";
        return kExitFailed;
    }
    ProgressLine progress;
    while (!runner.WaitForEnd(200)) progress.Show(listener.ThreadsEnded(), started, listener.Calls());
    auto endedAt = Clock::now();
    progress.Show(listener.ThreadsEnded(), started, listener.Calls(), true);

    RunSummary summary;
    summary.script = options.script;
    if (!fs::exists(options.script, ec) && fs::exists(options.script + "_old", ec))
        summary.scriptMovedTo = options.script + "_old";
    summary.maxThreads = runner.Engine().GetMaxThread();
    summary.threadsStarted = started;
    summary.wallMs = MsBetween(startedAt, listener.LastThreadEnd());
    summary.loadMs = MsBetween(loadAt, prepareAt);
    summary.prepareMs = MsBetween(prepareAt, startedAt);
    summary.endMs = std::max<int64_t>(0, MsBetween(listener.LastThreadEnd(), endedAt));
    summary.resultFile = runner.ResultFile();
    summary.reportAsked = options.report;
    if (builtin != nullptr) {
        summary.archive = builtin->LastArchive();
        summary.reported = builtin->LastReportAccepted();
        summary.uploaded = builtin->LastUploadAccepted();
        summary.preConnect = builtin->PreConnect();
        summary.preConnected = builtin->PreConnectedThreads();
    }

    std::lock_guard lock(listener.StatsLock());
    if (options.json) {
        WriteJson(out, RunJson(stats, summary));
    } else {
        out << TerminalSafe(FormatRunTable(stats, summary), true);
    }
    if (builtin != nullptr && summary.archive.empty()) {
        err << "velmora-cli: the result file could not be packed\n";
        return kExitFailed;
    }
    if (options.report && builtin != nullptr && (!summary.reported || !summary.uploaded)) {
        err << "velmora-cli: " << (summary.reported ? "" : "report ") << (summary.uploaded ? "" : "upload ")
            << "not accepted by " << reportHost << " (see debug.log)\n";
        return kExitNotReported;
    }
    return kExitOk;
}
