// The adaptation page's widget through a whole run, as the window runs it:
// remembered login, start-up (discovery, companion phase, folder scan), every
// listed APK ticked, Start, until the run has ended. A 10 ms probe timer on
// the GUI thread records its worst lateness. Prints
//   took W s, CPU C s, longest GUI stall S ms, rows R
// (CPU: this process's own threads, not the tools it runs).
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/version.h"
#include "gui_stall_watch.h"
#include "platform/clock.h"
#include "service/service_request.h"
#include "ui/test_list_ctrl.h"
#include "ui/velmora_dlg.h"

namespace {
// Names every event delivery of the GUI thread that took 30 ms or more.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        const std::int64_t t0 = plat::NowRealMs();
        const benchgui::DeliveryMark mark;
        const int type = static_cast<int>(event->type());
        // Named before the delivery: a receiver may delete itself in it.
        const char* name = receiver->metaObject()->className();
        const bool result = QApplication::notify(receiver, event);
        const std::int64_t took = plat::NowRealMs() - t0;
        if (took >= 30)
            std::fprintf(stderr, "ui_bench: %lld ms in event %d to %s\n", static_cast<long long>(took), type,
                         name);
        return result;
    }
};

// Runs the GUI thread's event loop as the window does, checking done() every
// 50 ms, until it holds or limitMs have passed.
bool Pump(const std::function<bool()>& done, int limitMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer t;
    t.start();
    bool ok = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        ok = done();
        if (ok || t.elapsed() > limitMs) loop.quit();
    });
    check.start(50);
    loop.exec();
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    benchgui::StartStackWatcher("UI_BENCH_STACKS", "ui_bench");
    const std::int64_t startMs = plat::NowRealMs();
    SetDebugLogEcho(nullptr);
    LocateSettingsFile();
    InitServiceClient();
    const LoginCredentials login = ReadLoginCredentials();
    SetLoginUser(login.userName, login.passWord);
    SetToolVersionText(GetOwnVersion());
    if (m_httpReq.LoginRequest() != 0) {
        std::fprintf(stderr, "ui_bench: login failed\n");
        return 1;
    }

    CVelmoraDlg page(nullptr);
    page.resize(1024, 600);
    page.show();

    // The first paint loads the fonts once; the probe starts after it.
    Pump([] { return false; }, 300);

    QElapsedTimer clock;
    clock.start();
    qint64 worstAt = 0;
    qint64 last = 0;
    qint64 worst = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last != 0 && now - last - 10'000'000 > worst) {
            worst = now - last - 10'000'000;
            worstAt = now;
        }
        last = now;
    });
    probe.start(10);

    CAdaptPageCore& core = page.Core();
    core.OnPrintLoginSucessMsg();
    const int limit = 3'600'000;
    if (!Pump([&] { return core.InitState() == 0 && !core.ScanRunning() && core.AliveSlotThreads() == 0; },
              limit)) {
        std::fprintf(stderr, "ui_bench: start-up did not end\n");
        return 1;
    }
    for (int i = 0; i < page.ApkTree()->topLevelItemCount(); ++i)
        page.ApkTree()->topLevelItem(i)->setCheckState(0, Qt::Checked);
    page.OnStart();
    if (!Pump([&] { return core.TestState() == 0; }, 120'000) ||
        !Pump([&] { return core.TestState() == -1 && core.AliveSlotThreads() == 0; }, limit)) {
        std::fprintf(stderr, "ui_bench: the run did not end\n");
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(stderr, "ui_bench: longest stall %.1f s after the probe started\n",
                 static_cast<double>(worstAt) / 1e9);
    std::printf("took %.1f s, CPU %.2f s, longest GUI stall %lld ms, rows %d\n",
                static_cast<double>(plat::NowRealMs() - startMs) / 1000.0, cpu,
                static_cast<long long>(worst / 1'000'000), page.DeviceList()->GetItemCount());
    return 0;
}
