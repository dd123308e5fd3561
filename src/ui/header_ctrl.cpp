#include "ui/header_ctrl.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "ui/fonts.h"

namespace {

// Component of pixel row `row` below the top; kept within 0..255 so that
// every row is a valid colour whatever the setter was given.
int RowComponent(int top, int step, int row) {
    const long long value = static_cast<long long>(top) - static_cast<long long>(step) * row;
    return static_cast<int>(std::clamp<long long>(value, 0, 255));
}

}  // namespace

QFont WithAverageWidth(QFont font, int width) {
    if (width <= 0) return font;
    const int natural = QFontMetrics(font).averageCharWidth();
    if (natural > 0) font.setStretch(std::clamp(width * 100 / natural, 1, 4000));
    return font;
}

CHeader::CHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // The default height follows the captions' font, as the list's header
    // follows its own font.
    setFont(CaptionFont());
    setHighlightSections(false);
}

void CHeader::SetColor(int red, int green, int blue, int step) {
    m_red = red;
    m_green = green;
    m_blue = blue;
    m_step = step;
    viewport()->update();
}

void CHeader::SetHeightFactor(float factor) {
    m_heightFactor = factor;
    updateGeometry();
    viewport()->update();
}

void CHeader::InsertColumnInfo(int column, const QString& caption, QChar format) {
    m_texts.insert(std::clamp<qsizetype>(column, 0, m_texts.size()), caption);
    m_formats.insert(std::clamp<qsizetype>(column, 0, m_formats.size()), format);
    viewport()->update();
}

void CHeader::RemoveColumnInfo(int column) {
    if (column >= 0 && column < m_texts.size()) m_texts.removeAt(column);
    if (column >= 0 && column < m_formats.size()) m_formats.remove(column, 1);
    viewport()->update();
}

void CHeader::SetColumnInfo(const QStringList& texts, const QString& formats) {
    m_texts = texts;
    m_formats = formats;
    viewport()->update();
}

Qt::Alignment CHeader::FormatAlignment(int column) const {
    const QChar format = (column >= 0 && column < m_formats.size()) ? m_formats.at(column) : QChar();
    if (format == QLatin1Char('0')) return Qt::AlignLeft;
    if (format == QLatin1Char('2')) return Qt::AlignRight;
    return Qt::AlignHCenter;
}

QFont CHeader::CaptionFont() const {
    return WithAverageWidth(ui::NamedFontPx(QStringLiteral("宋体"), m_fontHeight), m_fontWidth);
}

QSize CHeader::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    size.setHeight(static_cast<int>(static_cast<float>(size.height()) * m_heightFactor));
    return size;
}

void CHeader::FillGradient(QPainter& painter, const QRect& rect) const {
    for (int row = 0; row < rect.height(); ++row) {
        const QColor colour(RowComponent(m_red, m_step, row), RowComponent(m_green, m_step, row),
                            RowComponent(m_blue, m_step, row));
        painter.fillRect(QRect(rect.left(), rect.top() + row, rect.width(), 1), colour);
    }
}

void CHeader::DrawCaption(QPainter& painter, const QRect& rect, int column) const {
    if (column < 0 || column >= m_texts.size() || m_texts.at(column).isEmpty()) return;
    QRect textRect = rect;
    const Qt::Alignment align = FormatAlignment(column);
    if (align == Qt::AlignLeft) textRect.setLeft(textRect.left() + 3);
    if (align == Qt::AlignRight) textRect.setRight(textRect.right() - 3);
    textRect.translate(0, (textRect.height() - painter.fontMetrics().height()) / 2);
    painter.drawText(textRect, static_cast<int>(align | Qt::AlignTop | Qt::TextSingleLine),
                     m_texts.at(column));
}

void CHeader::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QRect area = viewport()->rect();
    // The pixel column left of each caption's gradient shows the header's
    // own background, a thin divider between the columns.
    painter.fillRect(area, palette().color(QPalette::Button));
    painter.setFont(CaptionFont());
    painter.setPen(m_textColor);
    painter.setBackgroundMode(Qt::TransparentMode);

    int end = 0;
    for (int visual = 0; visual < count(); ++visual) {
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical)) continue;
        const QRect section(sectionViewportPosition(logical), 0, sectionSize(logical), area.height());
        FillGradient(painter, section.adjusted(1, 0, 0, 0));
        DrawCaption(painter, section, logical);
        end = std::max(end, section.right() + 1);
    }
    if (end < area.width()) FillGradient(painter, QRect(end, 0, area.width() - end, area.height()));
}
