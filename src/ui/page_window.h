#pragma once
// CPageWindow: a page of the service (help, data report, sign-up) in a window
// of its own with the program's web view, for machines without a browser. The
// address stands above the page, selectable and copyable.
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/html_brower.h"

class QLineEdit;
class QPushButton;

class CPageWindow : public QWidget {
    Q_OBJECT
  public:
    // A window of owner's window (closed with it), deleted when closed.
    CPageWindow(QWidget* owner, const QString& title, const QString& url);
    ~CPageWindow() override;

    KHtmlBrower* Web() const { return m_web.get(); }
    QLineEdit* AddressEdit() const { return m_address; }

    static constexpr int kBarHeight = 36;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    std::unique_ptr<KHtmlBrower> m_web;
    QLineEdit* m_address = nullptr;
    QPushButton* m_copy = nullptr;
    bool m_placed = false;
};

namespace ui {
// Shows a page in the desktop's browser: true when it did.
using BrowserOpener = std::function<bool(const QUrl&)>;
// Opens url with openInBrowser, else in a CPageWindow on owner's window,
// which is returned (null when the browser took it).
CPageWindow* OpenPage(QWidget* owner, const QString& url, const QString& title,
                      const BrowserOpener& openInBrowser);
}  // namespace ui
