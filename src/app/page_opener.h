#pragma once
// The service's pages that the windows open (help, data report, sign-up,
// password): in the desktop's browser, or where there is none, in a window of
// the program's own web view, so a click is never left without an answer.
#include <QString>
#include <functional>

#include "ui/page_window.h"

namespace apppage {

// Opens url; the program's own window when the page is shown there (on
// owner's window), else null.
CPageWindow* OpenPage(QWidget* owner, const QString& url, const QString& title);

// Tests: stands in for the desktop's browser (none: the desktop's own).
void SetBrowserOpener(ui::BrowserOpener opener);

}  // namespace apppage
