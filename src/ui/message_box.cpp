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

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    const QString shownCaption = caption.isEmpty() ? QApplication::applicationDisplayName() : caption;
    DebugLog("message: %s", text.toUtf8().constData());
    if (Hook()) {
        Hook()(text, shownCaption);
        return;
    }
    const QByteArray logPath = qgetenv("VELMORA_MESSAGE_LOG");
    if (!logPath.isEmpty()) {
        QFile file(QString::fromLocal8Bit(logPath));
        if (file.open(QIODevice::Append | QIODevice::Text)) {
            QTextStream(&file) << shownCaption << '\t' << text << '\n';
        }
        return;
    }
    QMessageBox box(QMessageBox::Information, shownCaption, text, QMessageBox::Ok, parent);
    box.exec();
}

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption) {
    ShowMessageBox(parent, QString::fromStdString(text), QString::fromStdString(caption));
}

}  // namespace ui
