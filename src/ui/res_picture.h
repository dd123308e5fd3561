#pragma once
// Pictures loaded by name from the program folder's res/, shown as static
// pictures or as the two states of an image button.
#include <QAbstractButton>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace ui {

// "res/<name>" below the program folder. A missing or unreadable file gives a
// null pixmap and one log line, so the caller shows an empty area.
QPixmap LoadResPicture(const QString& name);

// The file of an image button's bitmap resource: "bitmap<id>.bmp".
QString BitmapResourceName(int id);

}  // namespace ui

// A picture control: draws its picture stretched over its rectangle.
class CPicture : public QWidget {
    Q_OBJECT
  public:
    CPicture(const QString& resName, QWidget* parent);
    bool HasPicture() const { return !m_pixmap.isNull(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_pixmap;
};

// An owner-drawn image button: the normal bitmap, the pressed one while held
// down (the normal one again when no pressed bitmap exists).
class CImageButton : public QAbstractButton {
    Q_OBJECT
  public:
    CImageButton(int normalId, int pressedId, QWidget* parent);
    bool HasPicture() const { return !m_normal.isNull(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_normal;
    QPixmap m_pressed;
};
