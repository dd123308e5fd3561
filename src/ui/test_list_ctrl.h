#pragma once
// The report-view list of the test page: rows drawn by the list itself in
// "宋体", aligned like their header captions, and a CHeader on top.
#include <QColor>
#include <QFontMetrics>
#include <QTableWidget>

#include "ui/header_ctrl.h"

class CTestListCtrl : public QTableWidget {
    Q_OBJECT
  public:
    explicit CTestListCtrl(QWidget* parent = nullptr);

    // A new column at `column` (past the end: appended) with its caption,
    // horizontal alignment (left, centred, right; anything else centred) and
    // width. Returns the column's index, -1 for a negative column.
    int InsertColumn(int column, const QString& caption, Qt::Alignment alignment, int width);
    void SetColumnWidth(int column, int width);

    void SetHeaderColor(int red, int green, int blue, int step);
    void SetHeaderHeightFactor(float factor);
    // Height of every row; 0 returns to the default height.
    void SetRowHeight(int height);

    // A new row at `row` (past the end: appended) with `text` in column 0.
    // Returns the row's index, -1 for a negative row.
    int InsertItem(int row, const QString& text);
    bool SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    // The cell's tooltip, shown when the pointer rests on it; an empty text
    // removes it. An unchanged text is left alone (no repaint).
    bool SetItemToolTip(int row, int column, const QString& text);
    // A text wider than its cell is drawn cut with "…". What the pointer on
    // the cell shows: its own tooltip, else the whole text when it is cut,
    // else nothing.
    bool IsCellElided(int row, int column) const;
    QString CellToolTip(int row, int column) const;
    bool DeleteItem(int row);
    void DeleteAllItems();
    int GetItemCount() const { return rowCount(); }

    CHeader* Header() const { return m_header; }
    QColor TextColor() const { return m_textColor; }
    // The cell font: "宋体" of the list's font height and width.
    const QFont& CellFont() const { return m_cellFont; }
    const QFontMetrics& CellMetrics() const { return m_cellMetrics; }
    // The cell font's line height, for centring a text in its row.
    int CellLineHeight() const { return m_cellLineHeight; }
    // The width a cell's text may take in a column.
    int TextWidth(int column) const;

  signals:
    // A double click on a cell, whatever came before it.
    void CellDoubleClicked(int row, int column);

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    QTableWidgetItem* CellItem(int row, int column);

    CHeader* m_header;
    int m_rowHeight = 0;
    int m_defaultRowHeight;
    int m_defaultMinimumRowHeight;
    int m_fontHeight = 12;
    int m_fontWidth = 0;
    QColor m_textColor = Qt::black;
    // Made once: a paint of 36 rows would otherwise resolve the font and its
    // metrics for each of its 400 cells.
    QFont m_cellFont;
    QFontMetrics m_cellMetrics{QFont()};
    int m_cellLineHeight = 0;
};
