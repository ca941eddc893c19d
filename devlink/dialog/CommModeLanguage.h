// Which of the dialog's two forms a user gets: the first of the user's languages that one of the
// forms is in (Simplified Chinese or English), else English.
#pragma once

#include <QStringList>

namespace dialog {

enum class CommModeLanguage { English, SimplifiedChinese };

// `uiLanguages` in order of preference, as QLocale::uiLanguages gives them ("zh-CN", "en_US").
CommModeLanguage CommModeLanguageFor(const QStringList& uiLanguages);

// The user's languages as message catalogues are chosen: LANGUAGE's list (unless the locale is
// C), then the locale of LC_ALL, LC_MESSAGES or LANG, the first one set.
QStringList UserUiLanguages();

// The choice for the user's own languages, read afresh on every call.
CommModeLanguage UserCommModeLanguage();

}  // namespace dialog
