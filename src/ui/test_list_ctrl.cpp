#include "ui/test_list_ctrl.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

#include "ui/fonts.h"

namespace {

// Cell texts longer than this are cut when drawn.
constexpr int kMaxCellText = 512;
// A cut text keeps this far from both edges of its cell.
constexpr int kElideMargin = 3;

// Draws every cell of a CTestListCtrl: its own background and text, no
// style-drawn selection or focus frame.
class CTestListDelegate : public QStyledItemDelegate {
  public:
    explicit CTestListDelegate(CTestListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const int column = index.column();
        // Column 0's label sits 2 pixels in from the row's edge; its
        // background reaches back over them, so the row is filled edge to edge.
        QRect label = option.rect;
        if (column == 0) label.setLeft(label.left() + 2);
        const QRect fill = column == 0 ? label.adjusted(-2, 0, 0, 0) : label;
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const QPalette& palette = m_list->palette();
        painter->fillRect(fill, selected ? palette.color(QPalette::Active, QPalette::Highlight)
                                         : palette.color(QPalette::Active, QPalette::Base));

        QString text = index.data(Qt::DisplayRole).toString().left(kMaxCellText);
        if (text.isEmpty()) return;
        // A centred text wider than its cell would lose both its ends.
        const int room = m_list->TextWidth(column);
        const QFontMetrics& metrics = m_list->CellMetrics();
        // Measured only when it may not fit: a paint of 36 rows draws 400 cells.
        if (metrics.maxWidth() * text.size() > room && metrics.horizontalAdvance(text) > room)
            text = metrics.elidedText(text, Qt::ElideRight, room);
        painter->save();
        painter->setFont(m_list->CellFont());
        // The list's text colour on a selected row too.
        painter->setPen(m_list->TextColor());
        QRect textRect = label;
        textRect.translate(0, (textRect.height() - m_list->CellLineHeight()) / 2);
        const Qt::Alignment align = m_list->Header()->FormatAlignment(column);
        painter->drawText(textRect, static_cast<int>(align | Qt::AlignTop | Qt::TextSingleLine), text);
        painter->restore();
    }

  private:
    CTestListCtrl* m_list;
};

}  // namespace

CTestListCtrl::CTestListCtrl(QWidget* parent) : QTableWidget(parent), m_header(new CHeader(this)) {
    setHorizontalHeader(m_header);
    // A list control has a column header only and no grid; clicks select rows.
    verticalHeader()->hide();
    m_header->setSectionsClickable(false);
    setShowGrid(false);
    setCornerButtonEnabled(false);
    setWordWrap(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new CTestListDelegate(this));
    m_defaultRowHeight = verticalHeader()->defaultSectionSize();
    m_defaultMinimumRowHeight = verticalHeader()->minimumSectionSize();
    m_cellFont = WithAverageWidth(ui::NamedFontPx(QStringLiteral("宋体"), m_fontHeight), m_fontWidth);
    m_cellMetrics = QFontMetrics(m_cellFont);
    m_cellLineHeight = m_cellMetrics.height();
}

int CTestListCtrl::InsertColumn(int column, const QString& caption, Qt::Alignment alignment, int width) {
    if (column < 0) return -1;
    column = std::min(column, columnCount());
    QChar format = QLatin1Char('1');
    const Qt::Alignment horizontal = alignment & Qt::AlignHorizontal_Mask;
    if (horizontal == Qt::AlignLeft) format = QLatin1Char('0');
    if (horizontal == Qt::AlignRight) format = QLatin1Char('2');
    m_header->InsertColumnInfo(column, caption, format);
    insertColumn(column);
    setHorizontalHeaderItem(column, new QTableWidgetItem(caption));
    setColumnWidth(column, width);
    return column;
}

void CTestListCtrl::SetColumnWidth(int column, int width) {
    setColumnWidth(column, width);
}

void CTestListCtrl::SetHeaderColor(int red, int green, int blue, int step) {
    m_header->SetColor(red, green, blue, step);
}

void CTestListCtrl::SetHeaderHeightFactor(float factor) {
    m_header->SetHeightFactor(factor);
    updateGeometries();  // moves the rows below the header's new height
}

void CTestListCtrl::SetRowHeight(int height) {
    m_rowHeight = height;
    QHeaderView* rows = verticalHeader();
    if (height > 0) {
        rows->setMinimumSectionSize(std::min(height, m_defaultMinimumRowHeight));
        rows->setDefaultSectionSize(height);
    } else {
        rows->setMinimumSectionSize(m_defaultMinimumRowHeight);
        rows->setDefaultSectionSize(m_defaultRowHeight);
    }
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Rows made before keep their size unless told.
    for (int row = 0; row < rowCount(); ++row) rows->resizeSection(row, rows->defaultSectionSize());
}

QTableWidgetItem* CTestListCtrl::CellItem(int row, int column) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
    QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) {
        cell = new QTableWidgetItem;
        setItem(row, column, cell);
    }
    return cell;
}

int CTestListCtrl::InsertItem(int row, const QString& text) {
    if (row < 0) return -1;
    row = std::min(row, rowCount());
    insertRow(row);
    if (QTableWidgetItem* cell = CellItem(row, 0)) cell->setText(text);
    return row;
}

bool CTestListCtrl::SetItemText(int row, int column, const QString& text) {
    QTableWidgetItem* cell = CellItem(row, column);
    if (cell == nullptr) return false;
    cell->setText(text);
    return true;
}

QString CTestListCtrl::GetItemText(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    return cell == nullptr ? QString() : cell->text();
}

bool CTestListCtrl::SetItemToolTip(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return false;
    if (text.isEmpty() && item(row, column) == nullptr) return true;
    QTableWidgetItem* cell = CellItem(row, column);
    if (cell->toolTip() != text) cell->setToolTip(text);
    return true;
}

int CTestListCtrl::TextWidth(int column) const {
    // Column 0's label starts 2 pixels in.
    return std::max(0, columnWidth(column) - (column == 0 ? 2 : 0) - 2 * kElideMargin);
}

bool CTestListCtrl::IsCellElided(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) return false;
    return m_cellMetrics.horizontalAdvance(cell->text().left(kMaxCellText)) > TextWidth(column);
}

QString CTestListCtrl::CellToolTip(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) return {};
    // A tooltip the page set (a phone's rounds) is never replaced.
    if (!cell->toolTip().isEmpty()) return cell->toolTip();
    return IsCellElided(row, column) ? cell->text() : QString();
}

bool CTestListCtrl::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QTableWidget::viewportEvent(event);
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const QString tip = index.isValid() ? CellToolTip(index.row(), index.column()) : QString();
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
    }
    return true;
}

void CTestListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // The view's own doubleClicked needs the first click's press on the same,
    // still valid index: a double click that comes alone, or after the rows
    // were rebuilt between the clicks, would only select.
    QTableWidget::mouseDoubleClickEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid())
        emit CellDoubleClicked(index.row(), index.column());
}

bool CTestListCtrl::DeleteItem(int row) {
    if (row < 0 || row >= rowCount()) return false;
    removeRow(row);
    return true;
}

void CTestListCtrl::DeleteAllItems() {
    setRowCount(0);
}
