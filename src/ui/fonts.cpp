#include "ui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>

namespace ui {

QString ResolveFamily(const QString& family) {
    // Asked for every painted cell; the font database's answer does not change
    // while the program runs. Widgets live on the GUI thread only.
    static QHash<QString, QString> resolved;
    auto it = resolved.constFind(family);
    if (it != resolved.constEnd()) return *it;
    QString result = QApplication::font().family();
    const QString fallback = QString::fromUtf8(kFallbackCjkFamily);
    if (QFontDatabase::hasFamily(family)) {
        result = family;
    } else if (QFontDatabase::hasFamily(fallback)) {
        result = fallback;
    }
    resolved.insert(family, result);
    return result;
}

QFont NamedFontPt(const QString& family, double pointSize) {
    QFont font(ResolveFamily(family));
    font.setPointSizeF(pointSize);
    return font;
}

QFont NamedFontPx(const QString& family, int pixelHeight) {
    QFont font(ResolveFamily(family));
    // Qt refuses a pixel size below 1; a zero height means "default" there.
    if (pixelHeight > 0) font.setPixelSize(pixelHeight);
    return font;
}

}  // namespace ui
