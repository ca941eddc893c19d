#include "Prompts.h"

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QMessageBox>

namespace ddx {

namespace {

// A box shown in the middle of an action that holds the wait cursor must still show the arrow
// over itself, or the user cannot tell that it waits for them.
class ArrowWhileAsking {
public:
    ArrowWhileAsking() : m_override(QApplication::overrideCursor() != nullptr) {
        if (m_override) {
            QApplication::setOverrideCursor(Qt::ArrowCursor);
        }
    }
    ~ArrowWhileAsking() {
        if (m_override) {
            QApplication::restoreOverrideCursor();
        }
    }
    ArrowWhileAsking(const ArrowWhileAsking&) = delete;
    ArrowWhileAsking& operator=(const ArrowWhileAsking&) = delete;

private:
    bool m_override;
};

}  // namespace

void CWidgetPrompts::Warning(QWidget* parent, const QString& text) {
    const ArrowWhileAsking arrow;
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

QString CWidgetPrompts::SaveFileName(QWidget* parent, const QString& filter) {
    const ArrowWhileAsking arrow;
    return QFileDialog::getSaveFileName(parent, QString(), QString(), filter, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

QStringList CWidgetPrompts::OpenFileNames(QWidget* parent, const QString& filter, bool multiple) {
    const ArrowWhileAsking arrow;
    if (multiple) {
        return QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
    }
    const QString file = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    return file.isEmpty() ? QStringList() : QStringList{file};
}

QString QtFileFilter(const QString& framework) {
    const QStringList parts = framework.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& name = parts[i];
        const QString& patterns = parts[i + 1];
        if (name.isEmpty() && patterns.isEmpty()) {
            break;  // "||" ends the list
        }
        QStringList qtPatterns = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : qtPatterns) {
            p = p.trimmed();
            if (p == QLatin1String("*.*")) {
                p = QStringLiteral("*");
            }
        }
        const QString joined = qtPatterns.join(QLatin1Char(' '));
        const bool namesItself =
            name.endsWith(QLatin1Char('(') + patterns + QLatin1Char(')')) && joined == patterns;
        filters << (namesItself ? name : name + QStringLiteral(" (") + joined + QLatin1Char(')'));
    }
    return filters.join(QStringLiteral(";;"));
}

}  // namespace ddx
