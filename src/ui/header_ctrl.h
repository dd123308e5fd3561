#pragma once
// The list header of the test page: a vertical colour gradient drawn one
// pixel row at a time, captions and alignments of its own, and a height
// that is a factor of the default height.
#include <QColor>
#include <QHeaderView>
#include <QString>
#include <QStringList>

class CHeader : public QHeaderView {
    Q_OBJECT
  public:
    explicit CHeader(QWidget* parent = nullptr);

    // Colour of the top pixel row and the amount taken off each component
    // per row below it (never below 0).
    void SetColor(int red, int green, int blue, int step);
    // The height becomes the default height times `factor`, rounded toward zero.
    void SetHeightFactor(float factor);

    // Caption and format character of a new column at `column` ('0' left,
    // '1' centred, '2' right); later columns move up by one.
    void InsertColumnInfo(int column, const QString& caption, QChar format);
    void RemoveColumnInfo(int column);
    // All captions and the format text at once (a format text may be shorter
    // than the column count: the missing columns are centred).
    void SetColumnInfo(const QStringList& texts, const QString& formats);

    const QStringList& Texts() const { return m_texts; }
    const QString& Formats() const { return m_formats; }
    float HeightFactor() const { return m_heightFactor; }

    // The horizontal alignment of `column`'s format character: '0' left,
    // '2' right, anything else (or none) centred.
    Qt::Alignment FormatAlignment(int column) const;
    // The caption font: "宋体" of the font height and width.
    QFont CaptionFont() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void FillGradient(QPainter& painter, const QRect& rect) const;
    void DrawCaption(QPainter& painter, const QRect& rect, int column) const;

    QStringList m_texts;
    QString m_formats;
    int m_red = 171;
    int m_green = 199;
    int m_blue = 235;
    int m_step = 8;
    float m_heightFactor = 1.0f;
    int m_fontHeight = 15;
    int m_fontWidth = 0;
    QColor m_textColor = Qt::black;
};

// A font like `font` whose average character width is `width` pixels
// (0 keeps the font's own width).
QFont WithAverageWidth(QFont font, int width);
