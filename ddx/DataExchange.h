// Validated data exchange between a dialog's controls and its members, in the dialog
// framework's manner: a dialog's exchange function calls one exchange per control, in a fixed
// order, each optionally followed by a check of the value just exchanged. Shown (members to
// controls), every call sets its control; taken (controls to members), a text that does not
// read as the member's type, or a value that fails its check, brings the framework's message,
// puts the focus on the control, and stops the exchange: the members exchanged before it (and a
// number that was read but failed its range) have been taken, the ones after it keep their
// values.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QWidget;

namespace ddx {

class CPrompts;

// How a dialog's messages read. The defaults: the application's name as the box's caption, the
// framework's English texts, and no field names.
struct MessageStyle {
    QString caption;
    // The dialog's own wording of one of the English texts below (and of "%1: %2", a field's
    // name before a message); null, or an empty answer, keeps the English text.
    QString (*translate)(const char* english) = nullptr;
    // A message about a field that does not have the focus names it first, so that the user knows
    // which one is meant: the text of the label whose buddy the field is.
    bool nameField = false;
};

class CDataExchange {
public:
    // `prompts` shows the messages, with `dialog` as their parent. `saveAndValidate`: true takes
    // the controls' values, false shows the members.
    CDataExchange(CPrompts& prompts, QWidget* dialog, bool saveAndValidate,
                  MessageStyle style = {});

    bool SaveAndValidate() const { return m_bSaveAndValidate; }
    // A value failed: the message has been shown and every later call does nothing.
    bool Failed() const { return m_bFailed; }

    // Texts. 8-bit members hold one byte per character (Latin-1), so that every byte a terminal
    // sends survives a round trip through the control; a character beyond Latin-1 cannot be
    // stored and brings "Please enter only Latin-1 characters (Western European).".
    void Text(QLineEdit* edit, QString& value);
    void Text(QLineEdit* edit, std::string& value);
    // Decimal integers, blanks around them allowed. A number beyond the member's type is taken
    // as the nearest value it can hold. Not a number: "Please enter an integer.".
    void Text(QLineEdit* edit, int32_t& value);
    // As above without a sign: "Please enter a positive integer.".
    void Text(QLineEdit* edit, uint32_t& value);
    // 0 unchecked, 1 checked; any other state is shown as partly checked and, left so, taken
    // back unchanged.
    void Check(QAbstractButton* box, int32_t& value);
    // The index of a list's selected item, -1 for none; shown, an index outside the list
    // selects nothing.
    void Index(QComboBox* list, int32_t& value);

    // Checks of the value just exchanged with the last control. Shown, MaxChars sets the
    // control's input limit (never below the length of the text it shows, which stays whole).
    void MaxChars(const QString& value, int count);
    void MaxChars(const std::string& value, int count);
    void MinMax(int32_t value, int32_t min, int32_t max);
    void MinMax(uint32_t value, uint32_t min, uint32_t max);
    // A check of the dialog's own: `message` when the value just taken is not `valid`.
    void Validate(bool valid, const QString& message);

    // Controls the user is not asked for now, such as a section of the dialog that is switched
    // off: while lenient, a text that does not read as its member's type leaves the member as it
    // was, and no failed check is reported or stops the exchange.
    void SetLenient(bool lenient) { m_bLenient = lenient; }

private:
    bool Prepare(QWidget* control);
    // One control in this exchange's direction: `take` reads the value from it, `show` puts the
    // value into it; neither runs once a value failed.
    template <typename Take, typename Show>
    void ByDirection(QWidget* control, Take take, Show show);
    template <typename T>
    void Number(QLineEdit* edit, T& value, const char* notANumber);
    template <typename T>
    void Range(T value, T min, T max);
    void Fail(const QString& message);
    QString Tr(const char* text) const;
    QString FieldName(const QWidget* control) const;
    static void SetLimit(QLineEdit* edit, int count);

    CPrompts& m_Prompts;
    QWidget* m_pDialog;
    bool m_bSaveAndValidate;
    MessageStyle m_Style;
    bool m_bFailed = false;
    bool m_bLenient = false;
    QWidget* m_pLastControl = nullptr;
};

// Runs `exchange(dx)` in one direction; true when every value was taken (always, when shown).
template <typename Exchange>
bool UpdateData(CPrompts& prompts, QWidget* dialog, bool saveAndValidate, Exchange&& exchange,
                const MessageStyle& style = {}) {
    CDataExchange dx(prompts, dialog, saveAndValidate, style);
    exchange(dx);
    return !dx.Failed();
}

}  // namespace ddx
