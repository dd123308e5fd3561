#pragma once
// The fonts the windows name ("宋体", "微软雅黑", "华文仿宋") are Windows
// families; on a Linux desktop they are usually missing, so a named family
// falls back to an installed CJK font that draws the same Chinese texts.
#include <QFont>
#include <QString>

namespace ui {

// The CJK family taken when a named one is not installed (fonts-wqy-microhei).
inline constexpr const char* kFallbackCjkFamily = "WenQuanYi Micro Hei";

// The family actually used for `family`: itself when installed, else the
// fallback CJK family when that is installed, else the application's default.
QString ResolveFamily(const QString& family);

// `family` (resolved as above) at a size in points.
QFont NamedFontPt(const QString& family, double pointSize);

// `family` (resolved as above) with a cell height in pixels, the way a
// Windows font height is given.
QFont NamedFontPx(const QString& family, int pixelHeight);

}  // namespace ui
