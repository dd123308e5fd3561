#include "ui/group_box.h"

#include <QPainter>

#include "ui/fonts.h"

CGroupBox::CGroupBox(QWidget* parent, const QString& text) : QWidget(parent), m_text(text) {
    // Only the frame and the text are drawn; the page shows through.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CGroupBox::SetWindowText(const QString& text) {
    m_text = text;
    update();
}

void CGroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor frame(201, 201, 201);
    // Frame inset 5 pixels left, right and bottom, 15 from the top.
    const int left = 5;
    const int top = 15;
    const int right = width() - 5;    // exclusive
    const int bottom = height() - 5;  // exclusive
    if (right > left && bottom > top) {
        painter.fillRect(QRect(left, top, right - left, 1), frame);
        painter.fillRect(QRect(left, bottom - 1, right - left, 1), frame);
        painter.fillRect(QRect(left, top, 1, bottom - top), frame);
        painter.fillRect(QRect(right - 1, top, 1, bottom - top), frame);
    }
    if (m_text.isEmpty()) return;
    painter.setFont(ui::NamedFontPt(QStringLiteral("华文仿宋"), 18));
    const QFontMetrics metrics = painter.fontMetrics();
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::black);
    painter.setPen(QColor(0, 255, 0));
    painter.drawText(QPoint(10, 2 + metrics.ascent()), m_text);
}
