#include "app/page_opener.h"

#include <QDesktopServices>

#include "app/browser_probe.h"

namespace apppage {
namespace {
ui::BrowserOpener& TestOpener() {
    static ui::BrowserOpener opener;
    return opener;
}

bool OpenInDesktopBrowser(const QUrl& url) {
    // openUrl says yes as soon as xdg-open starts, even when it then finds no browser.
    return browser::BrowserKnown(browser::SystemEnv()) && QDesktopServices::openUrl(url);
}
}  // namespace

void SetBrowserOpener(ui::BrowserOpener opener) {
    TestOpener() = std::move(opener);
}

CPageWindow* OpenPage(QWidget* owner, const QString& url, const QString& title) {
    return ui::OpenPage(owner, url, title,
                        TestOpener() ? TestOpener() : ui::BrowserOpener(OpenInDesktopBrowser));
}

}  // namespace apppage
