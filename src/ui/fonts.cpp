#include "ui/fonts.h"

#include <QApplication>
#include <QFontDatabase>

namespace ui {

QString ResolveFamily(const QString& family) {
    if (QFontDatabase::hasFamily(family)) return family;
    const QString fallback = QString::fromUtf8(kFallbackCjkFamily);
    if (QFontDatabase::hasFamily(fallback)) return fallback;
    return QApplication::font().family();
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
