// velmora: the test workstation's window.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/login_core.h"
#include "app/startup.h"
#include "app/table_control_dlg.h"
#include "bridge/user_program.h"
#include "foundation/debug_log.h"
#include "foundation/version.h"
#include "platform/runtime_dir.h"
#include "ui/html_brower.h"
#include "ui/translations.h"

namespace {
int g_signalPipe[2] = {-1, -1};

constexpr char kHelp[] =
    "Usage: velmora [OPTION]...\n"
    "The test workstation's window: adaptation stress tests of APKs on up to 36\n"
    "Android phones over adb, and API stress tests of HTTP flows, reported to the\n"
    "Tordex test service. velmora-cli does the same without the window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "Other options are Qt's own (-platform NAME, ...).\n"
    "\n"
    "Environment:\n"
    "  VELMORA_DEBUG=1        echo the debug log on standard output\n"
    "  VELMORA_TIME_SCALE=F   run every wait at F of its length (simulated phones)\n"
    "  QUORVEL_DATA_DIRS=A:B  settings locations instead of /var/lib/quorvel/data\n"
    "                         and ~/.local/share/quorvel/data\n"
    "\n"
    "Files:\n"
    "  ~/.local/share/velmora       the user's program folder: working folders,\n"
    "                               results and debug.log\n"
    "  ~/.local/share/quorvel/data  settings (start.conf) and the device-id cache\n"
    "  ~/.config/quorvel            the key of the remembered password\n";

// --help and --version answer before anything is prepared or shown.
bool AnsweredOption(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return true;
        }
        if (arg == "-V" || arg == "--version") {
            std::printf("velmora %s\n", GetOwnVersion().c_str());
            return true;
        }
    }
    return false;
}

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
    if (AnsweredOption(argc, argv)) return 0;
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
    // Qt would warn and fall back to a folder of its own; the variable is the process's.
    plat::EnsureRuntimeDir();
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
