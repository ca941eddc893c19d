/*
 * Moves values between Qt controls and a dialog's members, one control per call, in the direction
 * chosen at construction. The exchanges run through ByDirection, which notes the control and then
 * runs either the taking or the showing half, as long as nothing has failed. A check works on the
 * control noted last, so it has to follow its own exchange directly. A failure ends in Fail, which
 * warns, moves the focus and sets the flag that turns later calls into no-ops; in lenient mode it
 * does none of this.
 */
#include "DataExchange.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "Prompts.h"

namespace ddx {

namespace {

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// A decimal number with an optional sign and blanks around it, clamped to [low, high]; nothing
// when the text is not one.
std::optional<int64_t> ReadInteger(const QString& text, bool allowMinus, int64_t low,
                                   int64_t high) {
    // Reads in four steps: blanks, sign, digits, blanks. " -12 " gives -12 when a minus is
    // allowed.
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        // Refuses any minus for an unsigned member, so "-0" is not a number there either.
        if (negative && !allowMinus) {
            return std::nullopt;
        }
        ++i;
    }
    const qsizetype digits = i;
    // Accumulated up to just past the limits; longer runs of digits only stay clamped.
    int64_t magnitude = 0;
    // About 1.1e12, well beyond the 32-bit limits. The last step from just below it reaches about
    // 1.1e13, so int64_t cannot overflow. Further digits are passed over but still count as part
    // of the number: "99999999999" for an int32_t becomes 2147483647.
    constexpr int64_t kCap = int64_t{1} << 40;
    while (i < n && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')) {
        if (magnitude < kCap) {
            magnitude = magnitude * 10 + (text[i].unicode() - u'0');
        }
        ++i;
    }
    // No digit was read, as for an empty text or a lone "+".
    if (i == digits) {
        return std::nullopt;
    }
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    // Something other than blanks follows the digits, as in "12a" or "1 2".
    if (i != n) {
        return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    return std::clamp(value, low, high);
}

}  // namespace

// The prompts are held by reference and the dialog by pointer, so both must outlive this object.
CDataExchange::CDataExchange(CPrompts& prompts, QWidget* dialog, bool saveAndValidate,
                             MessageStyle style)
    : m_Prompts(prompts),
      m_pDialog(dialog),
      m_bSaveAndValidate(saveAndValidate),
      m_Style(std::move(style)) {}

QString CDataExchange::Tr(const char* text) const {
    // The dialog's own wording comes first. Without one, Qt looks the text up in this class's
    // context and gives back the English text when it has no translation.
    if (m_Style.translate != nullptr) {
        QString own = m_Style.translate(text);
        if (!own.isEmpty()) {
            return own;
        }
    }
    return QCoreApplication::translate("ddx::CDataExchange", text);
}

QString CDataExchange::FieldName(const QWidget* control) const {
    // Searches labels at any depth below the dialog. Without a matching buddy the name is empty
    // and Fail leaves the message as it is.
    for (const QLabel* label : m_pDialog->findChildren<QLabel*>()) {
        if (label->buddy() == control) {
            return label->text().trimmed();
        }
    }
    return {};
}

bool CDataExchange::Prepare(QWidget* control) {
    // Noted before the value is touched, because Fail and MaxChars have no other way to know the
    // control.
    m_pLastControl = control;
    return !m_bFailed;
}

template <typename Take, typename Show>
void CDataExchange::ByDirection(QWidget* control, Take take, Show show) {
    if (!Prepare(control)) {
        return;
    }
    if (m_bSaveAndValidate) {
        take();
    } else {
        show();
    }
}

void CDataExchange::Fail(const QString& message) {
    // Returns before the flag is set, so the exchange goes on with the next control.
    if (m_bLenient) {
        return;
    }
    QString text = message;
    // The focus is tested before it is moved below; afterwards the field would always seem to have
    // it.
    if (m_Style.nameField && m_pLastControl != nullptr &&
        QApplication::focusWidget() != m_pLastControl) {
        if (const QString name = FieldName(m_pLastControl); !name.isEmpty()) {
            // The form of arg with two texts replaces both places in one pass, so a "%2" inside
            // the field's name is left alone.
            text = Tr(QT_TRANSLATE_NOOP("ddx::CDataExchange", "%1: %2")).arg(name, message);
        }
    }
    m_Prompts.Warning(m_pDialog, m_Style.caption, text);
    m_bFailed = true;
    if (m_pLastControl != nullptr) {
        // Comes after the warning, so that the field is given the focus last. Its text is selected
        // so that typing replaces it.
        m_pLastControl->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(m_pLastControl)) {
            edit->selectAll();
        }
    }
}

void CDataExchange::SetLimit(QLineEdit* edit, int count) {
    // setMaxLength cuts a longer text: with a count of 5 and 8 characters shown, the limit becomes
    // 8.
    edit->setMaxLength(std::max(count, static_cast<int>(edit->text().size())));
}

void CDataExchange::Text(QLineEdit* edit, QString& value) {
    ByDirection(
        edit, [&] { value = edit->text(); },
        [&] {
            // A limit left from the last show must not cut the new text.
            edit->setMaxLength(std::numeric_limits<int>::max());
            edit->setText(value);
        });
}

void CDataExchange::Text(QLineEdit* edit, std::string& value) {
    // The length is passed along, so zero bytes inside the value are kept. When taking, this text
    // is replaced by the control's.
    QString text = QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size()));
    Text(edit, text);
    if (!m_bSaveAndValidate || m_bFailed) {
        return;
    }
    // Checked first because toLatin1 would put a substitute for other characters without any
    // error.
    const bool latin1 =
        std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    if (!latin1) {
        Fail(Tr("Please enter only Latin-1 characters (Western European)."));
        // Also reached in lenient mode, where Fail says nothing; the member keeps its old value
        // either way.
        return;
    }
    const QByteArray bytes = text.toLatin1();
    value.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
}

template <typename T>
void CDataExchange::Number(QLineEdit* edit, T& value, const char* notANumber) {
    ByDirection(
        edit,
        [&] {
            // The type sets both the sign rule and the limits: for uint32_t, "-1" is refused and
            // "4294967296" is taken as 4294967295.
            const auto read =
                ReadInteger(edit->text(), std::is_signed_v<T>, std::numeric_limits<T>::min(),
                            std::numeric_limits<T>::max());
            if (!read) {
                Fail(Tr(notANumber));
                return;
            }
            value = static_cast<T>(*read);
        },
        [&] { edit->setText(QString::number(value)); });
}

void CDataExchange::Text(QLineEdit* edit, int32_t& value) {
    Number(edit, value, QT_TRANSLATE_NOOP("ddx::CDataExchange", "Please enter an integer."));
}

void CDataExchange::Text(QLineEdit* edit, uint32_t& value) {
    Number(edit, value,
           QT_TRANSLATE_NOOP("ddx::CDataExchange", "Please enter a positive integer."));
}

void CDataExchange::Check(QAbstractButton* box, int32_t& value) {
    // Null for other buttons, such as radio buttons, which have just two states.
    auto* tristate = qobject_cast<QCheckBox*>(box);
    ByDirection(
        box,
        [&] {
            const Qt::CheckState state = tristate != nullptr
                                             ? tristate->checkState()
                                             : (box->isChecked() ? Qt::Checked : Qt::Unchecked);
            if (state == Qt::Unchecked) {
                value = 0;
            } else if (state == Qt::Checked) {
                value = 1;
            } else if (value == 0 || value == 1) {
                // Partly checked turns a 0 or 1 into 2, while a member that holds, say, 5 keeps
                // it.
                value = 2;
            }
        },
        [&] {
            if (value == 0 || value == 1 || tristate == nullptr) {
                box->setChecked(value != 0);
                if (tristate != nullptr) {
                    // Takes away a third state left from an earlier show, so that clicks cannot
                    // reach it.
                    tristate->setTristate(false);
                }
            } else {
                tristate->setCheckState(Qt::PartiallyChecked);
            }
        });
}

void CDataExchange::Index(QComboBox* list, int32_t& value) {
    ByDirection(
        list, [&] { value = list->currentIndex(); },
        [&] { list->setCurrentIndex(value >= 0 && value < list->count() ? value : -1); });
}

void CDataExchange::MaxChars(const QString& value, int count) {
    if (m_bFailed) {
        return;
    }
    if (!m_bSaveAndValidate) {
        // Has to come after Text, which lifts the limit each time it shows a value. A control that
        // is no line edit is passed over.
        if (auto* edit = qobject_cast<QLineEdit*>(m_pLastControl)) {
            SetLimit(edit, count);
        }
        return;
    }
    if (value.size() > count) {
        Fail(Tr("Please enter no more than %1 characters.").arg(count));
    }
}

void CDataExchange::MaxChars(const std::string& value, int count) {
    if (m_bFailed) {
        return;
    }
    if (!m_bSaveAndValidate) {
        // The value is not used when showing, as SetLimit measures the control's own text, so an
        // empty one will do.
        MaxChars(QString(), count);
        return;
    }
    if (value.size() > static_cast<size_t>(count)) {
        Fail(Tr("Please enter no more than %1 characters.").arg(count));
    }
}

template <typename T>
void CDataExchange::Range(T value, T min, T max) {
    if (m_bFailed || !m_bSaveAndValidate) {
        return;
    }
    // Both bounds are allowed: for 1 to 10, 1 and 10 pass while 0 and 11 fail. The member already
    // holds the value by now.
    if (value < min || value > max) {
        Fail(Tr("Please enter an integer between %1 and %2.").arg(min).arg(max));
    }
}

void CDataExchange::MinMax(int32_t value, int32_t min, int32_t max) {
    Range(value, min, max);
}

void CDataExchange::MinMax(uint32_t value, uint32_t min, uint32_t max) {
    Range(value, min, max);
}

void CDataExchange::Validate(bool valid, const QString& message) {
    // The caller works out `valid` and `message` in both directions and even after a failure, so
    // doing so must be harmless then.
    if (m_bFailed || !m_bSaveAndValidate || valid) {
        return;
    }
    Fail(message);
}

}  // namespace ddx
