#include "ui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "foundation/debug_log.h"

namespace ui {

QStringList InstallChineseTranslations() {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // Dates and numbers in the file dialogs follow the texts.
    QLocale::setDefault(chinese);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QStringList loaded;
    for (const char* name : {"qtbase", "qtwebengine"}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(chinese, QString::fromLatin1(name), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            loaded << QString::fromLatin1(name);
        } else {
            delete translator;
            DebugLog("Qt的中文翻译 %s_zh_CN 不在 %s (qt6-translations-l10n)", name,
                     folder.toUtf8().constData());
        }
    }
    return loaded;
}

}  // namespace ui
