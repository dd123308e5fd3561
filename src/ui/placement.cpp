#include "ui/placement.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace ui {

void CentreOnOwner(QWidget* window) {
    const QWidget* owner = window->parentWidget() != nullptr ? window->parentWidget()->window() : nullptr;
    const QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QRect around = owner != nullptr ? owner->geometry() : area;
    // move() places the frame where the platform knows it already; the frame stays on the screen.
    const QPoint frameOffset = window->geometry().topLeft() - window->pos();
    const QSize outer = window->frameGeometry().size();
    QPoint at = around.center() - QPoint(window->width() / 2, window->height() / 2) - frameOffset;
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    window->move(at);
}

namespace {
QString Run(QFileDialog& dialog) {
    dialog.resize(dialog.sizeHint());
    CentreOnOwner(&dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}
}  // namespace

QString ChooseExistingFolder(QWidget* owner, const QString& title, const QString& start) {
    QFileDialog dialog(owner, title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    return Run(dialog);
}

QString ChooseOpenFile(QWidget* owner, const QString& title, const QString& start, const QString& filter) {
    QFileDialog dialog(owner, title, start, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    return Run(dialog);
}

}  // namespace ui
