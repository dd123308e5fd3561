#include "ui/message_box.h"

#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTextStream>

#include "foundation/debug_log.h"
#include "ui/placement.h"

namespace ui {
namespace {
std::function<void(const QString&, const QString&)>& Hook() {
    static std::function<void(const QString&, const QString&)> hook;
    return hook;
}

// A title bar's icon, buttons and margins beside the caption (openbox, xfwm,
// mutter all stay below this).
constexpr int kTitleBarExtra = 140;

// An information box centred on its owner's window.
class CMessageBox : public QMessageBox {
  public:
    CMessageBox(QWidget* parent, const QString& caption, const QString& text)
        : QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, parent) {
        // The box sizes itself by its text: a short text would cut the caption to "…".
        if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
            const int width = fontMetrics().horizontalAdvance(caption) + kTitleBarExtra;
            grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
        }
    }

  protected:
    void showEvent(QShowEvent* event) override {
        // The box takes its final size here; the dialog placed it by the size it had before.
        QMessageBox::showEvent(event);
        ui::CentreOnOwner(this);
    }
};
}  // namespace

void SetMessageBoxHook(std::function<void(const QString& text, const QString& caption)> hook) {
    Hook() = std::move(hook);
}

namespace {
// True when the message went to the test hook or the message log.
bool Redirected(const QString& text, const QString& caption) {
    DebugLog("message: %s", text.toUtf8().constData());
    if (Hook()) {
        Hook()(text, caption);
        return true;
    }
    const QByteArray logPath = qgetenv("VELMORA_MESSAGE_LOG");
    if (logPath.isEmpty()) return false;
    QFile file(QString::fromLocal8Bit(logPath));
    if (file.open(QIODevice::Append | QIODevice::Text)) QTextStream(&file) << caption << '\t' << text << '\n';
    return true;
}

QString Caption(const QString& caption) {
    return caption.isEmpty() ? kDefaultCaption : caption;
}
}  // namespace

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    if (Redirected(text, Caption(caption))) return;
    CMessageBox box(parent, Caption(caption), text);
    box.exec();
}

void ShowMessageBoxLater(QWidget* parent, const std::string& text, const std::string& caption) {
    const QString qtext = QString::fromStdString(text);
    const QString qcaption = Caption(QString::fromStdString(caption));
    if (Redirected(qtext, qcaption)) return;
    auto* box = new CMessageBox(parent, qcaption, qtext);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption) {
    ShowMessageBox(parent, QString::fromStdString(text), QString::fromStdString(caption));
}

}  // namespace ui
