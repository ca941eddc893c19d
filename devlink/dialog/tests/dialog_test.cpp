// The "COMM Mode" dialog driven as a user would (keys and clicks on the real controls), in both
// languages. Validation messages are answered by a recording seam.
#include "dialog_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "DialogUnits.h"
#include "TR750ViaDev.h"

// Lets the language travel through QVariant, as the test data columns need. It stands at global
// scope and ahead of the first addColumn and QFETCH that use the type.
Q_DECLARE_METATYPE(dialog::CommModeLanguage)

namespace {

using dialog::CommModeLanguage;
using Dlg = CTR750ViaDeviceDlg;
using windowtest::Near;

// Compared word for word with what the dialog reports. When the message names its field, the tests
// put the label's text and ": " in front of it.
const QString kInteger = QStringLiteral("Please enter an integer.");

// The template: id, English text and place, Chinese text and place (dialog units).
struct TemplateRow {
    int id;
    // Empty for a control that shows no text of its own; Shown gives an empty string for those, so
    // the same comparison serves every row.
    const char* english;
    QRect englishRect;
    const char* chinese;
    QRect chineseRect;
};
// One row for each of the 22 control ids. The rectangles are x, y, width and height in dialog
// units, so they turn into pixels only through MapDialogRect and the form's font.
const TemplateRow kTemplate[] = {
    {Dlg::kSerialFrame, "", {6, 5, 116, 46}, "", {6, 6, 116, 46}},
    {Dlg::kSerialMode, "RS - 232/485", {12, 6, 58, 8}, "RS - 232/485", {12, 7, 58, 8}},
    {Dlg::kNetworkFrame, "", {6, 55, 116, 82}, "", {6, 56, 116, 84}},
    {Dlg::kNetworkMode, "Network", {12, 56, 45, 8}, "网络", {12, 57, 36, 8}},
    {Dlg::kComPortList, "", {50, 18, 46, 69}, "", {50, 18, 46, 69}},
    {Dlg::kDeviceIdEdit, "", {44, 159, 28, 12}, "", {44, 160, 28, 12}},
    {Dlg::kDeviceIdLabel, "Device ID", {6, 159, 36, 12}, "机号", {6, 160, 36, 12}},
    {Dlg::kComPortLabel, "Port", {12, 18, 36, 12}, "COM口号", {12, 18, 36, 12}},
    {Dlg::kBaudRateList, "", {50, 32, 46, 69}, "", {50, 32, 46, 69}},
    {Dlg::kBaudRateLabel, "Baudrate", {12, 32, 36, 12}, "波特率", {12, 32, 36, 12}},
    {Dlg::kIpAddressEdit, "", {50, 68, 66, 12}, "", {50, 68, 66, 12}},
    {Dlg::kNetPortEdit, "", {50, 82, 46, 12}, "", {50, 82, 46, 12}},
    {Dlg::kNetPortLabel, "Port No.", {12, 82, 36, 12}, "端口号", {12, 82, 36, 12}},
    {Dlg::kIpAddressLabel, "IP Address", {12, 68, 36, 12}, "IP 地址", {12, 68, 36, 12}},
    {Dlg::kSetButton, "Set", {77, 158, 45, 14}, "设置", {77, 159, 45, 14}},
    {Dlg::kPasswordEdit, "", {50, 96, 46, 12}, "", {50, 96, 46, 12}},
    {Dlg::kPasswordLabel, "Password", {12, 96, 36, 12}, "密码", {12, 96, 36, 12}},
    {Dlg::kTimeoutEdit, "", {50, 110, 30, 12}, "", {50, 110, 30, 12}},
    {Dlg::kTimeoutLabel, "TimeOut", {12, 110, 36, 12}, "超时", {12, 110, 36, 12}},
    {Dlg::kUdpBox, "UDP", {50, 124, 26, 10}, "UDP", {50, 124, 23, 10}},
    {Dlg::kMsLabel, "(ms)", {82, 110, 24, 12}, "(毫秒)", {82, 110, 24, 12}},
    {Dlg::kUsbMode, "USB", {12, 142, 45, 8}, "USB", {12, 142, 40, 8}},
};

// The controls of each section, and the ones no mode disables.
const QList<int> kSerialSection = {Dlg::kComPortLabel, Dlg::kComPortList, Dlg::kBaudRateLabel,
                                   Dlg::kBaudRateList};
// Together with the serial section and the always enabled controls this covers every id once (4 +
// 10 + 8 = 22), so a new control has to be added to one of the three lists.
const QList<int> kNetworkSection = {Dlg::kIpAddressLabel, Dlg::kIpAddressEdit, Dlg::kNetPortLabel,
                                    Dlg::kNetPortEdit,    Dlg::kPasswordLabel, Dlg::kPasswordEdit,
                                    Dlg::kTimeoutLabel,   Dlg::kTimeoutEdit,   Dlg::kMsLabel,
                                    Dlg::kUdpBox};
const QList<int> kAlwaysEnabled = {Dlg::kDeviceIdLabel, Dlg::kDeviceIdEdit, Dlg::kSerialMode,
                                   Dlg::kNetworkMode,   Dlg::kUsbMode,      Dlg::kSerialFrame,
                                   Dlg::kNetworkFrame,  Dlg::kSetButton};

// QAbstractButton covers the radio buttons, the check box and the push button alike. Edits, lists
// and plain frames fall through to the empty string.
QString Shown(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    return {};
}

// The settings copy, to see that nothing changed.
QList<QVariant> Copy(const Dlg& d) {
    // Reads the dialog's public members, not its controls, so text that was typed but not yet
    // taken by Set does not show up here. As one list, two snapshots compare in a single step.
    return {
        d.m_nDeviceId, d.m_nCommPort,    d.m_nBaudRate, QString::fromStdString(d.m_strIpAddress),
        d.m_nNetPort,  d.m_nNetPassword, d.m_nTimeout,  d.m_nCallType};
}

// A valid network setup for tests that need that section enabled. The time-out lies above the
// floor of 5000, so it passes through opening and Set unchanged; the members not set here keep
// their defaults, and some tests rely on that.
void NetworkSettings(Dlg& d) {
    d.m_nCallType = CALL_TCP;
    d.m_strIpAddress = "10.0.0.7";
    d.m_nNetPort = 5005;
    d.m_nTimeout = 6000;
}

}  // namespace

// Runs after each test function and each data row. The dialog goes first because it holds a
// reference to the prompts.
void CommModeDialogTest::cleanup() {
    m_dlg.reset();
    m_prompts.reset();
}

// Builds a fresh dialog with its own recorder, lets `edit` fill the settings copy, then shows it.
// The order matters: the first showing loads the controls from the copy, so a later change to the
// members would not reach them. A test may call it repeatedly.
CTR750ViaDeviceDlg& CommModeDialogTest::Open(CommModeLanguage language,
                                             const std::function<void(CTR750ViaDeviceDlg&)>& edit) {
    // The old dialog must be gone before its prompts are replaced on the next line, since it
    // refers to them.
    m_dlg.reset();
    m_prompts = std::make_unique<windowtest::RecordingPrompts>();
    m_dlg = std::make_unique<CTR750ViaDeviceDlg>(*m_prompts, language);
    // Calling an empty std::function would throw, so a test that is content with the defaults
    // skips this step.
    if (edit) {
        edit(*m_dlg);
    }
    if (!windowtest::ShowActive(m_dlg.get())) {
        // Ends the whole run: without an active window the focus and key checks of the tests would
        // fail for reasons that have nothing to do with the dialog.
        qFatal("the dialog did not become active");
    }
    return *m_dlg;
}

void CommModeDialogTest::Type(int id, const QString& text) {
    windowtest::Type(Control(id), text);
}

// Chooses by keyboard as a user would: Home goes to the first item, then Down steps to the wanted
// one, so COM7 takes Home and six Downs. The list must be enabled, which means that its mode has
// to be chosen first.
void CommModeDialogTest::Pick(int id, const QString& item) {
    auto* list = Control<QComboBox>(id);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Home);
    // Bounded by the item count, so that an item the list does not have ends the loop instead of
    // hanging the test.
    for (int i = 0; i < list->count() && list->currentText() != item; ++i) {
        QTest::keyClick(list, Qt::Key_Down);
    }
    // A failure here marks the test as failed but returns only from this helper; the calling test
    // goes on with its next line.
    QCOMPARE(list->currentText(), item);
}

// Goes through the common button base, so one helper serves the mode buttons, the UDP box and Set.
void CommModeDialogTest::Click(int id) {
    windowtest::Click(Control<QAbstractButton>(id));
}

// The caption and font that each form must carry. The font matters beyond its looks, because the
// dialog units of the whole layout are measured by it.
void CommModeDialogTest::templateOfEachLanguage_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("points");
    QTest::newRow("English") << CommModeLanguage::English << QStringLiteral("COMM Mode")
                             << QStringLiteral("System") << 10;
    QTest::newRow("Chinese") << CommModeLanguage::SimplifiedChinese << QStringLiteral("通讯方式")
                             << QStringLiteral("宋体") << 12;
}

// Checks what belongs to the window as a whole: caption, font, size, icon, frame and the general
// traits of the fields. Places and texts of single controls are left to
// controlsSitWhereTheTemplatePutsThem.
void CommModeDialogTest::templateOfEachLanguage() {
    QFETCH(CommModeLanguage, language);
    QFETCH(QString, caption);
    QFETCH(QString, family);
    QFETCH(int, points);
    const Dlg& dlg = Open(language);
    QCOMPARE(dlg.windowTitle(), caption);
    QCOMPARE(dlg.font().family(), family);
    QCOMPARE(dlg.font().pointSize(), points);
    // Both forms are 128 by 178 dialog units. The comparison goes through Near, as converting
    // units to pixels involves rounding.
    QVERIFY(
        Near(QRect(QPoint(), dlg.size()), ddx::MapDialogRect(dlg.font(), QRect(0, 0, 128, 178))));
    // Equal limits are what a fixed size looks like from outside: the user cannot resize the
    // window.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    // The library's own icon, not an empty one nor the window manager's.
    QVERIFY(!dlg.windowIcon().pixmap(16, 16).isNull());
    QVERIFY(!dlg.windowIcon().pixmap(32, 32).isNull());
    QVERIFY(!(dlg.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(Control(Dlg::kPasswordEdit)->echoMode(), QLineEdit::Password);
    // Every edit field centres its text, the address as well as the numbers.
    for (const int id : {Dlg::kDeviceIdEdit, Dlg::kIpAddressEdit, Dlg::kNetPortEdit,
                         Dlg::kPasswordEdit, Dlg::kTimeoutEdit}) {
        QVERIFY2(Control(id)->alignment() & Qt::AlignHCenter, qPrintable(QString::number(id)));
    }
    // Set turns the lists' choice into an index and an item's text, so neither list may accept
    // free typing.
    QVERIFY(!Control<QComboBox>(Dlg::kComPortList)->isEditable());
    QVERIFY(!Control<QComboBox>(Dlg::kBaudRateList)->isEditable());
}

void CommModeDialogTest::eachIdIsOneControlOfItsKind_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::newRow("English") << CommModeLanguage::English;
    QTest::newRow("Chinese") << CommModeLanguage::SimplifiedChinese;
}

// The template's kinds: group box, radio button, drop-down list, edit, label, push button and
// check box; each id names a control of its own.
void CommModeDialogTest::eachIdIsOneControlOfItsKind() {
    // Walks all 22 ids and collects the widgets met so far, which catches both a missing control
    // and two ids that lead to the same one.
    QFETCH(CommModeLanguage, language);
    static const std::pair<int, const char*> kKinds[] = {
        {Dlg::kSerialFrame, "QFrame"},      {Dlg::kSerialMode, "QRadioButton"},
        {Dlg::kNetworkFrame, "QFrame"},     {Dlg::kNetworkMode, "QRadioButton"},
        {Dlg::kComPortList, "QComboBox"},   {Dlg::kDeviceIdEdit, "QLineEdit"},
        {Dlg::kDeviceIdLabel, "QLabel"},    {Dlg::kComPortLabel, "QLabel"},
        {Dlg::kBaudRateList, "QComboBox"},  {Dlg::kBaudRateLabel, "QLabel"},
        {Dlg::kIpAddressEdit, "QLineEdit"}, {Dlg::kNetPortEdit, "QLineEdit"},
        {Dlg::kNetPortLabel, "QLabel"},     {Dlg::kIpAddressLabel, "QLabel"},
        {Dlg::kSetButton, "QPushButton"},   {Dlg::kPasswordEdit, "QLineEdit"},
        {Dlg::kPasswordLabel, "QLabel"},    {Dlg::kTimeoutEdit, "QLineEdit"},
        {Dlg::kTimeoutLabel, "QLabel"},     {Dlg::kUdpBox, "QCheckBox"},
        {Dlg::kMsLabel, "QLabel"},          {Dlg::kUsbMode, "QRadioButton"},
    };
    Open(language);
    QSet<QWidget*> seen;
    for (const auto& [id, kind] : kKinds) {
        QWidget* widget = m_dlg->GetDlgItem(id);
        QVERIFY2(widget != nullptr, qPrintable(QString::number(id)));
        // Compares the exact class name, which is stricter than a cast: QLabel derives from
        // QFrame, so a label in a frame's place would pass qobject_cast but fails here.
        QCOMPARE(widget->metaObject()->className(), kind);
        QVERIFY2(!seen.contains(widget), qPrintable(widget->objectName()));
        seen.insert(widget);
    }
}

// Turns each template row into two test rows, one per language, named by id as in "1009 English".
// The 22 controls give 44 rows, so a failure points at one control of one form.
void CommModeDialogTest::controlsSitWhereTheTemplatePutsThem_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("dialogUnits");
    for (const TemplateRow& row : kTemplate) {
        QTest::addRow("%d English", row.id) << CommModeLanguage::English << row.id
                                            << QString::fromUtf8(row.english) << row.englishRect;
        QTest::addRow("%d Chinese", row.id) << CommModeLanguage::SimplifiedChinese << row.id
                                            << QString::fromUtf8(row.chinese) << row.chineseRect;
    }
}

void CommModeDialogTest::controlsSitWhereTheTemplatePutsThem() {
    QFETCH(CommModeLanguage, language);
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(QRect, dialogUnits);
    Open(language);
    QWidget* widget = m_dlg->GetDlgItem(id);
    QVERIFY(widget != nullptr);
    // Mapped with the dialog's own font, since the two forms use different ones and the same units
    // give different pixels in each.
    const QRect rect = ddx::MapDialogRect(m_dlg->font(), dialogUnits);
    QRect actual = windowtest::PlaceAgainst(widget, rect);
    if (qobject_cast<QComboBox*>(widget) != nullptr) {
        // A list's template height is that of its open list; the closed box is one line.
        actual.setHeight(rect.height());
    }
    // Only the top edge is left out: setTop keeps the bottom where it is, so the frame's left,
    // right and bottom edges are still compared with the template.
    if (id == Dlg::kSerialFrame || id == Dlg::kNetworkFrame) {
        // The top line runs through the mode button (modeButtonsSitOnTheirFrameLines).
        actual.setTop(rect.top());
    }
    QVERIFY2(Near(actual, rect), qPrintable(windowtest::Geometry(widget)));
    QCOMPARE(Shown(widget), text);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Checks both directions: the device ID's label must be right-aligned, and no other label
        // may be.
        QCOMPARE(bool(label->alignment() & Qt::AlignRight), id == Dlg::kDeviceIdLabel);
    }
}

void CommModeDialogTest::labelsAreNotCut_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::newRow("English") << CommModeLanguage::English;
    QTest::newRow("Chinese") << CommModeLanguage::SimplifiedChinese;
}

// Measures each label's text in its own font against the label's width. It guards against a font
// or a translation that needs more room than the template gives.
void CommModeDialogTest::labelsAreNotCut() {
    QFETCH(CommModeLanguage, language);
    Open(language);
    // Gathers every cut label before failing, so one run names them all. A text that needs 40
    // pixels in a label of 36 is listed as "text 40>36".
    QStringList cut;
    for (auto* label : m_dlg->findChildren<QLabel*>()) {
        const int needed = label->fontMetrics().horizontalAdvance(label->text());
        if (needed > label->width()) {
            cut << QStringLiteral("%1 %2>%3").arg(label->text()).arg(needed).arg(label->width());
        }
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(", "))));
}

void CommModeDialogTest::tabFollowsTheTemplateOrder() {
    // Every control that can take the focus, in template order, as the focus chain has them
    // (of the mode buttons, Tab reaches the marked one only, as in any group of them).
    const QList<int> expected = {Dlg::kSerialMode,   Dlg::kNetworkMode,  Dlg::kComPortList,
                                 Dlg::kDeviceIdEdit, Dlg::kBaudRateList, Dlg::kIpAddressEdit,
                                 Dlg::kNetPortEdit,  Dlg::kSetButton,    Dlg::kPasswordEdit,
                                 Dlg::kTimeoutEdit,  Dlg::kUdpBox,       Dlg::kUsbMode};
    // Opened on TCP so that the network fields can take the focus in the second half, while the
    // serial lists stay disabled and must be skipped.
    Open(CommModeLanguage::English, NetworkSettings);
    QStringList want;
    for (const int id : expected) {
        want << m_dlg->GetDlgItem(id)->objectName();
    }
    QStringList chain;
    QWidget* first = m_dlg->GetDlgItem(expected.first());
    QWidget* w = first;
    // The focus chain is a ring that also holds labels, frames and the dialog itself. It is walked
    // once round from the first expected control, and only the expected names are kept; testing at
    // the end lets the start be visited before it ends the loop.
    do {
        if (want.contains(w->objectName())) {
            chain << w->objectName();
        }
        w = w->nextInFocusChain();
    } while (w != first);
    // Joined into one line, so that a failure prints both orders in full instead of the first
    // difference.
    QCOMPARE(chain.join(QLatin1Char(' ')), want.join(QLatin1Char(' ')));

    // With the network section on, Tab walks from the device ID through the enabled ones.
    Control(Dlg::kDeviceIdEdit)->setFocus();
    // The baud rate list is passed over because it is disabled, and the serial and USB buttons
    // because only the marked mode button accepts Tab. After the UDP box the walk therefore wraps
    // round to Network, skips the disabled port list and ends at the device ID, where it began.
    for (const int id :
         {Dlg::kIpAddressEdit, Dlg::kNetPortEdit, Dlg::kSetButton, Dlg::kPasswordEdit,
          Dlg::kTimeoutEdit, Dlg::kUdpBox, Dlg::kNetworkMode, Dlg::kDeviceIdEdit}) {
        // Sent to whichever widget has the focus now, as each press moves it on.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY2(QApplication::focusWidget() == m_dlg->GetDlgItem(id),
                 qPrintable(QApplication::focusWidget()->objectName()));
    }
}

// The types are plain numbers, as a host would store them. Everything that is neither serial, TCP
// nor UDP opens as USB, including 0 and the unknown 77.
void CommModeDialogTest::opensOnTheStoredType_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("udp");
    QTest::newRow("1 serial") << 1 << int(Dlg::kSerialMode) << false;
    QTest::newRow("2 TCP") << 2 << int(Dlg::kNetworkMode) << false;
    QTest::newRow("3 UDP") << 3 << int(Dlg::kNetworkMode) << true;
    QTest::newRow("4 USB serial") << 4 << int(Dlg::kUsbMode) << false;
    QTest::newRow("5 USB disk") << 5 << int(Dlg::kUsbMode) << false;
    QTest::newRow("0") << 0 << int(Dlg::kUsbMode) << false;
    QTest::newRow("77") << 77 << int(Dlg::kUsbMode) << false;
}

// Follows a stored type through the whole dialog: the marked button, the UDP box, which section is
// enabled, and the type that comes back from Set.
void CommModeDialogTest::opensOnTheStoredType() {
    QFETCH(int, type);
    QFETCH(int, mode);
    QFETCH(bool, udp);
    Open(CommModeLanguage::English, [type](Dlg& d) { d.m_nCallType = type; });
    for (const int id : {Dlg::kSerialMode, Dlg::kNetworkMode, Dlg::kUsbMode}) {
        QCOMPARE(Control<QRadioButton>(id)->isChecked(), id == mode);
    }
    QCOMPARE(Control<QCheckBox>(Dlg::kUdpBox)->isChecked(), udp);
    // A section is enabled exactly when its mode is chosen; with USB both sections are off.
    for (const int id : kSerialSection) {
        QCOMPARE(m_dlg->GetDlgItem(id)->isEnabled(), mode == Dlg::kSerialMode);
    }
    for (const int id : kNetworkSection) {
        QCOMPARE(m_dlg->GetDlgItem(id)->isEnabled(), mode == Dlg::kNetworkMode);
    }
    for (const int id : kAlwaysEnabled) {
        QVERIFY(m_dlg->GetDlgItem(id)->isEnabled());
    }

    // Set without a change gives the type the mode stands for.
    QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);
    Click(Dlg::kSetButton);
    QCOMPARE(accepted.size(), 1);
    // Serial gives 1, USB 4, and the network 3 or 2 by the UDP box. The way back is not the
    // identity: a stored 5, 0 or 77 opens as USB and is stored as 4.
    const int expected = mode == Dlg::kSerialMode ? 1 : mode == Dlg::kUsbMode ? 4 : udp ? 3 : 2;
    QCOMPARE(m_dlg->m_nCallType, expected);
    // The defaults must read without complaint in every mode, or Set would be stopped on a dialog
    // nobody has touched.
    QVERIFY(m_prompts->warnings.isEmpty());
}

// `type` is the number the settings copy must hold after Set.
void CommModeDialogTest::setGivesTheTypeOfTheChosenMode_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("tickUdp");
    QTest::addColumn<int>("type");
    QTest::newRow("serial") << int(Dlg::kSerialMode) << false << 1;
    QTest::newRow("network") << int(Dlg::kNetworkMode) << false << 2;
    QTest::newRow("network UDP") << int(Dlg::kNetworkMode) << true << 3;
    QTest::newRow("USB") << int(Dlg::kUsbMode) << false << 4;
    // The box only counts for the network.
    QTest::newRow("serial UDP") << int(Dlg::kSerialMode) << true << 1;
}

void CommModeDialogTest::setGivesTheTypeOfTheChosenMode() {
    QFETCH(int, mode);
    QFETCH(bool, tickUdp);
    QFETCH(int, type);
    // Starts on the network whatever mode is tested, because the UDP box can be clicked only while
    // that section is enabled.
    Open(CommModeLanguage::English, NetworkSettings);
    QVERIFY(!Control<QCheckBox>(Dlg::kUdpBox)->isChecked());
    // Ticked before the mode is chosen: in the "serial UDP" row the box is already disabled once
    // serial is picked, yet it stays ticked.
    if (tickUdp) {
        Click(Dlg::kUdpBox);
        QVERIFY(Control<QCheckBox>(Dlg::kUdpBox)->isChecked());
    }
    Click(mode);
    QVERIFY(Control<QRadioButton>(mode)->isChecked());
    QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);
    Click(Dlg::kSetButton);
    QCOMPARE(accepted.size(), 1);
    // For "serial UDP" the tick is still read from the box, but the type is decided by the mode
    // first, so the result is 1 and not 3.
    QCOMPARE(m_dlg->m_nCallType, type);
}

// The selected item is the first whose text begins with the stored number, and a number that none
// begins with is appended. So 14400 becomes a sixth item, while 1920 finds 19200.
void CommModeDialogTest::baudRateList_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("selected");
    const QStringList five = {"9600", "19200", "38400", "57600", "115200"};
    QTest::newRow("listed") << 57600 << five << QStringLiteral("57600");
    QTest::newRow("14400 is added") << 14400 << (five + QStringList{"14400"}) << "14400";
    QTest::newRow("1920 begins 19200") << 1920 << five << QStringLiteral("19200");
    // Both 19200 and 115200 begin with 1; the earlier one in the list wins.
    QTest::newRow("1 begins 19200") << 1 << five << QStringLiteral("19200");
    // No listed rate begins with 0, so even this value gets an item and is given back unchanged by
    // Set.
    QTest::newRow("0 is added") << 0 << (five + QStringList{"0"}) << "0";
    QTest::newRow("negative is added") << -5 << (five + QStringList{"-5"}) << "-5";
}

void CommModeDialogTest::baudRateList() {
    QFETCH(int, stored);
    QFETCH(QStringList, items);
    QFETCH(QString, selected);
    // Serial is chosen so that the list is enabled, as it is when a user picks a rate.
    Open(CommModeLanguage::English, [stored](Dlg& d) {
        d.m_nBaudRate = stored;
        d.m_nCallType = CALL_SERIAL;
    });
    auto* list = Control<QComboBox>(Dlg::kBaudRateList);
    QStringList shown;
    for (int i = 0; i < list->count(); ++i) {
        shown << list->itemText(i);
    }
    // The whole list is compared, so a rate that was already found must not be added a second
    // time.
    QCOMPARE(shown, items);
    QCOMPARE(list->currentText(), selected);

    // What Set stores is the selected item, not the number the dialog was opened with: 1920 and 1
    // both come back as 19200, and -5 as 0.
    Click(Dlg::kSetButton);
    // The selected item's text as an unsigned number; one that is not gives 0.
    const int expected = selected.toInt() < 0 ? 0 : selected.toInt();
    QCOMPARE(m_dlg->m_nBaudRate, expected);
}

// Gives every member of the copy a value of its own, so that two fields loaded from each other's
// members would be noticed.
void CommModeDialogTest::opensWithTheStoredValues() {
    Open(CommModeLanguage::English, [](Dlg& d) {
        d.m_nCallType = CALL_UDP;
        d.m_nDeviceId = 42;
        d.m_nCommPort = 3;
        d.m_strIpAddress = "terminal.example";
        d.m_nNetPort = 6001;
        d.m_nNetPassword = 1234;
        d.m_nTimeout = 100;  // below the floor
    });
    QCOMPARE(Control(Dlg::kDeviceIdEdit)->text(), QStringLiteral("42"));
    QCOMPARE(Control<QComboBox>(Dlg::kComPortList)->currentText(), QStringLiteral("COM3"));
    // The list runs from COM1 to COM10, so an item's index is its port number less one and the
    // last index is 9.
    QCOMPARE(Control<QComboBox>(Dlg::kComPortList)->count(), 10);
    QCOMPARE(Control<QComboBox>(Dlg::kComPortList)->itemText(9), QStringLiteral("COM10"));
    QCOMPARE(Control(Dlg::kIpAddressEdit)->text(), QStringLiteral("terminal.example"));
    QCOMPARE(Control(Dlg::kNetPortEdit)->text(), QStringLiteral("6001"));
    QCOMPARE(Control(Dlg::kPasswordEdit)->text(), QStringLiteral("1234"));
    QCOMPARE(Control(Dlg::kTimeoutEdit)->text(), QStringLiteral("5000"));
    // Opening changed nothing of the copy yet.
    QCOMPARE(m_dlg->m_nTimeout, 100);
}

// The list index is the port less one, so 0, 11 and -3 give -1, 10 and -4, none of them within 0
// to 9, and nothing is selected.
void CommModeDialogTest::comPortOutsideTheListSelectsNothing() {
    for (const int port : {0, 11, -3}) {
        Open(CommModeLanguage::English, [port](Dlg& d) {
            d.m_nCommPort = port;
            d.m_nCallType = CALL_SERIAL;
        });
        QCOMPARE(Control<QComboBox>(Dlg::kComPortList)->currentIndex(), -1);
        Click(Dlg::kSetButton);
        // No selection is index -1, and Set adds one to it: the copy ends up with 0 even where it
        // held 11 or -3 before.
        QCOMPARE(m_dlg->m_nCommPort, 0);
        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
    }
    // Picking one then stores it.
    Open(CommModeLanguage::English, [](Dlg& d) {
        d.m_nCommPort = 11;
        d.m_nCallType = CALL_SERIAL;
    });
    // COM7 is at index 6, which Set stores as 7; the port of 11 from before leaves no trace.
    Pick(Dlg::kComPortList, QStringLiteral("COM7"));
    Click(Dlg::kSetButton);
    QCOMPARE(m_dlg->m_nCommPort, 7);
}

// Edits fields of both sections and the device ID in one showing. Switching the mode must not lose
// what was entered under the other one, and Set must take all of it.
void CommModeDialogTest::setTakesTheEditedValues() {
    Open(CommModeLanguage::SimplifiedChinese);  // type 5: USB
    // The serial lists are disabled on opening with USB, so this mode has to be chosen before the
    // two picks.
    Click(Dlg::kSerialMode);
    Pick(Dlg::kComPortList, QStringLiteral("COM4"));
    Pick(Dlg::kBaudRateList, QStringLiteral("115200"));
    Click(Dlg::kNetworkMode);
    QVERIFY(!Control<QComboBox>(Dlg::kComPortList)->isEnabled());
    Type(Dlg::kIpAddressEdit, QStringLiteral("127.0.0.1"));
    Type(Dlg::kNetPortEdit, QStringLiteral("6123"));
    // The password is a signed number, so a minus sign is valid input.
    Type(Dlg::kPasswordEdit, QStringLiteral("-77"));
    // One below the floor, the closest value that still has to be raised.
    Type(Dlg::kTimeoutEdit, QStringLiteral("4999"));
    Click(Dlg::kUdpBox);
    // The spaces are deliberate: a number with blanks around it still reads as 9.
    Type(Dlg::kDeviceIdEdit, QStringLiteral(" 9 "));
    // Watches from here on, so that it counts the one acceptance caused by Set.
    QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);

    Click(Dlg::kSetButton);

    QCOMPARE(accepted.size(), 1);
    QVERIFY(!m_dlg->isVisible());
    QVERIFY(m_prompts->warnings.isEmpty());
    QCOMPARE(m_dlg->m_nDeviceId, 9);
    // The port and the rate are stored although the network is chosen: the mode decides the type,
    // not which members are written.
    QCOMPARE(m_dlg->m_nCommPort, 4);
    QCOMPARE(m_dlg->m_nBaudRate, 115200);
    QCOMPARE(m_dlg->m_strIpAddress, std::string("127.0.0.1"));
    QCOMPARE(m_dlg->m_nNetPort, 6123);
    QCOMPARE(m_dlg->m_nNetPassword, -77);
    QCOMPARE(m_dlg->m_nTimeout, 5000);  // raised to the floor
    // Network with the UDP box ticked.
    QCOMPARE(m_dlg->m_nCallType, 3);
}

// The names are the English labels beside the fields, which the message must put in front. The
// network is the chosen mode in this test, so all four fields are asked for strictly.
void CommModeDialogTest::lettersInAnIntegerFieldKeepTheDialogOpen_data() {
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("name");
    QTest::newRow("port") << int(Dlg::kNetPortEdit) << "Port No.";
    QTest::newRow("device ID") << int(Dlg::kDeviceIdEdit) << "Device ID";
    QTest::newRow("password") << int(Dlg::kPasswordEdit) << "Password";
    QTest::newRow("time-out") << int(Dlg::kTimeoutEdit) << "TimeOut";
}

// Set clicked: the focus was on Set, so the message names the field it moves to.
void CommModeDialogTest::lettersInAnIntegerFieldKeepTheDialogOpen() {
    QFETCH(int, field);
    QFETCH(QString, name);
    Open(CommModeLanguage::English, NetworkSettings);
    // Taken before anything is typed; after the refused Set it must still match in full.
    const QList<QVariant> before = Copy(*m_dlg);
    // A valid change next to the bad one. It must neither reach the copy while Set is refused nor
    // be lost from its field.
    Type(Dlg::kIpAddressEdit, QStringLiteral("10.9.9.9"));
    Type(field, QStringLiteral("5oo5"));
    // Emitted for an acceptance and a rejection alike, so a count of 0 shows that the dialog did
    // not end in either way.
    QSignalSpy finished(m_dlg.get(), &QDialog::finished);

    Click(Dlg::kSetButton);

    // Comparing the whole list also proves that one click on Set asks only once. For the port the
    // text is "Port No.: Please enter an integer."
    QCOMPARE(m_prompts->warnings, QStringList{name + QStringLiteral(": ") + kInteger});
    QCOMPARE(m_prompts->captions, QStringList{QStringLiteral("COMM Mode")});
    QVERIFY(m_dlg->isVisible());
    QCOMPARE(finished.size(), 0);
    // Set writes the members only after all fields have read, so even the valid address has not
    // been taken.
    QCOMPARE(Copy(*m_dlg), before);
    // The bad field has the focus and its text is selected, so the user can type the right value
    // straight over it.
    QCOMPARE(QApplication::focusWidget(), m_dlg->GetDlgItem(field));
    QCOMPARE(Control(field)->selectedText(), QStringLiteral("5oo5"));

    // Mended, Set goes through.
    Type(field, QStringLiteral("77"));
    Click(Dlg::kSetButton);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
    // The address typed before the refusal was still in its field and is taken now.
    QCOMPARE(m_dlg->m_strIpAddress, std::string("10.9.9.9"));
    // Still the one warning from the first attempt: the mended field caused no other.
    QCOMPARE(m_prompts->warnings.size(), 1);
}

// Letters, mixed text and an empty field, each left behind in the network section before another
// mode is chosen. The last column is the type that Set must give for that mode.
void CommModeDialogTest::aFieldOfAnotherKindNeverStopsSet_data() {
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("type");
    QTest::newRow("port, USB") << int(Dlg::kNetPortEdit) << "12ab" << int(Dlg::kUsbMode) << 4;
    QTest::newRow("port, serial") << int(Dlg::kNetPortEdit) << "12ab" << int(Dlg::kSerialMode) << 1;
    QTest::newRow("password, USB") << int(Dlg::kPasswordEdit) << "x" << int(Dlg::kUsbMode) << 4;
    QTest::newRow("time-out, serial") << int(Dlg::kTimeoutEdit) << "" << int(Dlg::kSerialMode) << 1;
}

// A field of a section that is switched off cannot be edited: it asks nothing, neither when
// another kind is chosen nor at Set, and its stored value stays as it was.
void CommModeDialogTest::aFieldOfAnotherKindNeverStopsSet() {
    QFETCH(int, field);
    QFETCH(QString, typed);
    QFETCH(int, mode);
    QFETCH(int, type);
    Open(CommModeLanguage::English, NetworkSettings);
    // Typed while the network is still chosen, as the field can be edited only then.
    Type(field, typed);
    // The dialog records the new mode before it reads the fields, so this click already treats the
    // network fields leniently and shows no message.
    Click(mode);
    QVERIFY(!Control(field)->isEnabled());
    QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);

    Click(Dlg::kSetButton);

    QVERIFY(m_prompts->warnings.isEmpty());
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(m_dlg->m_nCallType, type);
    // These four are the values NetworkSettings gave, with the default 0 for the password. A field
    // that does not read must leave its number alone, rather than store 0 or the digits before the
    // letters.
    QCOMPARE(m_dlg->m_strIpAddress, std::string("10.0.0.7"));
    QCOMPARE(m_dlg->m_nNetPort, 5005);
    QCOMPARE(m_dlg->m_nNetPassword, 0);
    QCOMPARE(m_dlg->m_nTimeout, 6000);
}

// Chosen again, the section's bad field is asked for at once, and the user can mend it there.
void CommModeDialogTest::aBadFieldIsAskedForWhenItsKindIsChosen() {
    // Leaves the network section with a bad port and comes back, to show when the question is
    // asked: not on leaving, but on return and again at Set.
    Open(CommModeLanguage::English, NetworkSettings);
    Type(Dlg::kNetPortEdit, QStringLiteral("x"));
    Click(Dlg::kUsbMode);
    QVERIFY(m_prompts->warnings.isEmpty());
    // Choosing a mode enables its section and then reads the fields, and the port is now one of
    // those that must read.
    Click(Dlg::kNetworkMode);
    QCOMPARE(m_prompts->warnings, QStringList{QStringLiteral("Port No.: ") + kInteger});
    // The failed reading does not undo the choice: the mode was marked and its fields were enabled
    // beforehand, which is why the port can take the focus.
    QVERIFY(Control<QRadioButton>(Dlg::kNetworkMode)->isChecked());
    QVERIFY(Control(Dlg::kNetPortEdit)->isEnabled());
    QCOMPARE(QApplication::focusWidget(), m_dlg->GetDlgItem(Dlg::kNetPortEdit));
    // Set refuses it while the network is chosen.
    Click(Dlg::kSetButton);
    // One warning from choosing the network and one from Set.
    QCOMPARE(m_prompts->warnings.size(), 2);
    QVERIFY(m_dlg->isVisible());
}

// Each message is expected in two shapes. With Enter the focus is still in the field and the text
// stands alone; with a click on Set the field's label comes first. The Chinese form uses its own
// full-width colon between label and text.
void CommModeDialogTest::messagesSpeakTheFormsLanguage_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("typed");
    // True presses Enter inside the field, false clicks Set with the mouse.
    QTest::addColumn<bool>("enter");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("caption");
    const QString english = QStringLiteral("COMM Mode");
    const QString chinese = QString::fromUtf8("通讯方式");
    QTest::newRow("English, Enter in the field")
        << CommModeLanguage::English << int(Dlg::kNetPortEdit) << "12ab" << true << kInteger
        << english;
    QTest::newRow("English, Set clicked")
        << CommModeLanguage::English << int(Dlg::kNetPortEdit) << "12ab" << false
        << "Port No.: Please enter an integer." << english;
    QTest::newRow("Chinese, Enter in the field")
        << CommModeLanguage::SimplifiedChinese << int(Dlg::kNetPortEdit) << "12ab" << true
        << QString::fromUtf8("请输入整数。") << chinese;
    QTest::newRow("Chinese, Set clicked")
        << CommModeLanguage::SimplifiedChinese << int(Dlg::kNetPortEdit) << "12ab" << false
        << QString::fromUtf8("端口号：请输入整数。") << chinese;
    // Nothing typed at all: an empty field is no integer either. The device ID belongs to no
    // section, so it must read in every mode.
    QTest::newRow("Chinese, device ID")
        << CommModeLanguage::SimplifiedChinese << int(Dlg::kDeviceIdEdit) << "" << false
        << QString::fromUtf8("机号：请输入整数。") << chinese;
    // The address is kept as one byte per character, so text outside Latin-1 cannot be stored and
    // is refused with a message of its own.
    QTest::newRow("Chinese, address beyond Latin-1")
        << CommModeLanguage::SimplifiedChinese << int(Dlg::kIpAddressEdit)
        << QString::fromUtf8("终端") << true << QString::fromUtf8("请只输入西欧（Latin-1）字符。")
        << chinese;
}

// Each form's messages are in its own language, under its own caption.
void CommModeDialogTest::messagesSpeakTheFormsLanguage() {
    QFETCH(CommModeLanguage, language);
    QFETCH(int, field);
    QFETCH(QString, typed);
    QFETCH(bool, enter);
    QFETCH(QString, message);
    QFETCH(QString, caption);
    Open(language, NetworkSettings);
    Type(field, typed);
    // Both ways lead to Set; they differ in where the focus is when the fields are read, and that
    // decides whether the message names the field.
    if (enter) {
        QTest::keyClick(Control(field), Qt::Key_Return);
    } else {
        Click(Dlg::kSetButton);
    }
    // Exactly one message: Set gives up after its first failed reading and does not go on to the
    // second one that closes the dialog.
    QCOMPARE(m_prompts->warnings, QStringList{message});
    QCOMPARE(m_prompts->captions, QStringList{caption});
    QVERIFY(m_dlg->isVisible());
}

// Only serial and network are listed, for USB has no frame.
void CommModeDialogTest::modeButtonsSitOnTheirFrameLines_data() {
    QTest::addColumn<CommModeLanguage>("language");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("frame");
    for (const auto& [name, language] :
         {std::pair{"English", CommModeLanguage::English},
          std::pair{"Chinese", CommModeLanguage::SimplifiedChinese}}) {
        QTest::addRow("%s serial", name)
            << language << int(Dlg::kSerialMode) << int(Dlg::kSerialFrame);
        QTest::addRow("%s network", name)
            << language << int(Dlg::kNetworkMode) << int(Dlg::kNetworkFrame);
    }
}

// The frame's top line, as drawn, runs through the middle of the mode button that sits on it.
void CommModeDialogTest::modeButtonsSitOnTheirFrameLines() {
    QFETCH(CommModeLanguage, language);
    QFETCH(int, button);
    QFETCH(int, frame);
    Open(language);
    // Works on the painted picture, because the line's real place depends on how the style draws a
    // frame and not on the geometry alone.
    const QImage image = m_dlg->grab().toImage();
    const QRect buttonRect = m_dlg->GetDlgItem(button)->geometry();
    const QRect frameRect = m_dlg->GetDlgItem(frame)->geometry();
    // The scan runs 8 pixels inside the frame's right edge, so the button must end to the left of
    // that column or it would be taken for the line.
    QVERIFY(buttonRect.right() < frameRect.right() - 8);
    // Down the frame's right part, clear of the button, from the button's top (the frame above,
    // if any, ends higher): the first row that is not background.
    const int x = frameRect.right() - 8;
    const int background = qGray(m_dlg->palette().color(QPalette::Window).rgb());
    // Stays -1 when the scan finds no line.
    int line = -1;
    // Goes on for one button height below the button: with top 10 and height 16 the bottom is 25
    // and the last row looked at is 41. A line that is too low is then reported with its place,
    // not just as missing.
    for (int y = buttonRect.top(); y <= buttonRect.bottom() + buttonRect.height(); ++y) {
        // Grey values run from 0 to 255; a difference of up to 24 still counts as background, so
        // faint shading is not mistaken for the line.
        if (std::abs(qGray(image.pixel(x, y)) - background) > 24) {
            line = y;
            break;
        }
    }
    QVERIFY2(line >= 0, "no frame line");
    const int middle = buttonRect.top() + buttonRect.height() / 2;
    // Two pixels either way allow for rounding and for the way a style draws its frame. With top
    // 10 and height 16 the middle is 18, so rows 16 to 20 pass.
    QVERIFY2(std::abs(line - middle) <= 2,
             qPrintable(QStringLiteral("line at %1, button's middle at %2").arg(line).arg(middle)));
}

// The two ways to leave the dialog without Set.
void CommModeDialogTest::closeBoxAndEscapeChangeNothing_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("close box") << false;
    QTest::newRow("escape") << true;
}

void CommModeDialogTest::closeBoxAndEscapeChangeNothing() {
    QFETCH(bool, escape);
    Open(CommModeLanguage::English, NetworkSettings);
    const QList<QVariant> before = Copy(*m_dlg);
    // Changes the mode, a list and an edit field, so that all three kinds of input are pending
    // when the dialog is left.
    Click(Dlg::kSerialMode);
    Pick(Dlg::kBaudRateList, QStringLiteral("9600"));
    Type(Dlg::kDeviceIdEdit, QStringLiteral("99"));
    QSignalSpy rejected(m_dlg.get(), &QDialog::rejected);
    if (escape) {
        // Pressed in the focused field, as a user would; the field leaves the key to the dialog,
        // which rejects.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    } else {
        QVERIFY(m_dlg->close());
    }
    // Closing counts as a rejection too, so the caller sees the same result either way.
    QCOMPARE(rejected.size(), 1);
    QVERIFY(!m_dlg->isVisible());
    QCOMPARE(Copy(*m_dlg), before);
    // Leaving asks for nothing: the fields are read when a mode is chosen and at Set, not on the
    // way out.
    QVERIFY(m_prompts->warnings.isEmpty());
}

void CommModeDialogTest::enterPressesSet() {
    Open(CommModeLanguage::English, NetworkSettings);
    Type(Dlg::kNetPortEdit, QStringLiteral("7001"));
    QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);
    // The key goes to the edit, not to the button: the dialog must pass Enter on to Set as its
    // default button.
    QTest::keyClick(Control(Dlg::kNetPortEdit), Qt::Key_Return);
    QCOMPARE(accepted.size(), 1);
    // The new port shows that Enter ran the whole of Set and did not merely close the window.
    QCOMPARE(m_dlg->m_nNetPort, 7001);
    QCOMPARE(m_dlg->m_nCallType, 2);
}

// The limit is 255 characters because the host's address buffer holds 256 bytes and the last one
// is for the terminating zero.
void CommModeDialogTest::addressTakesAtMost255Characters() {
    Open(CommModeLanguage::English, NetworkSettings);
    QLineEdit* edit = Control(Dlg::kIpAddressEdit);
    QCOMPARE(edit->maxLength(), 255);
    // Of 300 typed characters the first 255 stay; the rest is dropped without a message.
    Type(Dlg::kIpAddressEdit, QString(300, QLatin1Char('a')));
    QCOMPARE(edit->text().size(), 255);
    // Pasted text is cut alike.
    edit->selectAll();
    // Replaces the selection in one step, as a paste does. One character over the limit is the
    // smallest text that has to be cut.
    edit->insert(QString(256, QLatin1Char('b')));
    QCOMPARE(edit->text(), QString(255, QLatin1Char('b')));
    Click(Dlg::kSetButton);
    QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
    // Compared as bytes: one per character, and the full length arrives in the copy.
    QCOMPARE(m_dlg->m_strIpAddress, std::string(255, 'b'));
}

// Only Simplified Chinese has a form besides the English one, so every other language gets
// English, Traditional Chinese included. Empty cells mean that the variable is not set.
void CommModeDialogTest::languageFollowsTheUserLocale_data() {
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("zh_CN") << ""
                           << "zh_CN.UTF-8"
                           << "" << true;
    QTest::newRow("zh_SG") << ""
                           << "zh_SG.UTF-8"
                           << "" << true;
    // Chinese by language but written in traditional characters, so the simplified form is not
    // offered.
    QTest::newRow("zh_TW") << ""
                           << "zh_TW.UTF-8"
                           << "" << false;
    QTest::newRow("en_US") << ""
                           << "en_US.UTF-8"
                           << "" << false;
    QTest::newRow("de_DE") << ""
                           << "de_DE.UTF-8"
                           << "" << false;
    // LC_ALL outranks LANG, so the Chinese LANG must have no effect.
    QTest::newRow("LC_ALL over LANG") << "en_GB.UTF-8"
                                      << "zh_CN.UTF-8"
                                      << "" << false;
    // The list is a ranking and stands above LANG. There is no French form, so the next entry,
    // zh_CN, decides before en is reached.
    QTest::newRow("LANGUAGE list") << ""
                                   << "de_DE.UTF-8"
                                   << "fr:zh_CN:en" << true;
    // In the C locale the LANGUAGE list does not count, so its zh_CN is passed over.
    QTest::newRow("LANGUAGE ignored for C") << ""
                                            << "C.UTF-8"
                                            << "zh_CN" << false;
    QTest::newRow("nothing set") << ""
                                 << ""
                                 << "" << false;
}

void CommModeDialogTest::languageFollowsTheUserLocale() {
    QFETCH(QString, lcAll);
    QFETCH(QString, lang);
    QFETCH(QString, language);
    QFETCH(bool, chinese);
    // An empty value removes the variable instead of setting it to nothing, so the rows really
    // test an absent one.
    const auto set = [](const char* name, const QString& value) {
        if (value.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toLocal8Bit());
        }
    };
    // LC_MESSAGES is saved and cleared as well: it ranks between LC_ALL and LANG, and a value from
    // the tester's own session would override the row's LANG.
    const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG"),
                                qgetenv("LANGUAGE")};
    set("LC_ALL", lcAll);
    set("LC_MESSAGES", {});
    set("LANG", lang);
    set("LANGUAGE", language);
    // Asked once while the row's environment is in place, then kept until that of the process is
    // back.
    const CommModeLanguage chosen = dialog::UserCommModeLanguage();
    set("LC_ALL", QString::fromLocal8Bit(saved[0]));
    set("LC_MESSAGES", QString::fromLocal8Bit(saved[1]));
    set("LANG", QString::fromLocal8Bit(saved[2]));
    set("LANGUAGE", QString::fromLocal8Bit(saved[3]));
    // Compared only after the restore, because a failing QCOMPARE returns at once and would leave
    // the changed variables to the tests that follow.
    QCOMPARE(chosen == CommModeLanguage::SimplifiedChinese, chinese);
}

// Supplies main: it creates the application object that widgets need and runs the test slots, each
// once per row of its _data function where it has one.
QTEST_MAIN(CommModeDialogTest)

// The test class is declared in the header: its meta-object code compiles in this unit, not in
// a unit of its own that would parse Qt once more.
#include "moc_dialog_test.cpp"
