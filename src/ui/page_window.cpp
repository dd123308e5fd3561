#include "ui/page_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWebEngineView>
#include <algorithm>

#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "ui/placement.h"

CPageWindow::CPageWindow(QWidget* owner, const QString& title, const QString& url)
    : QWidget(owner != nullptr ? owner->window() : nullptr, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    resize(1000, 660);

    auto* label = new QLabel(QStringLiteral("地址："), this);
    label->setGeometry(10, 0, 44, kBarHeight);
    m_address = new QLineEdit(url, this);
    m_address->setReadOnly(true);
    m_copy = new QPushButton(QStringLiteral("复制地址"), this);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_address->text());
        m_address->selectAll();
    });

    m_web = CreateHtmlBrower(nullptr, this, 0, kBarHeight, 0, 0);
    if (QWebEngineView* view = m_web->View()) {
        connect(view, &QWebEngineView::urlChanged, this, [this](const QUrl& now) {
            if (!now.isEmpty()) m_address->setText(now.toString());
        });
    }
    m_web->Navigate(WideToAnsi(url.toStdU16String()).c_str());
}

CPageWindow::~CPageWindow() {
    // The view before the widgets it lives in.
    m_web.reset();
}

void CPageWindow::resizeEvent(QResizeEvent*) {
    const int copyWidth = 90;
    m_address->setGeometry(54, 6, std::max(0, width() - 54 - copyWidth - 20), kBarHeight - 12);
    m_copy->setGeometry(width() - copyWidth - 10, 5, copyWidth, kBarHeight - 10);
    if (m_web) m_web->Show(1);
}

void CPageWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_placed) return;
    m_placed = true;
    // Over the window it was opened from, no larger than the screen.
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        const QSize frame = frameGeometry().size() - size();
        resize(std::min(width(), area.width() - frame.width()),
               std::min(height(), area.height() - frame.height()));
    }
    ui::CentreOnOwner(this);
}

namespace ui {

CPageWindow* OpenPage(QWidget* owner, const QString& url, const QString& title,
                      const BrowserOpener& openInBrowser) {
    const QByteArray text = url.toUtf8();
    if (openInBrowser && openInBrowser(QUrl(url))) {
        DebugLog("打开网页(浏览器): %s", text.constData());
        return nullptr;
    }
    DebugLog("没有可用的浏览器，在程序的窗口中打开: %s", text.constData());
    auto* window = new CPageWindow(owner, title, url);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace ui
