#pragma once
// The group frame of the test page: a thin grey frame and, when it has a
// text, the text on black in the top-left corner.
#include <QString>
#include <QWidget>

class CGroupBox : public QWidget {
    Q_OBJECT
  public:
    explicit CGroupBox(QWidget* parent = nullptr, const QString& text = QString());

    void SetWindowText(const QString& text);
    QString GetWindowText() const { return m_text; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_text;
};
