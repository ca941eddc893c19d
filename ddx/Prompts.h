// The seam through which a window asks the user something: warning boxes and the standard open
// and save dialogs. Windows take a CPrompts by reference; the program passes CWidgetPrompts,
// tests pass a recorder that answers at once.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace ddx {

class CPrompts {
public:
    virtual ~CPrompts() = default;
    // A modal box with the warning icon, `caption` in its title bar (the application's name when
    // empty) and one OK button; returns when the user has dismissed it.
    virtual void Warning(QWidget* parent, const QString& caption, const QString& text) = 0;
    // The standard save dialog with `filter` (Qt's form), no default extension, no initial name
    // and no overwrite question. Empty when cancelled.
    virtual QString SaveFileName(QWidget* parent, const QString& filter) = 0;
    // The standard open dialog; the files chosen (several only when `multiple`), none when
    // cancelled.
    virtual QStringList OpenFileNames(QWidget* parent, const QString& filter, bool multiple) = 0;
};

// The real boxes and dialogs.
class CWidgetPrompts final : public CPrompts {
public:
    void Warning(QWidget* parent, const QString& caption, const QString& text) override;
    QString SaveFileName(QWidget* parent, const QString& filter) override;
    QStringList OpenFileNames(QWidget* parent, const QString& filter, bool multiple) override;
};

// A filter in the framework's "Name|patterns|Name|patterns|" form (patterns separated by ';')
// turned into Qt's "Name (patterns);;..." form. "*.*" means every file there, so it becomes "*";
// a name that already ends in its own patterns, as in "Tot File(*.tot)", is kept as it is.
QString QtFileFilter(const QString& framework);

}  // namespace ddx
