/*
 * Builds the frameless main window and joins its parts: start-up checks, two pages, banner and
 * login. Init must run before the window is shown; it creates the controls and schedules the
 * login, whose signals either start the adaptation page or close the window. Banner and page
 * geometry comes from main_layout as plain rectangles and is applied here, at creation and again
 * on each maximise or restore. Closing ends the pages before the window itself goes, so code that
 * uses a page checks that it is still there.
 */
#include "app/table_control_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <chrono>

#include "app/login_dlg.h"
#include "app/page_opener.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "service/service_request.h"
#include "ui/message_box.h"
#include "ui/res_picture.h"

using namespace mainwnd;

namespace {
QRect ToQRect(const Rect& r) {
    // QRect takes a size where Rect holds right and bottom edges, so the four values can't be
    // passed straight through.
    return QRect(r.left, r.top, r.Width(), r.Height());
}

// The unchecked button keeps a transparent 3px bottom border, so the text doesn't jump when
// checking the button colours it.
const char* kPageButtonStyle =
    "QPushButton { border: none; border-bottom: 3px solid transparent; color: rgb(70,74,90);"
    " background: transparent; padding: 0 6px; }"
    "QPushButton:hover { color: rgb(38,58,150); }"
    "QPushButton:checked { color: rgb(38,58,150); border-bottom-color: rgb(58,86,196); font-weight: bold; }";
}  // namespace

// Only stores the factories, steps and login dependencies; pages and controls are made in Init,
// after the start-up checks have passed.
CTableControlDlg::CTableControlDlg(MainPageFactories pages, startup::Steps steps, CLoginCore::Deps login)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      m_factories(std::move(pages)),
      m_steps(std::move(steps)),
      m_loginDeps(std::move(login)) {
    setWindowTitle(QStringLiteral("Velmora"));
    // main keeps the window on its stack, so closing must not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Moves without a button must arrive too: they end a drag whose release went elsewhere.
    setMouseTracking(true);
}

CTableControlDlg::~CTableControlDlg() {
    // Runs while the window is still whole; left to the base class, the page widgets would be
    // deleted as children before anyone had ended the pages in order.
    DestroyPages();
}

bool CTableControlDlg::Init() {
    // Comes before the pages are created, since RunChecks also locates the settings and sets up
    // the service client. On any outcome but Run the user sees the message, and false makes main
    // skip show and the event loop.
    const startup::Result checks = startup::RunChecks(m_steps);
    if (checks.outcome != startup::Outcome::Run) {
        ui::ShowMessageBox(nullptr, checks.message, startup::kCaption);
        return false;
    }
    setWindowIcon(QIcon(ui::LoadResPicture(QStringLiteral("velmora.png"))));
    CreatePages();
    CreateBanner();
    startup::LogInterpreterStep(m_steps);
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(plat::Scaled(500)).count());
    // The timer needs the event loop, which main starts after Init has returned and the window is
    // shown, so the login opens over a visible window.
    QTimer::singleShot(ms, this, &CTableControlDlg::OpenLogin);
    return true;
}

void CTableControlDlg::CreatePages() {
    resize(kNormalWidth, kNormalHeight);
    m_normalGeometry = QRect(pos(), QSize(kNormalWidth, kNormalHeight));
    for (const Placed& p : PageButtonLayout()) {
        auto* b = new QPushButton(
            p.id == kAdaptPageButton ? QStringLiteral("适配压力测试") : QStringLiteral("API压力测试"), this);
        // The two buttons are not an exclusive group: a click on the checked one would uncheck it,
        // so ShowAdaptPage and ShowApiPage set both states themselves.
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QString::fromLatin1(kPageButtonStyle));
        QFont f = b->font();
        f.setPointSizeF(10.5);
        b->setFont(f);
        b->setGeometry(ToQRect(p.rect));
        m_controls[p.id] = b;
        (p.id == kAdaptPageButton ? m_adaptButton : m_apiButton) = b;
    }
    connect(m_adaptButton, &QPushButton::clicked, this, &CTableControlDlg::ShowAdaptPage);
    connect(m_apiButton, &QPushButton::clicked, this, &CTableControlDlg::ShowApiPage);

    // A factory may be empty, which leaves that page null; the rest of the class checks for this
    // before using a page.
    if (m_factories.adapt) m_adapt = m_factories.adapt(this);
    if (m_factories.api) m_api = m_factories.api(this);
    PlacePages({0, kPageTop, kNormalWidth, kNormalHeight});
    if (m_adapt) m_adapt->Widget()->show();
    if (m_api) m_api->Widget()->hide();
    m_adaptButton->setChecked(true);
}

void CTableControlDlg::CreateBanner() {
    auto add = [this](int id, QWidget* w) {
        m_controls[id] = w;
        w->show();
    };
    add(kBanner, new CPicture(QStringLiteral("bg-color.bmp"), this));
    add(kLogo, new CPicture(QStringLiteral("logo_2.bmp"), this));
    struct Button {
        int id, normal, pressed;
        const char* tip;
    };
    // Each id in this table gets a CImageButton, which the static_casts in the connects below rely
    // on. Changing a control's type here means changing its connect too.
    static constexpr Button kButtons[] = {
        {kClose, 133, 134, "关闭"},      {kMaximise, 135, 136, "最大化"}, {kRestore, 137, 138, "还原"},
        {kMinimise, 139, 140, "最小化"}, {kHelp, 148, 157, "帮助"},       {kDataReport, 149, 158, "数据报告"},
    };
    for (const Button& b : kButtons) {
        auto* button = new CImageButton(b.normal, b.pressed, this);
        button->setToolTip(QString::fromUtf8(b.tip));
        add(b.id, button);
    }
    add(kUserIcon, new CPicture(QStringLiteral("user_icon.bmp"), this));
    m_userName = new QLabel(this);
    m_userName->setAttribute(Qt::WA_TranslucentBackground);
    m_userName->setStyleSheet(QStringLiteral("QLabel { color: white; background: transparent; }"));
    QFont f = m_userName->font();
    f.setPointSizeF(10.5);
    m_userName->setFont(f);
    add(kUserName, m_userName);
    // The window starts in the normal state, so of the two buttons on the same spot only kMaximise
    // stays visible.
    m_controls[kRestore]->hide();

    connect(static_cast<CImageButton*>(m_controls[kClose]), &QAbstractButton::clicked, this, [this] {
        DebugLog("CTableControlDlg----手动\t关闭窗口");
        close();
    });
    connect(static_cast<CImageButton*>(m_controls[kMaximise]), &QAbstractButton::clicked, this,
            &CTableControlDlg::ToggleMaximise);
    connect(static_cast<CImageButton*>(m_controls[kRestore]), &QAbstractButton::clicked, this,
            &CTableControlDlg::ToggleMaximise);
    connect(static_cast<CImageButton*>(m_controls[kMinimise]), &QAbstractButton::clicked, this,
            &QWidget::showMinimized);
    connect(static_cast<CImageButton*>(m_controls[kHelp]), &QAbstractButton::clicked, this,
            &CTableControlDlg::OpenHelp);
    connect(static_cast<CImageButton*>(m_controls[kDataReport]), &QAbstractButton::clicked, this,
            &CTableControlDlg::OpenDataReport);
    LayoutBanner(kNormalWidth);
    // Puts the background picture under its siblings, so it can't cover the logo and buttons lying
    // on the same strip.
    m_controls[kBanner]->lower();
}

void CTableControlDlg::LayoutBanner(int width) {
    for (const Placed& p : BannerLayout(width)) {
        if (QWidget* w = Control(p.id)) w->setGeometry(ToQRect(p.rect));
    }
}

void CTableControlDlg::PlacePages(const Rect& rect) {
    // The cast gives both list elements the same type, without which the braced list would not
    // compile.
    for (IMainPage* page : {static_cast<IMainPage*>(m_adapt.get()), m_api.get()}) {
        if (page) page->Widget()->setGeometry(ToQRect(rect));
    }
}

QWidget* CTableControlDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QRect CTableControlDlg::PageRect() const {
    return m_adapt ? m_adapt->Widget()->geometry() : QRect();
}

void CTableControlDlg::ShowAdaptPage() {
    if (m_adapt) m_adapt->Widget()->show();
    if (m_api) m_api->Widget()->hide();
    // setChecked doesn't emit clicked, so setting the buttons here can't call the handlers again.
    m_adaptButton->setChecked(true);
    m_apiButton->setChecked(false);
}

void CTableControlDlg::ShowApiPage() {
    if (m_adapt) m_adapt->Widget()->hide();
    if (m_api) {
        m_api->Widget()->show();
        // Runs on every click, also when the API page is already in front, so OnShown has to bear
        // being repeated.
        m_api->OnShown();
    }
    m_adaptButton->setChecked(false);
    m_apiButton->setChecked(true);
}

// The area without panels and docks on the window's own screen, else the primary one; with no
// screen at all, the normal size at the origin.
QRect CTableControlDlg::WorkArea(const QWidget* window) {
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, kNormalWidth, kNormalHeight);
}

void CTableControlDlg::ToggleMaximise() {
    const QRect area = WorkArea(this);
    // Saved before Toggle flips the state, and only when leaving the normal one; otherwise the
    // maximised geometry would overwrite the place to return to.
    if (m_state.State() == 1) m_normalGeometry = geometry();
    const CWindowState::Change change = m_state.Toggle(area.width(), area.height());
    // The window is sized by hand: a frameless window under a window manager
    // without one (or none at all) would otherwise not move.
    setGeometry(change.maximise ? area : m_normalGeometry);
    PlacePages(change.pages);
    Control(kMaximise)->setVisible(change.showMaximise);
    Control(kRestore)->setVisible(change.showRestore);
    LayoutBanner(change.bannerWidth);
    // LayoutFor gets the window's height, not the page's: on a 1920 x 1040 work area the pages
    // span 100 to 1040, but are told 1920 and 1040.
    const int height = change.maximise ? area.height() : kNormalHeight;
    for (IMainPage* page : {static_cast<IMainPage*>(m_adapt.get()), m_api.get()}) {
        if (page) page->LayoutFor(change.bannerWidth, height, change.maximise);
    }
}

void CTableControlDlg::OpenDataReport() {
    const std::string url =
        "http://" + m_httpReq.ServiceHost() + "/auto/service/data_report/token/" + GetLoginData().token;
    apppage::OpenPage(this, QString::fromStdString(url), QStringLiteral("数据报告"));
}

void CTableControlDlg::OpenHelp() {
    apppage::OpenPage(this,
                      QString::fromStdString("http://" + m_httpReq.ServiceHost() + "/auto/service/help_info"),
                      QStringLiteral("帮助"));
}

void CTableControlDlg::OpenLogin() {
    m_login = new CLoginDlg(this, m_loginDeps);
    m_login->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_login, &CLoginDlg::loginSucceeded, this, &CTableControlDlg::OnPrintLoginSucessMsg);
    connect(m_login, &CLoginDlg::loginCancelled, this, &CTableControlDlg::OnLoginCancelled);
    // open() returns at once, so the result comes back through the signals, which are connected
    // first.
    m_login->open();
    emit loginWindowOpened();
}

void CTableControlDlg::OnPrintLoginSucessMsg() {
    DebugLog(" CTableControlDlg::OnPrintLoginSucessMsg");
    if (m_adapt) m_adapt->OnPrintLoginSucessMsg();
    // QString::fromStdString expects UTF-8, hence the conversion of the name first.
    m_userName->setText(QString::fromStdString(AnsiToUtf8(GetLoginData().userName)));
}

// Without a login the main window closes too, and takes the usual way through closeEvent.
void CTableControlDlg::OnLoginCancelled() {
    DebugLog("CTableControlDlg----手动\t取消登陆----");
    // After the login window has closed itself.
    QTimer::singleShot(0, this, &QWidget::close);
}

// May run twice, from closeEvent and again from the destructor: resetting an empty pointer does
// nothing.
void CTableControlDlg::DestroyPages() {
    // The adaptation page saves its settings and ends its threads and tools.
    m_adapt.reset();
    m_api.reset();
}

void CTableControlDlg::closeEvent(QCloseEvent* event) {
    if (m_login) m_login->close();
    DestroyPages();
    event->accept();
}

void CTableControlDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QColor(201, 201, 201));
    painter.drawLine(0, kPageTop - 1, width(), kPageTop - 1);
    painter.setPen(QColor(120, 130, 160));
    // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle, so without
    // the -1 they would fall outside the window.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CTableControlDlg::mousePressEvent(QMouseEvent* event) {
    // A free spot drags the window, as a caption would, in the normal state only.
    if (event->button() != Qt::LeftButton || m_state.State() != 1) return QWidget::mousePressEvent(event);
    const QPoint at = event->globalPosition().toPoint();
    // Screen coordinates are needed because positions relative to the window shift as it follows
    // the pointer.
    m_drag.Press({at.x(), at.y()}, {x(), y()});
}

void CTableControlDlg::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->globalPosition().toPoint();
    const auto to = m_drag.Move({at.x(), at.y()}, event->buttons().testFlag(Qt::LeftButton),
                                QApplication::startDragDistance());
    if (!to) return QWidget::mouseMoveEvent(event);
    // Wayland lets only the compositor move a window (while the button is held).
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle() &&
        windowHandle()->startSystemMove()) {
        // The compositor has taken over the pointer and the release may not arrive here, so the
        // own drag ends now.
        m_drag.Release();
        return;
    }
    move(to->x, to->y);
}

void CTableControlDlg::mouseReleaseEvent(QMouseEvent* event) {
    m_drag.Release();
    QWidget::mouseReleaseEvent(event);
}
