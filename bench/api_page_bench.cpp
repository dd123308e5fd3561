// The API runner page's widget through one script as a user runs it: the
// path typed into its box, Load, Prepare, Start (the page's own slots), until
// the run's end has been packed, reported and uploaded. A 10 ms probe timer on
// the GUI thread records its worst lateness in each phase. The calls are
// measured by the same listener as `velmora-cli api-run`, so the JSON printed
// has that command's fields, plus the GUI thread's stalls:
//   api_page_bench SCRIPT [MAX-THREADS]
// The program folder's settings give the services and the login.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "apitest/runner/api_runner.h"
#include "apitest/runner/reporting_script.h"
#include "cli/output.h"
#include "cli/run_listener.h"
#include "cli/run_stats.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/version.h"
#include "gui_stall_watch.h"
#include "platform/clock.h"
#include "service/service_request.h"
#include "ui/api_test_dlg.h"
#include "ui/api_test_layout.h"
#include "ui/message_box.h"

namespace {
using Clock = std::chrono::steady_clock;

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// This thread's processor time.
std::int64_t ThreadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// When Start was pressed (0 before): the stall lines say how long after it they came.
std::atomic<std::int64_t> g_startedMs{0};

std::int64_t SinceStartMs() {
    const std::int64_t at = g_startedMs.load();
    return at == 0 ? -1 : plat::NowRealMs() - at;
}

// Names every event delivery of the GUI thread that took 30 ms or more.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        const std::int64_t t0 = plat::NowRealMs();
        const benchgui::DeliveryMark mark;
        const std::int64_t cpu0 = ThreadCpuUs();
        const int type = static_cast<int>(event->type());
        // Taken first: a single-shot call's receiver is gone after its delivery.
        const char* name = receiver->metaObject()->className();
        const bool result = QApplication::notify(receiver, event);
        const std::int64_t took = plat::NowRealMs() - t0;
        if (took >= 30)
            std::fprintf(stderr,
                         "api_page_bench: %lld ms (CPU %lld ms) in event %d to %s, %lld ms after Start\n",
                         static_cast<long long>(took), static_cast<long long>((ThreadCpuUs() - cpu0) / 1000),
                         type, name, static_cast<long long>(SinceStartMs()));
        return result;
    }
};

// Runs the GUI thread's event loop as the window does until done() holds
// (checked every 5 ms) or limitMs have passed; first, when given, press runs
// from the loop, as a click would.
bool Pump(const std::function<bool()>& done, int limitMs, const std::function<void()>& press = {}) {
    if (press) QTimer::singleShot(0, press);
    if (!press && done()) return true;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer t;
    t.start();
    bool ok = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        ok = done();
        if (ok || t.elapsed() > limitMs) loop.quit();
    });
    check.start(5);
    loop.exec();
    return ok;
}

// The GUI thread's time spent runnable but waiting for a processor, in ns (the
// kernel's schedstat), or -1. The file is opened once: opening a /proc file of a
// process that is making thousands of threads can itself block for 100 ms.
class RunQueueWait {
  public:
    RunQueueWait() : m_fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunQueueWait() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RunQueueWait(const RunQueueWait&) = delete;
    RunQueueWait& operator=(const RunQueueWait&) = delete;
    long long Ns() const {
        char text[96];
        const ssize_t n = m_fd < 0 ? -1 : ::pread(m_fd, text, sizeof text - 1, 0);
        if (n <= 0) return -1;
        text[n] = '\0';
        long long onCpu = 0, waiting = -1;
        if (std::sscanf(text, "%lld %lld", &onCpu, &waiting) != 2) return -1;
        return waiting;
    }

  private:
    int m_fd;
};

// The worst lateness of a 10 ms timer, per phase. A late tick says how much of
// the time the thread waited for a processor; the rest it slept (on a lock, or
// nothing woke it).
class Probe {
  public:
    Probe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_lastWait = m_runQueue.Ns();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const long long wait = m_runQueue.Ns();
            // From the probe's start: a first fire that comes late counts too.
            const qint64 late = now - m_last - 10'000'000;
            if (late > m_worst[m_phase]) {
                m_worst[m_phase] = late;
                m_worstWait[m_phase] = wait - m_lastWait;
            }
            if (late >= 30'000'000)
                std::fprintf(stderr,
                             "api_page_bench: probe %lld ms late in phase %d, %lld ms after Start, "
                             "%lld ms of it waiting for a processor\n",
                             static_cast<long long>(late / 1'000'000), m_phase,
                             static_cast<long long>(SinceStartMs()), (wait - m_lastWait) / 1'000'000);
            m_last = now;
            m_lastWait = wait;
        });
        m_clock.start();
        m_timer.start(10);
    }
    void Phase(int phase) { m_phase = phase; }
    int64_t WorstMs(int phase) const { return std::max<qint64>(0, m_worst[phase]) / 1'000'000; }
    // Of the worst lateness, the time spent waiting for a processor.
    int64_t WorstWaitMs(int phase) const { return std::max<qint64>(0, m_worstWait[phase]) / 1'000'000; }

  private:
    RunQueueWait m_runQueue;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst[4] = {};
    qint64 m_worstWait[4] = {};
    long long m_lastWait = 0;
    int m_phase = 0;
};

enum { kLoadPhase, kPreparePhase, kRunPhase, kEndPhase };

}  // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    benchgui::StartStackWatcher("API_PAGE_BENCH_STACKS", "api_page_bench");
    if (argc < 2) {
        std::fprintf(stderr, "usage: api_page_bench SCRIPT [MAX-THREADS]\n");
        return 2;
    }
    const std::string script = argv[1];
    const std::string maxThreads = argc > 2 ? argv[2] : "4000";
    SetDebugLogEcho(nullptr);
    LocateSettingsFile();
    InitServiceClient();
    const LoginCredentials login = ReadLoginCredentials();
    SetLoginUser(login.userName, login.passWord);
    SetToolVersionText(GetOwnVersion());
    if (m_httpReq.LoginRequest() != 0) {
        std::fprintf(stderr, "api_page_bench: login failed\n");
        return 1;
    }
    std::vector<std::string> shown;
    ui::SetMessageBoxHook([&](const QString& text, const QString& caption) {
        shown.push_back((caption + ": " + text).toStdString());
        std::fprintf(stderr, "api_page_bench: message %s\n", shown.back().c_str());
    });

    CApiTestExDlg page(nullptr);
    page.resize(1024, 570);
    page.show();
    // The first paint loads the fonts once; the probe starts after it.
    Pump([] { return false; }, 300);

    CApiRunner& runner = page.Runner();
    // The workers' nice value to try instead of the page's own.
    if (const char* nice = std::getenv("API_PAGE_BENCH_NICE");
        nice != nullptr && runner.BuiltinEngine() != nullptr)
        runner.BuiltinEngine()->SetWorkerNice(std::atoi(nice));
    CRunStats stats;
    CCliRunListener listener(runner, stats);
    runner.Engine().SetRunStateNotify(&listener);
    auto* flows = qobject_cast<QTreeWidget*>(page.Control(apipage::kFlows));
    auto* prepare = page.Control(apipage::kPrepare);

    Probe probe;
    const auto loadAt = Clock::now();
    page.PathEdit()->setText(QString::fromStdString(script));
    qobject_cast<QLineEdit*>(page.Control(apipage::kMaxThreads))->setText(QString::fromStdString(maxThreads));
    if (!Pump([&] { return flows->topLevelItemCount() > 0; }, 10'000, [&] { page.OnLoad(); })) {
        std::fprintf(stderr, "api_page_bench: the script's flows were not shown\n");
        return 1;
    }
    auto flowRows = runner.FlowRows();
    for (size_t i = 0; i < flowRows.size(); ++i) {
        runner.SelectFlow(static_cast<int32_t>(i));
        std::vector<std::string> urls;
        for (const auto& step : runner.StepRows()) urls.push_back(step.url);
        stats.AddFlow(flowRows[i].id, flowRows[i].name, flowRows[i].threads, urls);
    }

    probe.Phase(kPreparePhase);
    const auto prepareAt = Clock::now();
    // As a user waits for the status line to say how many threads started.
    if (!Pump([&] { return !prepare->isEnabled() && runner.PrepareReady(); }, 600'000,
              [&] { page.OnPrepare(); })) {
        std::fprintf(stderr, "api_page_bench: the threads were not prepared\n");
        return 1;
    }
    const int32_t started = runner.Engine().GetThreadCount();
    if (CReportingScript* builtin = runner.BuiltinEngine()) {
        std::lock_guard lock(listener.StatsLock());
        const auto& engineFlows = builtin->Flows();
        for (size_t i = 0; i < engineFlows.size() && i < stats.Flows().size(); ++i)
            stats.SetThreads(i, engineFlows[i].threadCount);
        stats.NumberThreadsInFlowOrder();
    }

    // A click on Start takes the focus from the path box, whose cursor blinks;
    // the button's repaint comes before the start.
    page.Control(apipage::kStart)->setFocus(Qt::MouseFocusReason);
    Pump([] { return false; }, 50);

    probe.Phase(kRunPhase);
    Clock::time_point startedAt;
    const auto start = [&] {
        startedAt = Clock::now();
        g_startedMs = plat::NowRealMs();
        page.OnStart();
    };
    if (!Pump([&] { return listener.ThreadsEnded() >= started; }, 600'000, start)) {
        std::fprintf(stderr, "api_page_bench: the run did not end\n");
        return 1;
    }
    probe.Phase(kEndPhase);
    if (!Pump([&] { return runner.WaitForEnd(0) && prepare->isEnabled(); }, 600'000)) {
        std::fprintf(stderr, "api_page_bench: the run's end was not handled\n");
        return 1;
    }
    const auto endedAt = Clock::now();
    // What the lists show after the end.
    Pump([] { return false; }, 100);

    RunSummary summary;
    summary.script = script;
    summary.maxThreads = runner.Engine().GetMaxThread();
    summary.threadsStarted = started;
    summary.wallMs = MsBetween(startedAt, listener.LastThreadEnd());
    summary.loadMs = MsBetween(loadAt, prepareAt);
    summary.prepareMs = MsBetween(prepareAt, startedAt);
    summary.endMs = std::max<int64_t>(0, MsBetween(listener.LastThreadEnd(), endedAt));
    summary.resultFile = runner.ResultFile();
    summary.reportAsked = true;
    if (CReportingScript* builtin = runner.BuiltinEngine()) {
        summary.archive = builtin->LastArchive();
        summary.reported = builtin->LastReportAccepted();
        summary.uploaded = builtin->LastUploadAccepted();
    }
    std::lock_guard lock(listener.StatsLock());
    Json::Value doc = RunJson(stats, summary);
    Json::Value stalls;
    stalls["load"] = Json::Int64(probe.WorstMs(kLoadPhase));
    stalls["prepare"] = Json::Int64(probe.WorstMs(kPreparePhase));
    stalls["run"] = Json::Int64(probe.WorstMs(kRunPhase));
    stalls["end"] = Json::Int64(probe.WorstMs(kEndPhase));
    doc["guiStallMs"] = stalls;
    doc["guiStallRunQueueMs"] = Json::Int64(probe.WorstWaitMs(kRunPhase));
    doc["longestRefreshMs"] = Json::Int64(page.Host().LongestRefreshMs());
    doc["refreshes"] = Json::Int64(page.Host().Refreshes());
    doc["flowRowEnded"] = flows->topLevelItemCount() > 0 ? flows->topLevelItem(0)->text(4).toStdString() : "";
    doc["resultRows"] = qobject_cast<QTreeWidget*>(page.Control(apipage::kResults))->topLevelItemCount();
    Json::Value messages(Json::arrayValue);
    for (const auto& m : shown) messages.append(m);
    doc["messages"] = messages;
    WriteJson(std::cout, doc);
    // The engine's workers and the scheduler are gone before the listener.
    runner.Engine().SetRunStateNotify(&runner);
    return 0;
}
