#pragma once
// Qt's own texts (the standard buttons, the file and message dialogs, the web
// view's menus) in Chinese, like the rest of the window, whatever the locale.
// Debian ships them in qt6-translations-l10n.
#include <QStringList>

namespace ui {

// Installs the Chinese catalogues found in Qt's translations folder on the
// application; the names of those it loaded. Missing ones are logged.
QStringList InstallChineseTranslations();

}  // namespace ui
