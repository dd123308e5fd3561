#include "ui/message_box.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTextStream>

#include "foundation/debug_log.h"

namespace ui {
namespace {
std::function<void(const QString&, const QString&)>& Hook() {
    static std::function<void(const QString&, const QString&)> hook;
    return hook;
}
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
    return caption.isEmpty() ? QApplication::applicationDisplayName() : caption;
}
}  // namespace

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    if (Redirected(text, Caption(caption))) return;
    QMessageBox box(QMessageBox::Information, Caption(caption), text, QMessageBox::Ok, parent);
    box.exec();
}

void ShowMessageBoxLater(QWidget* parent, const std::string& text, const std::string& caption) {
    const QString qtext = QString::fromStdString(text);
    const QString qcaption = Caption(QString::fromStdString(caption));
    if (Redirected(qtext, qcaption)) return;
    auto* box = new QMessageBox(QMessageBox::Information, qcaption, qtext, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption) {
    ShowMessageBox(parent, QString::fromStdString(text), QString::fromStdString(caption));
}

}  // namespace ui
