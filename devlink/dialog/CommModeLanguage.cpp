/*
 * Picks the dialog's language by collecting the user's locale names from the environment, in order
 * of preference, and taking the first that is English or Simplified Chinese; an empty list gives
 * English.
 */
#include "CommModeLanguage.h"

#include <QLocale>
#include <QtGlobal>

namespace dialog {

CommModeLanguage CommModeLanguageFor(const QStringList& uiLanguages) {
    for (const QString& name : uiLanguages) {
        const QLocale locale(name);
        if (locale.language() == QLocale::English) {
            return CommModeLanguage::English;
        }
        // Traditional Chinese has no form of its own; a later preference may still match.
        if (locale.language() == QLocale::Chinese &&
            locale.script() == QLocale::SimplifiedHanScript) {
            return CommModeLanguage::SimplifiedChinese;
        }
    }
    return CommModeLanguage::English;
}

QStringList UserUiLanguages() {
    QString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = qEnvironmentVariable(name);
        if (!locale.isEmpty()) {
            break;
        }
    }
    QStringList languages;
    const bool plainC = locale.isEmpty() || locale == QLatin1String("C") ||
                        locale == QLatin1String("POSIX") || locale.startsWith(QLatin1String("C."));
    if (!plainC) {
        // LANGUAGE goes ahead of the locale: with LANGUAGE=de:zh_CN and LANG=en_US.UTF-8 the list
        // is de, zh_CN, en_US.UTF-8, so German is passed over and Simplified Chinese wins before
        // English is reached.
        languages = qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        languages << locale;
    }
    return languages;
}

CommModeLanguage UserCommModeLanguage() {
    return CommModeLanguageFor(UserUiLanguages());
}

}  // namespace dialog
