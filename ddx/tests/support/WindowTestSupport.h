// Helpers of the window tests (Setnode's window, the connection settings dialog): finding
// controls, typing and clicking as a user would, checking places against a dialog template, and
// answering a modal dialog from the event loop it runs.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <utility>

namespace windowtest {

// The control of `window` named `name`; a missing one stops the test program.
template <typename T = QLineEdit>
T* Control(const QWidget* window, const char* name) {
    auto* control = window->findChild<T*>(QLatin1String(name));
    if (control == nullptr) {
        qFatal("no control %s", name);
    }
    return control;
}

// Replaces an edit box's text by typing, as a user would: one key per character, those beyond
// ASCII (and surrogate pairs) included.
inline void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
        i += n - 1;
    }
}

// Clicks away from the text: on the box of a check or radio button, on a push button's face.
inline void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// Shows `window` and waits until it is the active one; false when it never becomes so.
inline bool ShowActive(QWidget* window) {
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// Equal but for the rounding of the two conversions.
inline bool Near(const QRect& a, const QRect& b) {
    return std::abs(a.left() - b.left()) <= 1 && std::abs(a.top() - b.top()) <= 1 &&
           std::abs(a.right() - b.right()) <= 1 && std::abs(a.bottom() - b.bottom()) <= 1;
}

// Where `widget` sits, to compare with the template's `rect`: a label may have grown to fit its
// text, away from the side it is aligned to.
inline QRect PlaceAgainst(const QWidget* widget, const QRect& rect) {
    QRect actual = widget->geometry();
    if (const auto* label = qobject_cast<const QLabel*>(widget);
        label != nullptr && actual.width() > rect.width()) {
        if (label->alignment() & Qt::AlignRight) {
            actual.setLeft(actual.right() + 1 - rect.width());
        } else {
            actual.setWidth(rect.width());
        }
    }
    return actual;
}

// "x,y wxh", for a failure's message.
inline QString Geometry(const QWidget* widget) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(widget->x())
        .arg(widget->y())
        .arg(widget->width())
        .arg(widget->height());
}

// Runs `act` on the modal dialog once it shows, polling from the event loop that the dialog
// runs; closes it afterwards if `act` left it open, so that a failing test cannot hang. Acts on
// one dialog only.
class ModalDriver {
public:
    explicit ModalDriver(std::function<void(QWidget*)> act) : m_act(std::move(act)) {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { Poll(); });
        m_timer.start(10);
    }

private:
    void Poll() {
        QWidget* dlg = QApplication::activeModalWidget();
        if (dlg == nullptr || !dlg->isVisible()) {
            return;
        }
        m_timer.stop();
        m_act(dlg);
        if (dlg->isVisible()) {
            dlg->close();
        }
    }

    std::function<void(QWidget*)> m_act;
    QTimer m_timer;
};

}  // namespace windowtest
