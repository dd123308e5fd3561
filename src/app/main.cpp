// velmora: the test workstation's window.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/login_core.h"
#include "app/startup.h"
#include "app/table_control_dlg.h"
#include "bridge/user_program.h"
#include "foundation/debug_log.h"
#include "ui/html_brower.h"
#include "ui/translations.h"

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// Ctrl-C or a TERM closes the window as its close button does: the pages stop
// their runs, end their tools and save the settings.
void CloseOnSignals(QApplication& app) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

int main(int argc, char* argv[]) {
    if (UseUserProgramFolder().empty()) {
        std::fprintf(stderr,
                     "velmora: no program folder: the installed one is read-only and "
                     "$HOME/.local/share/velmora could not be prepared\n");
        return 1;
    }
    // The engine reads the switch when its first view starts, so it is set before anything of Qt.
    const startup::SandboxSwitch sandbox = startup::WebEngineSandboxSwitch(
        ::geteuid(), std::getenv("QTWEBENGINE_DISABLE_SANDBOX"), std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    if (sandbox.set) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        DebugLog("%s", sandbox.reason.c_str());
        std::fprintf(stderr, "velmora: running as root: Qt WebEngine's sandbox is off\n");
    }
    ui::RegisterAppScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    // No display name: Qt would add it to every window's title ("提示 — 测试Tordex").
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    ui::InstallChineseTranslations();
    CloseOnSignals(app);

    int code = 0;
    {
        CTableControlDlg window;
        if (window.Init()) {
            window.show();
            code = QApplication::exec();
        }
    }
    // A login still waiting for the service is not waited for: its thread
    // would only hold up the end of a program the user closed.
    if (CLoginCore::ThreadsInFlight() > 0) {
        std::fflush(nullptr);
        _exit(code);
    }
    return code;
}
