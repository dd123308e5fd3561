// velmora: the test workstation's window.
#include <unistd.h>

#include <QApplication>
#include <cstdio>

#include "app/login_core.h"
#include "app/table_control_dlg.h"
#include "bridge/user_program.h"
#include "foundation/debug_log.h"
#include "ui/html_brower.h"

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
