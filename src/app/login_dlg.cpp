#include "app/login_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QTimer>
#include <QWindow>
#include <chrono>

#include "app/page_opener.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "platform/clock.h"
#include "ui/message_box.h"
#include "ui/qt_page_host.h"
#include "ui/res_picture.h"

namespace {
enum Id {
    kUserEdit = 1002,
    kPasswordEdit = 1003,
    kRememberBox = 1006,
    kLoginButton = 10009,
    kSignUpButton = 10010,
    kForgotButton = 10011,
    kCloseButton = 10008,
    kBanner = 10110,
    kTitle = 10109,
};
constexpr int kEditLeft = 96;
constexpr int kEditRight = 348;

int ScaledMs(std::int64_t ms) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(plat::Scaled(ms)).count());
}

QFont NamedFont(const QString& family, double points) {
    QFont font;
    // The named face first; an installed CJK face where it is missing.
    font.setFamilies({family, QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(points);
    return font;
}
}  // namespace

CLoginDlg::CLoginDlg(QWidget* parent, CLoginCore::Deps deps)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_host(std::make_unique<CQtPageHost>()),
      m_core(std::make_unique<CLoginCore>(*m_host, *this, std::move(deps))) {
    m_host->SetHandlers([this] { m_core->RunPendingEvents(); }, nullptr);
    setWindowTitle(QStringLiteral("登录"));
    setFixedSize(kWidth, kHeight);
    setModal(true);
    // Moves without a button end a drag whose release went elsewhere.
    setMouseTracking(true);
    CreateControls();

    const CLoginCore::Remembered remembered = m_core->Open();
    if (!remembered.userName.empty()) m_user->setText(QString::fromStdString(remembered.userName));
    m_remember->setChecked(remembered.remember);
    if (remembered.remember && !remembered.passWord.empty())
        m_password->setText(QString::fromStdString(remembered.passWord));

    QTimer::singleShot(ScaledMs(500), this, [this] { m_core->OnOpenTimer(); });
}

CLoginDlg::~CLoginDlg() {
    m_core.reset();
    m_host->Detach();
}

void CLoginDlg::CreateControls() {
    auto place = [this](int id, QWidget* w, int x, int y, int width, int height) {
        w->setGeometry(x, y, width, height);
        m_controls[id] = w;
    };
    place(kBanner, new CPicture(QStringLiteral("bg-color.bmp"), this), 0, 0, kWidth, 50);
    place(kTitle, new CPicture(QStringLiteral("login_title.bmp"), this), (kWidth - 112) / 2, 10, 112, 28);
    auto* close = new CImageButton(133, 134, this);
    close->setToolTip(QStringLiteral("关闭"));
    place(kCloseButton, close, kWidth - 26, 2, 21, 21);

    const QFont labelFont = NamedFont(QStringLiteral("微软雅黑"), 10.5);
    auto label = [&](const QString& text, int y) {
        auto* l = new QLabel(text, this);
        l->setFont(labelFont);
        l->setStyleSheet(QStringLiteral("color: rgb(45,45,45);"));
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(16, y, kEditLeft - 22, 28);
    };
    label(QStringLiteral("用户名："), 70);
    label(QStringLiteral("密码："), 110);

    const QString editStyle = QStringLiteral(
        "QLineEdit { border: 1px solid rgb(190,196,210); border-radius: 3px; padding: 0 6px;"
        " background: white; lineedit-password-character: 42; }"
        "QLineEdit:focus { border-color: rgb(58,86,196); }");
    m_user = new QLineEdit(this);
    m_user->setStyleSheet(editStyle);
    m_user->setFont(labelFont);
    place(kUserEdit, m_user, kEditLeft, 70, kEditRight - kEditLeft, 28);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(editStyle);
    m_password->setFont(labelFont);
    place(kPasswordEdit, m_password, kEditLeft, 110, kEditRight - kEditLeft, 28);

    m_remember = new QCheckBox(QStringLiteral(" 记住密码"), this);
    m_remember->setFont(NamedFont(QStringLiteral("微软雅黑"), 10.2));
    QPalette palette = m_remember->palette();
    palette.setColor(QPalette::WindowText, QColor(45, 45, 45));
    m_remember->setPalette(palette);
    place(kRememberBox, m_remember, kEditLeft, 150, 110, 20);

    auto* forgot = new CImageButton(161, 0, this);
    forgot->setToolTip(QStringLiteral("忘记密码"));
    place(kForgotButton, forgot, kEditRight - 62, 150, 62, 20);
    auto* login = new CImageButton(159, 160, this);
    login->setToolTip(QStringLiteral("登录"));
    place(kLoginButton, login, kEditLeft, 150 + 20 + 20, 116, 37);
    auto* signUp = new CImageButton(162, 163, this);
    signUp->setToolTip(QStringLiteral("注册"));
    place(kSignUpButton, signUp, kEditRight - 116, 190, 116, 37);

    connect(close, &QAbstractButton::clicked, this, &CLoginDlg::OnCancel);
    connect(login, &QAbstractButton::clicked, this, &CLoginDlg::OnLogin);
    connect(signUp, &QAbstractButton::clicked, this, &CLoginDlg::OnSignUp);
    connect(forgot, &QAbstractButton::clicked, this, &CLoginDlg::OnPassword);
    m_user->setFocus();
}

QWidget* CLoginDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void CLoginDlg::OnLogin() {
    m_core->Login(m_user->text().toStdString(), m_password->text().toStdString());
}

void CLoginDlg::OnCancel() {
    m_core->Cancel();
}

// Opened on this window: the login is modal and would block a window of the main one.
void CLoginDlg::OnSignUp() {
    apppage::OpenPage(this,
                      QString::fromStdString("http://" + StaticHost() + "/signup?channelid=100201015001"),
                      QStringLiteral("注册"));
}

void CLoginDlg::OnPassword() {
    apppage::OpenPage(this, QString::fromStdString("http://" + StaticHost() + "/password"),
                      QStringLiteral("忘记密码"));
}

void CLoginDlg::ShowMessage(const std::string& text, const std::string& caption) {
    ui::ShowMessageBox(this, text, caption);
}

bool CLoginDlg::RememberChecked() const {
    return m_remember->isChecked();
}

void CLoginDlg::LoginSucceeded() {
    m_closing = true;
    emit loginSucceeded();
    accept();
}

void CLoginDlg::LoginCancelled() {
    m_closing = true;
    emit loginCancelled();
    QDialog::reject();
}

void CLoginDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            OnLogin();
            return;
        case Qt::Key_Escape:
            // The window stays: only the close button cancels.
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CLoginDlg::reject() {
    // The window manager's close counts as the close button.
    if (!m_closing) OnCancel();
}

void CLoginDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QColor(150, 160, 185));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CLoginDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    const QPoint at = event->globalPosition().toPoint();
    m_drag.Press({at.x(), at.y()}, {x(), y()});
}

void CLoginDlg::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->globalPosition().toPoint();
    const auto to = m_drag.Move({at.x(), at.y()}, event->buttons().testFlag(Qt::LeftButton),
                                QApplication::startDragDistance());
    if (!to) return QDialog::mouseMoveEvent(event);
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle() &&
        windowHandle()->startSystemMove()) {
        m_drag.Release();
        return;
    }
    move(to->x, to->y);
}

void CLoginDlg::mouseReleaseEvent(QMouseEvent* event) {
    m_drag.Release();
    QDialog::mouseReleaseEvent(event);
}
