// velmora: the test workstation's window.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/login_core.h"
#include "app/table_control_dlg.h"
#include "bridge/user_program.h"
#include "foundation/debug_log.h"
#include "ui/html_brower.h"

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
    ui::RegisterAppScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("测试Tordex"));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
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
