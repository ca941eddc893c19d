#include "Prompts.h"

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <algorithm>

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

// The window manager draws the caption in the title bar, beside the bar's icon and buttons; a
// box only as wide as a short message would cut it ("Set...de"). A bold caption is assumed, and
// four square slots of at least 24 px for the icon and the buttons.
void MakeRoomForCaption(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    const int slot = std::max(24, 2 * metrics.height());
    const int width = metrics.horizontalAdvance(box.windowTitle()) + 4 * slot;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

void CWidgetPrompts::Warning(QWidget* parent, const QString& caption, const QString& text) {
    const ArrowWhileAsking arrow;
    QMessageBox box(QMessageBox::Warning,
                    caption.isEmpty() ? QApplication::applicationName() : caption, text,
                    QMessageBox::Ok, parent);
    MakeRoomForCaption(box);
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
