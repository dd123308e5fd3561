#include "ui/res_picture.h"

#include <QFileInfo>
#include <QPainter>

#include "foundation/debug_log.h"

namespace ui {

QPixmap LoadResPicture(const QString& name) {
    // The program folder rather than the current folder: a desktop start does
    // not put the working folder there.
    const QString path = QString::fromStdString(GetWorkPath()) + "/res/" + name;
    QPixmap pixmap;
    if (!QFileInfo::exists(path) || !pixmap.load(path)) {
        DebugLog("picture missing: %s", path.toUtf8().constData());
        return {};
    }
    return pixmap;
}

QString BitmapResourceName(int id) {
    return QStringLiteral("bitmap%1.bmp").arg(id);
}

}  // namespace ui

CPicture::CPicture(const QString& resName, QWidget* parent)
    : QWidget(parent), m_pixmap(ui::LoadResPicture(resName)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CPicture::paintEvent(QPaintEvent*) {
    if (m_pixmap.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_pixmap);
}

CImageButton::CImageButton(int normalId, int pressedId, QWidget* parent)
    : QAbstractButton(parent), m_normal(ui::LoadResPicture(ui::BitmapResourceName(normalId))) {
    if (pressedId > 0) m_pressed = ui::LoadResPicture(ui::BitmapResourceName(pressedId));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void CImageButton::paintEvent(QPaintEvent*) {
    const QPixmap& shown = (isDown() && !m_pressed.isNull()) ? m_pressed : m_normal;
    if (shown.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), shown);
}
