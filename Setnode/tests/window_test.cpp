// The Setnode window driven as a user would (keys and clicks on the real controls), against the
// simulated terminal through the real library. Message boxes and file dialogs are answered by a
// recording seam.
#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "AboutDlg.h"
#include "CommandLine.h"
#include "DialogUnits.h"
#include "Prompts.h"
#include "SetnodeDlg.h"
#include "SetnodeTestSupport.h"
#include "window_test.h"

namespace {

using setnodetest::Bytes;
using setnodetest::FromBytes;
using setnodetest::IsolatedSerialSearch;
using setnodetest::NoTerminal;
using windowtest::Near;

// These texts are compared in full, so a change of wording in the window has to be made here too.
// The wait time uses the range 1 to 60, the port 1 to 9999. A text that is no number at all gets
// kPositive for the wait time and kInteger for the port.
const QString kRange60 = QStringLiteral("Please enter an integer between 1 and 60.");
const QString kRange9999 = QStringLiteral("Please enter an integer between 1 and 9999.");
const QString kPositive = QStringLiteral("Please enter a positive integer.");
const QString kInteger = QStringLiteral("Please enter an integer.");
const QString kConnectError = QStringLiteral("Conect erro...");
const QString kLatin1 = QStringLiteral("Please enter only Latin-1 characters (Western European).");
const QString kAddress = QStringLiteral(
    "Please enter four numbers from 0 to 255 separated by dots, like 192.168.0.100.");
const QString kNoTerminal =
    QStringLiteral("Conect erro...\nno terminal found on a USB disk or USB serial port");
const QString kRefused = QStringLiteral("Conect erro...\nthe terminal refused the request");

// Dialog units in pixels for the base units of `font`.
QRect Pixels(const QFont& font, int x, int y, int w, int h) {
    // One horizontal dialog unit is a quarter of the base width, one vertical unit an eighth of
    // the base height.
    const QSizeF base = ddx::DialogBaseUnits(font);
    const qreal ux = base.width() / 4;
    const qreal uy = base.height() / 8;
    const int left = qRound(x * ux);
    const int top = qRound(y * uy);
    // Both edges are rounded and then subtracted, so controls that touch in dialog units touch in
    // pixels too. With 1.5 pixels per unit, x 1 and w 1 give left 2, right 3 and width 1, where
    // rounding the width alone would give 2.
    return {left, top, qRound((x + w) * ux) - left, qRound((y + h) * uy) - top};
}

// The first row of a rectangle of `image` that holds dark (text) pixels; -1 when none.
int FirstInkRow(const QImage& image, const QRect& rect) {
    // Rows are scanned from the top, so the result is the upper edge of the tallest glyph. A grey
    // level below 96 counts as text, which leaves out light backgrounds and the pale rim of
    // smoothed letters.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (qGray(image.pixel(x, y)) < 96) {
                return y;
            }
        }
    }
    return -1;
}

// The edit boxes a user can type into, with their exchanged limits.
const char* const kTextEdits[] = {"editServerName", "editDeviceID",   "editIPAddress",
                                  "editServerIP",   "editSubnetMask", "editGateway",
                                  "editNTPAddress", "editDeviceName", "editHomepage"};

}  // namespace

// Qt Test calls this before each test function and before each row of its data, so a row never
// sees what another one typed, sent or recorded. The terminal is in place before the window is
// made.
void WindowTest::init() {
    m_serial.emplace();
    m_sim.emplace();
    NewWindow();
}

// Taken down in the reverse order of init. The window goes first because it works with the prompts
// object. The last check makes a test fail when an action has left its wait cursor behind.
void WindowTest::cleanup() {
    m_dlg.reset();
    m_prompts.reset();
    m_sim.reset();
    m_serial.reset();
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void WindowTest::startsWithTheDefaultsAndTheFocusOnCancel() {
    QCOMPARE(m_dlg->windowTitle(), QStringLiteral("Lanwise V2.0.1(usb comm)"));
    QVERIFY(Near(QRect(QPoint(), m_dlg->size()), Pixels(m_dlg->font(), 0, 0, 430, 238)));
    QCOMPARE(m_dlg->font().pointSize(), 8);
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(m_dlg->minimumSize(), m_dlg->maximumSize());
    // The Tab test relies on this starting point as well.
    QCOMPARE(m_dlg->focusWidget(), Control<QPushButton>("buttonCancel"));

    // The expected texts come from the same defaults the window uses, so two empty strings would
    // also match. The isEmpty checks that follow close that gap.
    const SetnodeValues defaults = DefaultValues();
    QCOMPARE(Text("editServerName"), QString::fromStdString(defaults.m_strServerName));
    QCOMPARE(Text("editServerIP"), QString::fromStdString(defaults.m_strServerIP));
    QCOMPARE(Text("editNTPAddress"), QString::fromStdString(defaults.m_strNTPAddress));
    QVERIFY(!Text("editServerName").isEmpty());
    QVERIFY(!Text("editServerIP").isEmpty());
    QVERIFY(!Text("editNTPAddress").isEmpty());
    QCOMPARE(Text("editDeviceID"), QStringLiteral("aaa"));
    QCOMPARE(Text("editDeviceName"), QStringLiteral("000000001"));
    QCOMPARE(Text("editMACAddress"), QStringLiteral("00-80-10-30-10-00"));
    QCOMPARE(Text("editIPAddress"), QStringLiteral("192.168.0.100"));
    QCOMPARE(Text("editSubnetMask"), QStringLiteral("255.255.255.0"));
    QCOMPARE(Text("editGateway"), QStringLiteral("192.168.0.1"));
    QCOMPARE(Text("editHomepage"), QString());
    QCOMPARE(Text("editServerPort"), QStringLiteral("80"));
    QCOMPARE(Text("editResWaitTime"), QStringLiteral("10"));
    QCOMPARE(Text("editStatus"), QString());
    QVERIFY(Control<QCheckBox>("checkDHCP")->isChecked());
    QVERIFY(!Control<QCheckBox>("checkDNS")->isChecked());
    QVERIFY(Control<QCheckBox>("checkOffline")->isChecked());

    // The MAC address is for display only. Being disabled, it also drops out of the Tab order,
    // while the read-only status box stays in it.
    QVERIFY(!Control("editMACAddress")->isEnabled());
    QVERIFY(Control("editStatus")->isReadOnly());
    QCOMPARE(Control("editStatus")->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    // The limits agree with the hints beside the boxes, such as "(127 char)" and "(31 char)". An
    // address needs at most 15 characters, four times three digits and three dots; a MAC address
    // needs 17, six pairs and five separators.
    const std::pair<const char*, int> limits[] = {{"editServerName", 127}, {"editDeviceID", 15},
                                                  {"editIPAddress", 15},   {"editServerIP", 15},
                                                  {"editSubnetMask", 15},  {"editGateway", 15},
                                                  {"editNTPAddress", 15},  {"editMACAddress", 17},
                                                  {"editDeviceName", 31},  {"editHomepage", 31}};
    for (const auto& [name, limit] : limits) {
        QVERIFY2(Control(name)->maxLength() == limit, name);
    }
    QVERIFY(m_prompts->warnings.isEmpty());
}

void WindowTest::controlsSitWhereTheTemplatePutsThem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("dialogUnits");
    // The control's name serves as the row's tag too, so a failure names the control at once.
    // Positions are in dialog units and become pixels only in the test, where the window's font is
    // known.
    auto row = [](const char* name, const char* text, int x, int y, int w, int h) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(text)
                            << QRect(x, y, w, h);
    };
    row("buttonCancel", "Cancel", 305, 201, 50, 14);
    row("buttonSet", "Set", 246, 201, 50, 14);
    row("buttonGet", "Get", 187, 201, 50, 14);
    row("buttonLoad", "Load", 69, 201, 50, 14);
    row("buttonSave", "Save", 128, 201, 50, 14);
    row("editServerName", "", 277, 60, 100, 14);
    row("editResWaitTime", "", 277, 113, 39, 13);
    row("editStatus", "", 70, 175, 284, 15);
    row("editDeviceID", "", 84, 118, 91, 14);
    row("editIPAddress", "", 84, 50, 64, 15);
    row("editSubnetMask", "", 84, 67, 64, 15);
    row("editGateway", "", 84, 84, 64, 15);
    row("editServerIP", "", 277, 78, 65, 14);
    row("editNTPAddress", "", 84, 101, 64, 15);
    row("editMACAddress", "", 84, 33, 81, 15);
    row("editDeviceName", "", 84, 134, 91, 14);
    row("editServerPort", "", 277, 96, 65, 14);
    row("editHomepage", "", 277, 130, 91, 14);
    row("checkDHCP", "DHCP", 239, 33, 48, 13);
    row("checkDNS", "DNS", 305, 33, 47, 13);
    row("checkOffline", "Offline", 364, 33, 47, 13);
    row("groupServer", "Sever Set", 217, 11, 202, 151);
    row("groupTerminal", "Terminal Set", 9, 11, 203, 151);
    row("labelServerName", "Server Name : ", 224, 63, 49, 11);
    row("labelResWaitTime", "Res wait time : ", 225, 115, 49, 11);
    row("labelResWaitRange", "(1 -  60s)", 320, 115, 31, 11);
    row("labelDeviceID", "Device ID : ", 14, 123, 42, 11);
    row("labelDeviceIDLimit", "(15 char)", 178, 120, 32, 11);
    row("labelIPAddress", "IP Address : ", 16, 54, 42, 11);
    row("labelSubnetMask", "Subnet mask  : ", 11, 71, 55, 11);
    row("labelGateway", "Default gateway : ", 17, 88, 57, 11);
    row("labelServerIP", "Server  IP : ", 224, 81, 39, 11);
    row("labelNTPAddress", "NTP IP Address : ", 16, 106, 58, 11);
    row("labelMACAddress", "MAC  Address : ", 14, 37, 54, 11);
    row("labelMACHex", "(HEX)", 168, 36, 23, 11);
    row("labelDeviceName", "Device Name : ", 11, 138, 56, 11);
    row("labelServerPort", "Server Port : ", 224, 98, 43, 11);
    row("labelDeviceNameLimit", "(31 char)", 178, 137, 31, 11);
    row("labelHomepage", "Homepage : ", 222, 132, 45, 11);
    row("labelServerNameLimit", "(127 char)", 381, 62, 32, 11);
    row("labelHomepageLimit", "(31 char)", 371, 132, 32, 11);
}

void WindowTest::controlsSitWhereTheTemplatePutsThem() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, dialogUnits);
    auto* widget = m_dlg->findChild<QWidget*>(name);
    if (widget == nullptr) {
        QFAIL("no such control");
    }
    const QRect rect = Pixels(m_dlg->font(), dialogUnits.x(), dialogUnits.y(), dialogUnits.width(),
                              dialogUnits.height());
    // Positions are compared with some tolerance, as the pixels depend on the font of the machine.
    // On failure the message gives the widget's real geometry.
    QVERIFY2(Near(windowtest::PlaceAgainst(widget, rect), rect),
             qPrintable(windowtest::Geometry(widget)));
    // This stays empty for edit boxes, whose rows carry an empty text, so one comparison at the
    // end serves all kinds of control.
    QString shown;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        shown = button->text();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        shown = label->text();
        // Captions in front of a box end in ": " and are right-aligned towards it. Hints such as
        // "(HEX)" stand behind a box and must not be.
        const bool right = text.endsWith(QLatin1String(": "));
        QCOMPARE(bool(label->alignment() & Qt::AlignRight), right);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        shown = group->title();
        QCOMPARE(group->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
    QCOMPARE(shown, text);
}

void WindowTest::labelsAreNotCut() {
    // Controls that are too narrow are gathered first and reported together, so one run shows all
    // of them with needed and actual width.
    QStringList cut;
    for (auto* label : m_dlg->findChildren<QLabel*>()) {
        // Blanks at the end, as in "Server Name : ", need no room, so they are left out of the
        // measurement.
        const int needed = label->fontMetrics().horizontalAdvance(label->text().trimmed());
        if (needed > label->width()) {
            cut << QStringLiteral("%1 %2>%3")
                       .arg(label->objectName())
                       .arg(needed)
                       .arg(label->width());
        }
    }
    for (auto* button : m_dlg->findChildren<QAbstractButton*>()) {
        // Check boxes need room for their square.
        const int margin = qobject_cast<QCheckBox*>(button) != nullptr ? button->height() : 4;
        // The margin stands for what is drawn beside the text: the button's height for a check box
        // with its square, 4 pixels for a plain button.
        const int needed = button->fontMetrics().horizontalAdvance(button->text()) + margin;
        if (needed > button->width()) {
            cut << QStringLiteral("%1 %2>%3")
                       .arg(button->objectName())
                       .arg(needed)
                       .arg(button->width());
        }
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(", "))));
}

void WindowTest::tabVisitsTheControlsInTemplateOrder() {
    // The list starts after Cancel, where the focus is when the window opens, and ends with
    // Cancel, so the 20 steps go round exactly once. An additional control in the chain would
    // shift the names and fail the comparison.
    const QStringList expected = {
        "editServerName", "checkDHCP",      "checkDNS",       "editResWaitTime", "buttonSet",
        "buttonGet",      "editStatus",     "editDeviceID",   "editIPAddress",   "editSubnetMask",
        "editGateway",    "editServerIP",   "editNTPAddress", "buttonLoad",      "buttonSave",
        "checkOffline",   "editDeviceName", "editServerPort", "editHomepage",    "buttonCancel"};
    QStringList visited;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The key goes to whatever has the focus at that moment, as on a real keyboard, so each
        // step starts from where the last one led.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void WindowTest::getFillsTheFieldsWithTheMacInLowerCase() {
    auto cfg = FromBytes<NetConfigBlock>(m_sim->State().Area(11));
    // The bytes are picked for their letters, which would show upper case, and 0x0A also needs its
    // leading zero: "0a" and not "a".
    const uint8_t mac[6] = {0xAB, 0xCD, 0xEF, 0x0A, 0x1B, 0x2C};
    std::memcpy(cfg.abMACAddress, mac, sizeof mac);
    m_sim->State().SetArea(11, Bytes(cfg));
    // Both blocks are kept from before the click, as what the terminal held when Get read it.
    const auto info = FromBytes<DeviceInfoBlock>(m_sim->State().Area(133));
    // The window shows something else before, so that a field Get does not fill shows.
    Type("editDeviceName", QStringLiteral("typed"));

    Click("buttonGet");

    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    QCOMPARE(Text("editMACAddress"), QStringLiteral("ab-cd-ef-0a-1b-2c"));
    // The expected values go through the window's own conversion, so the comparisons below test
    // that each value reaches its control. The conversion itself is tested here by the MAC text
    // alone, which is written out by hand.
    SetnodeValues expected;
    WindowFromBlocks(info, cfg, expected);
    QCOMPARE(Text("editIPAddress"), QString::fromStdString(expected.m_strIPAddress));
    QCOMPARE(Text("editSubnetMask"), QString::fromStdString(expected.m_strSubnetMask));
    QCOMPARE(Text("editGateway"), QString::fromStdString(expected.m_strGateway));
    QCOMPARE(Text("editServerIP"), QString::fromStdString(expected.m_strServerIP));
    QCOMPARE(Text("editNTPAddress"), QString::fromStdString(expected.m_strNTPAddress));
    QCOMPARE(Text("editServerName"), QString::fromStdString(expected.m_strServerName));
    QCOMPARE(Text("editDeviceID"), QString::fromStdString(expected.m_strDeviceID));
    QCOMPARE(Text("editDeviceName"), QString::fromStdString(expected.m_strDeviceName));
    QCOMPARE(Text("editHomepage"), QString::fromStdString(expected.m_strHomepage));
    QCOMPARE(Text("editServerPort"), QString::number(expected.m_lServerPort));
    QCOMPARE(Text("editResWaitTime"), QString::number(expected.m_nResWaitTime));
    QCOMPARE(Control<QCheckBox>("checkDHCP")->isChecked(), expected.m_bDHCP == 1);
    QCOMPARE(Control<QCheckBox>("checkDNS")->isChecked(), expected.m_bDNS == 1);
    QCOMPARE(Control<QCheckBox>("checkOffline")->isChecked(), expected.m_bOffline == 1);
    // The simulated terminal differs from the defaults in every one of these.
    QVERIFY(Text("editDeviceName") != QStringLiteral("typed"));
    QVERIFY(Text("editIPAddress") != QStringLiteral("192.168.0.100"));
    QVERIFY(m_prompts->warnings.isEmpty());
    // The blocks kept behind the window must equal the terminal's byte for byte, including bytes
    // that no control shows.
    QCOMPARE(Bytes(m_dlg->Actions().NetCfg()), Bytes(cfg));
}

void WindowTest::getWithoutTerminalShowsOneBoxAndTheValuesHeldBefore() {
    m_sim.reset();
    const NoTerminal none;
    // Taken before anything is typed: a failed Get shows the values held so far, so the three
    // edits below must be gone again afterwards.
    const QStringList before = Snapshot();
    Type("editDeviceName", QStringLiteral("typed name"));
    Type("editServerIP", QStringLiteral("10.9.8.7"));
    Control<QCheckBox>("checkDNS")->click();

    Click("buttonGet");

    QCOMPARE(m_prompts->warnings, QStringList{kNoTerminal});
    // The box came while the wait cursor was up.
    QCOMPARE(m_prompts->cursors, QList<Qt::CursorShape>{Qt::WaitCursor});
    QCOMPARE(Text("editStatus"), QStringLiteral(" Conect  erro..."));
    QCOMPARE(Snapshot(), before);
    // This compares with a fixed text, so the test does not rest on Snapshot alone to prove that
    // the typed name was dropped.
    QCOMPARE(Text("editDeviceName"), QStringLiteral("000000001"));
}

void WindowTest::anInvalidValueStopsTheActionAndKeepsWhatWasTyped_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("Set, wait 0") << "buttonSet"
                                 << "editResWaitTime"
                                 << "0" << kRange60;
    // 65536 is the first number that does not fit the 16-bit port field, where it would turn into
    // 0. It has to be stopped as typed text, before any conversion.
    QTest::newRow("Set, port 65536") << "buttonSet"
                                     << "editServerPort"
                                     << "65536" << kRange9999;
    QTest::newRow("Save, wait letters") << "buttonSave"
                                        << "editResWaitTime"
                                        << "ab" << kPositive;
    // The first and last letters lie beyond U+00FF. The second, U+00F3, is within Latin-1 and
    // would be accepted on its own.
    QTest::newRow("Set, name beyond Latin-1")
        << "buttonSet"
        << "editDeviceName" << QString::fromUtf8("\u0141\u00f3d\u017a") << kLatin1;
    QTest::newRow("Load, port empty") << "buttonLoad"
                                      << "editServerPort"
                                      << "" << kInteger;
}

// A value the window calls invalid never reaches the terminal or a file: the message, the focus
// on the field, and every typed value still on screen.
void WindowTest::anInvalidValueStopsTheActionAndKeepsWhatWasTyped() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    const testsupport::TempDir dir;
    // Save has an answer ready, so if the check let the value through, a file would appear in the
    // folder that must stay empty.
    m_prompts->saveAnswer = QString::fromStdString(dir.File("x.tot"));
    // Both areas are kept so that the test can show that the terminal was neither asked nor
    // changed.
    const auto infoBefore = m_sim->State().Area(133);
    const auto cfgBefore = m_sim->State().Area(11);
    Type("editServerName", QStringLiteral("before.example"));  // exchanged before the wait time
    Type("editDeviceName", QStringLiteral("after"));           // exchanged after it
    Type("editHomepage", QStringLiteral("typed page"));
    const QByteArray name = field.toLatin1();
    // This comes after the general edits, because one row aims at editDeviceName and has to
    // replace the valid text put there above.
    Type(name.constData(), typed);
    // The picture is taken after all typing. Fields exchanged before the failing one and fields
    // after it must both still show it.
    const QStringList typedValues = Snapshot();

    Click(button.toLatin1().constData());

    QCOMPARE(m_prompts->warnings, QStringList{message});
    QCOMPARE(m_dlg->focusWidget(), Control(name.constData()));
    QCOMPARE(Snapshot(), typedValues);
    QCOMPARE(Text("editStatus"), QString());
    QVERIFY(m_prompts->saveFilters.isEmpty());
    QVERIFY(m_prompts->openFilters.isEmpty());
    // An empty log is stricter than unchanged areas: not even an opening command went out.
    QVERIFY(m_sim->State().Log().empty());
    QCOMPARE(m_sim->State().Area(133), infoBefore);
    QCOMPARE(m_sim->State().Area(11), cfgBefore);
    QVERIFY(std::filesystem::is_empty(dir.Path()));
    // Put right, the same action goes through with every typed value.
    if (button == QLatin1String("buttonSet")) {
        // "20" is valid both as a wait time and as a port, so it repairs either number row. The
        // name row gets a plain ASCII text.
        Type(name.constData(), field == QLatin1String("editDeviceName") ? QStringLiteral("Lodz")
                                                                        : QStringLiteral("20"));
        Click("buttonSet");
        QCOMPARE(Text("editStatus"), QStringLiteral(" Device info setting success..."));
        const auto info = FromBytes<DeviceInfoBlock>(m_sim->State().Area(133));
        // The server name and the homepage were typed before the refused Set. Finding them on the
        // terminal shows that the refusal did not throw them away.
        QCOMPARE(QString::fromLatin1(info.szServerName), QStringLiteral("before.example"));
        QCOMPARE(QString::fromLatin1(info.szHomepage), QStringLiteral("typed page"));
    }
}

// Texts are Latin-1 on the terminal: accented names go there as one byte per character.
void WindowTest::accentedNamesReachTheTerminalAsLatin1() {
    Type("editDeviceName", QString::fromUtf8("Caf\u00e9 M\u00fcller"));
    Click("buttonSet");
    QVERIFY(m_prompts->warnings.isEmpty());
    const auto info = FromBytes<DeviceInfoBlock>(m_sim->State().Area(133));
    // In Latin-1 the two accented letters are the single bytes 0xE9 and 0xFC; in UTF-8 they would
    // take two bytes each. The escape \xfc ends by itself because the l after it is no hex digit.
    QCOMPARE(std::string(info.szDeviceName), std::string("Caf\xe9 M\xfcller"));
    // Another text is put in the box first, so the accented name can only reappear by being read
    // back from the terminal.
    Type("editDeviceName", QStringLiteral("other"));
    Click("buttonGet");
    QCOMPARE(Text("editDeviceName"), QString::fromUtf8("Caf\u00e9 M\u00fcller"));
}

// The terminal takes the opening and closing commands but refuses both reads (two boxes): the
// status line must not read success. A cancelled Save has saved nothing and says nothing new.
void WindowTest::theStatusLineClaimsOnlyWhatHappened() {
    // A first Get that works leaves a success text behind, which the later steps must either keep
    // or replace.
    Click("buttonGet");
    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    // The dialog is cancelled (it answers no name): a file written all the same has no folder
    // chosen for it and would land in the working folder, here an empty one.
    const testsupport::TempDir dir;
    const std::filesystem::path workingFolder = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    Click("buttonSave");
    // The working folder belongs to the whole process and is put back before the first check: a
    // failed QCOMPARE leaves the function at once, and later tests would then run in the wrong
    // folder.
    std::filesystem::current_path(workingFolder);
    QCOMPARE(m_prompts->saveFilters.size(), 1);
    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    QVERIFY(std::filesystem::is_empty(dir.Path()));

    m_sim->State().SetFaults(testsupport::Fault([](auto& f) { f.refuseChunk = 0; }));
    Click("buttonGet");
    // Each refused read brings its own box, so Get goes on to the second read after the first one
    // was turned down.
    QCOMPARE(m_prompts->warnings, (QStringList{kRefused, kRefused}));
    QCOMPARE(Text("editStatus"), QStringLiteral(" Conect  erro..."));
}

void WindowTest::anAddressThatDoesNotScanIsRefused_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    // Five fields with three inputs each: no number at all, one number too few, and a last number
    // just above 255. Each field is tested because each has its own exchange.
    for (const char* field :
         {"editIPAddress", "editSubnetMask", "editGateway", "editNTPAddress", "editServerIP"}) {
        QTest::addRow("%s abc", field) << QString::fromLatin1(field) << QStringLiteral("abc");
        QTest::addRow("%s three numbers", field)
            << QString::fromLatin1(field) << QStringLiteral("10.1.2");
        QTest::addRow("%s 256", field)
            << QString::fromLatin1(field) << QStringLiteral("10.1.2.256");
    }
}

// A typo in an address is not written as 0.0.0.0 (or as some other address): Set stops with the
// message and the focus on the field, the terminal hears nothing, and the status line no longer
// reads the earlier success.
void WindowTest::anAddressThatDoesNotScanIsRefused() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    // A Get that works comes first, so that there is an old success text to clear and a log that
    // is not empty.
    Click("buttonGet");
    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    const size_t heard = m_sim->State().Log().size();
    const auto infoBefore = m_sim->State().Area(133);
    const auto cfgBefore = m_sim->State().Area(11);
    const QByteArray name = field.toLatin1();
    Type(name.constData(), typed);

    Click("buttonSet");

    QCOMPARE(m_prompts->warnings, QStringList{kAddress});
    QCOMPARE(m_dlg->focusWidget(), Control(name.constData()));
    QCOMPARE(Text(name.constData()), typed);
    QCOMPARE(Text("editStatus"), QString());
    // The count is compared with the one taken after Get, so only commands sent by Set would make
    // a difference.
    QCOMPARE(m_sim->State().Log().size(), heard);
    QCOMPARE(m_sim->State().Area(133), infoBefore);
    QCOMPARE(m_sim->State().Area(11), cfgBefore);
    // Nor is the cleared status shown again as the old success later on.
    Click("buttonLoad");
    QCOMPARE(Text("editStatus"), QString());
}

void WindowTest::theConnectErrorBoxSaysWhy_data() {
    QTest::addColumn<bool>("permissionDenied");
    QTest::addColumn<QString>("cause");
    QTest::newRow("no terminal") << false << QStringLiteral("no terminal found");
    QTest::newRow("permission denied") << true << QStringLiteral("permission denied: ");
}

// The box keeps its text and gives the cause on the next line, in the words of "Setnode get".
// (No answer takes the library's time-out: see the slow test.)
void WindowTest::theConnectErrorBoxSaysWhy() {
    QFETCH(bool, permissionDenied);
    QFETCH(QString, cause);
    std::optional<NoTerminal> none;
    // The results pass through files in this folder, because the code under test may run in a
    // child process whose memory the test cannot read.
    const testsupport::TempDir out;
    // Root runs the window as another user; anyone else is that user already.
    const bool asOtherUser = permissionDenied && ::geteuid() == 0;
    // Access rights do not stop root, so a root run needs another user to see the refusal. The
    // disk's folder stays open to that user, which makes the image itself the thing that is
    // closed, and the results folder must be writable for the child.
    if (permissionDenied) {
        // The terminal's disk is there, but closed to this user: another user's for root, and
        // without any access for anyone else (its owner included).
        std::filesystem::permissions(m_sim->Dir().Path(), std::filesystem::perms(0755));
        std::filesystem::permissions(m_sim->Image(),
                                     std::filesystem::perms(asOtherUser ? 0600 : 0));
        std::filesystem::permissions(out.Path(), std::filesystem::perms(0777));
        // The message is expected to go on with the path of the closed image, so the prefix to
        // look for is extended by it.
        cause += QString::fromStdString(m_sim->Image());
    } else {
        m_sim.reset();
        none.emplace();
    }
    // The window and the command line, as a user for whom the disk is closed.
    const auto run = [&] {
        // The window and its prompts are created inside the lambda, so they belong to the process
        // and the user that runs it. The fixture's window was made before that.
        windowtest::RecordingPrompts prompts;
        CSetnodeDlg dlg(prompts);
        dlg.show();
        QTest::mouseClick(windowtest::Control<QPushButton>(&dlg, "buttonGet"), Qt::LeftButton);
        testsupport::WriteFile(out.File("box"),
                               prompts.warnings.join(QLatin1Char('|')).toStdString());
        const char* argv[] = {"Setnode", "get"};
        std::ostringstream stdOut;
        std::ostringstream stdErr;
        // The command line meets the same closed or absent disk right after the window did, so
        // both must come to the same cause.
        RunCommandLine(2, argv, stdOut, stdErr);
        testsupport::WriteFile(out.File("err"), stdErr.str());
        return 0;
    };
    const int code = asOtherUser ? testsupport::InChildAs(testsupport::kOtherUser, run) : run();
    QCOMPARE(code, 0);

    const QString box = QString::fromStdString(testsupport::ReadFile(out.File("box")));
    // The command line's cause: its lines after the status line, less the program's name.
    QStringList said;
    // The flag is set after the line has been looked at, so the status line itself is not
    // collected and only lines behind it count.
    bool afterStatus = false;
    for (const QString& line :
         QString::fromStdString(testsupport::ReadFile(out.File("err"))).split(QLatin1Char('\n'))) {
        if (afterStatus && line.startsWith(QLatin1String("Setnode: "))) {
            // "Setnode: " has 9 characters; what follows is the bare cause.
            said << line.mid(9);
        }
        afterStatus = afterStatus || line.startsWith(QLatin1String("status: "));
    }
    // The cause is checked against a known beginning first. Otherwise the box and the command line
    // could agree on a wrong reason, or on none.
    QVERIFY2(!said.isEmpty() && said.first().startsWith(cause), qPrintable(said.join('|')));
    QCOMPARE(box, kConnectError + QLatin1Char('\n') + said.join(QLatin1Char('\n')));
}

void WindowTest::setWritesTheEditedFields() {
    // The window starts from the terminal's own values, so whatever differs after Set comes from
    // the edits below.
    Click("buttonGet");
    Type("editIPAddress", QStringLiteral("10.1.2.3"));
    // The addresses all differ, so two fields swapped on the way to the blocks would be noticed.
    Type("editSubnetMask", QStringLiteral("255.255.0.0"));
    Type("editGateway", QStringLiteral("10.1.0.1"));
    Type("editServerIP", QStringLiteral("10.1.0.3"));
    Type("editNTPAddress", QStringLiteral("10.1.0.2"));
    Type("editServerName", QStringLiteral("clock.example"));
    Type("editDeviceID", QStringLiteral("D-17"));
    Type("editDeviceName", QStringLiteral("Loading bay"));
    Type("editHomepage", QStringLiteral("http://x/"));
    Type("editServerPort", QStringLiteral("8080"));
    Type("editResWaitTime", QStringLiteral("30"));
    // A check box reacts to clicks on its square and its text, not on all of its width, so the
    // click goes close to the left edge.
    QTest::mouseClick(Control<QCheckBox>("checkOffline"), Qt::LeftButton, {}, QPoint(8, 10));
    // The state is read after the click because the box may have started checked or not, depending
    // on what the terminal sent.
    const bool offline = Control<QCheckBox>("checkOffline")->isChecked();
    const auto infoBefore = m_sim->State().Area(133);
    const auto cfgBefore = m_sim->State().Area(11);

    Click("buttonSet");

    QVERIFY(m_prompts->warnings.isEmpty());
    QCOMPARE(Text("editStatus"), QStringLiteral(" Device info setting success..."));
    SetnodeValues typed = m_dlg->Values();
    // The expected blocks are the terminal's earlier bytes with the window's values laid over
    // them. Comparing whole areas also proves that bytes without a control survive a Set.
    auto info = FromBytes<DeviceInfoBlock>(infoBefore);
    auto cfg = FromBytes<NetConfigBlock>(cfgBefore);
    BlocksFromWindow(typed, info, cfg);
    QCOMPARE(m_sim->State().Area(133), Bytes(info));
    QCOMPARE(m_sim->State().Area(11), Bytes(cfg));
    QCOMPARE(cfg.dwIPAddress, 0x0A010203U);
    QCOMPARE(cfg.wServerPort, uint16_t{8080});
    QCOMPARE(cfg.byOffline, uint8_t{offline});
    QCOMPARE(QString::fromLatin1(info.szDeviceName), QStringLiteral("Loading bay"));
    QCOMPARE(info.dwResWaitTime, 30U);
}

void WindowTest::saveThenLoadRoundTripsThroughARealFile() {
    const testsupport::TempDir dir;
    Click("buttonGet");
    Type("editDeviceName", QStringLiteral("Saved name"));
    // The answer ends in .txt on purpose: Save replaces the ending, so conf.tot must appear and
    // conf.txt must not.
    m_prompts->saveAnswer = QString::fromStdString(dir.File("conf.txt"));

    Click("buttonSave");

    QCOMPARE(m_prompts->saveFilters,
             QStringList{QStringLiteral("Tot File(*.tot);;All File(*.*) (*)")});
    QCOMPARE(Text("editStatus"), QStringLiteral(" Save success..."));
    const std::string file = dir.File("conf.tot");
    QVERIFY(!std::filesystem::exists(dir.File("conf.txt")));
    const std::string bytes = testsupport::ReadFile(file);
    // The file is the two blocks and nothing else: 128 bytes of network settings followed by 252
    // bytes of device information.
    QCOMPARE(bytes.size(), size_t{380});
    auto info = FromBytes<DeviceInfoBlock>(m_sim->State().Area(133));
    auto cfg = FromBytes<NetConfigBlock>(m_sim->State().Area(11));
    // The expected content is the terminal's data with the window's values over it, so the typed
    // name is in the file although it was never sent to the terminal.
    BlocksFromWindow(m_dlg->Values(), info, cfg);
    QCOMPARE(std::memcmp(bytes.data(), &cfg, sizeof cfg), 0);
    QCOMPARE(std::memcmp(bytes.data() + 128, &info, sizeof info), 0);
    QCOMPARE(QString::fromLatin1(info.szDeviceName), QStringLiteral("Saved name"));
    const QStringList saved = Snapshot();

    // Another window, as after a restart, with other values typed in.
    NewWindow();
    // These values differ from the saved ones, so the snapshot can match again only if Load really
    // filled the fields.
    Type("editDeviceName", QStringLiteral("other"));
    Type("editIPAddress", QStringLiteral("1.2.3.4"));
    m_prompts->openAnswer = QStringList{QString::fromStdString(file)};
    Click("buttonLoad");

    QCOMPARE(m_prompts->openFilters, QStringList{QStringLiteral("Tot File(*.tot)")});
    // The dialog lets the user pick several files; loadOfSeveralFilesFails covers what happens
    // then.
    QVERIFY(m_prompts->openMultiple);
    QVERIFY(m_prompts->warnings.isEmpty());
    QCOMPARE(Text("editStatus"), QStringLiteral(" Load  file  success..."));
    QCOMPARE(Snapshot(), saved);
    QCOMPARE(Text("editDeviceName"), QStringLiteral("Saved name"));
}

void WindowTest::loadOfAFileWithoutTheSignatureLeavesTheWindowUnchanged() {
    const testsupport::TempDir dir;
    Click("buttonGet");
    Type("editDeviceName", QStringLiteral("typed before"));
    // A valid pair of blocks in every respect but the signature.
    auto info = FromBytes<DeviceInfoBlock>(m_sim->State().Area(133));
    auto cfg = FromBytes<NetConfigBlock>(m_sim->State().Area(11));
    // The file holds the default values, which differ from what the window shows, so a load that
    // was wrongly accepted would be visible.
    SetnodeValues other = DefaultValues();
    BlocksFromWindow(other, info, cfg);
    // Only these two bytes spoil the file. Its size, order of blocks and values are what Save
    // would write, so the refusal must come from the signature.
    info.abSignature[0] = 0x32;
    info.abSignature[1] = 0x98;
    std::string bytes(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    bytes.append(reinterpret_cast<const char*>(&info), sizeof info);
    const std::string file = dir.File("bad.tot");
    testsupport::WriteFile(file, bytes);
    const QStringList before = Snapshot();
    // The blocks behind the window are compared as well. A load that filled them before checking
    // the signature would leave the screen as it was and still carry the bad data into the next
    // action.
    const auto infoBefore = Bytes(m_dlg->Actions().DevInfo());
    const auto cfgBefore = Bytes(m_dlg->Actions().NetCfg());
    m_prompts->openAnswer = QStringList{QString::fromStdString(file)};

    Click("buttonLoad");

    QCOMPARE(Text("editStatus"), QStringLiteral(" Load  file erro..."));
    QCOMPARE(Snapshot(), before);
    QCOMPARE(Text("editDeviceName"), QStringLiteral("typed before"));
    QCOMPARE(Bytes(m_dlg->Actions().DevInfo()), infoBefore);
    QCOMPARE(Bytes(m_dlg->Actions().NetCfg()), cfgBefore);
    QVERIFY(m_prompts->warnings.isEmpty());
}

// Save turns to the terminal before it asks for a name. When that fails, the user is not sent
// through a file dialog for nothing.
void WindowTest::saveWithoutTerminalAsksForNoFile() {
    m_sim.reset();
    const NoTerminal none;
    const testsupport::TempDir dir;
    m_prompts->saveAnswer = QString::fromStdString(dir.File("x.tot"));

    Click("buttonSave");

    QCOMPARE(m_prompts->warnings, QStringList{kNoTerminal});
    QVERIFY(m_prompts->saveFilters.isEmpty());
    QCOMPARE(Text("editStatus"), QStringLiteral(" Conect  erro..."));
    QVERIFY(std::filesystem::is_empty(dir.Path()));
}

// The status line must not claim a save that did not happen.
void WindowTest::saveThatCannotWriteSaysSo() {
    const testsupport::TempDir dir;
    // The folder "missing" does not exist, so the file cannot be created. The check for an empty
    // folder further down shows that Save does not create it either.
    m_prompts->saveAnswer = QString::fromStdString(dir.File("missing/conf.tot"));

    Click("buttonSave");

    // The terminal answered and the dialog was asked once, so the error status comes from the
    // writing step.
    QCOMPARE(m_prompts->saveFilters.size(), 1);
    QCOMPARE(Text("editStatus"), QStringLiteral(" Save  file erro..."));
    QVERIFY(std::filesystem::is_empty(dir.Path()));
    QVERIFY(m_prompts->warnings.isEmpty());
}

void WindowTest::loadOfSeveralFilesFails() {
    const testsupport::TempDir dir;
    m_prompts->saveAnswer = QString::fromStdString(dir.File("a.tot"));
    Click("buttonSave");
    // The second file is an exact copy of a valid one, so nothing but the number of names can make
    // the load fail.
    std::filesystem::copy_file(dir.File("a.tot"), dir.File("b.tot"));
    m_prompts->openAnswer = QStringList{QString::fromStdString(dir.File("a.tot")),
                                        QString::fromStdString(dir.File("b.tot"))};
    Type("editDeviceName", QStringLiteral("kept"));

    Click("buttonLoad");

    QCOMPARE(Text("editStatus"), QStringLiteral(" Load  file erro..."));
    QCOMPARE(Text("editDeviceName"), QStringLiteral("kept"));
}

void WindowTest::loadCancelledKeepsTheStatus() {
    Click("buttonGet");
    Type("editHomepage", QStringLiteral("typed"));
    // No answer is set for the open dialog, which stands for a user who cancels it.
    Click("buttonLoad");
    QCOMPARE(m_prompts->openFilters.size(), 1);
    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    QCOMPARE(Text("editHomepage"), QStringLiteral("typed"));
    // Load takes the typed text into the window's values before it opens the dialog, and
    // cancelling does not undo that.
    QCOMPARE(m_dlg->Values().m_strHomepage, std::string("typed"));
}

void WindowTest::validationMessages_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shownAfter");
    // 0 and 61 are numbers just outside 1 to 60 and bring the range message. Letters, a minus sign
    // or an empty box are no unsigned number at all, so those rows expect the other text.
    QTest::newRow("wait 0") << "editResWaitTime"
                            << "0" << kRange60 << "0";
    QTest::newRow("wait 61") << "editResWaitTime"
                             << "61" << kRange60 << "61";
    QTest::newRow("wait letters") << "editResWaitTime"
                                  << "ab" << kPositive << "ab";
    QTest::newRow("wait negative") << "editResWaitTime"
                                   << "-3" << kPositive << "-3";
    QTest::newRow("wait empty") << "editResWaitTime"
                                << "" << kPositive << "";
    // The port has the same two stages: 0 and 65536 are read as numbers and fail the range, while
    // letters and an empty box already fail as integers.
    QTest::newRow("port 0") << "editServerPort"
                            << "0" << kRange9999 << "0";
    QTest::newRow("port 65536") << "editServerPort"
                                << "65536" << kRange9999 << "65536";
    QTest::newRow("port letters") << "editServerPort"
                                  << "www" << kInteger << "www";
    QTest::newRow("port empty") << "editServerPort"
                                << "" << kInteger << "";
    QTest::newRow("name beyond Latin-1") << "editDeviceName" << QString::fromUtf8("\u4e2d")
                                         << kLatin1 << QString::fromUtf8("\u4e2d");
    // An empty message marks a value that must pass. 60 and 9999 are the largest allowed, so both
    // upper limits are included in their range.
    QTest::newRow("wait 60 is fine") << "editResWaitTime"
                                     << "60"
                                     << ""
                                     << "60";
    QTest::newRow("port 9999 is fine") << "editServerPort"
                                       << "9999"
                                       << ""
                                       << "9999";
}

// Load takes the window's values first and, cancelled, only shows them again: the exchange alone.
// A failed check ends it before the file dialog, with the typed text left as it is.
void WindowTest::validationMessages() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(QString, shownAfter);
    const QByteArray name = field.toLatin1();
    Type(name.constData(), typed);

    Click("buttonLoad");

    // An accepted value must leave the list empty; a refused one must bring exactly one message,
    // not one for each later field too.
    QCOMPARE(m_prompts->warnings, message.isEmpty() ? QStringList() : QStringList{message});
    QCOMPARE(Text(name.constData()), shownAfter);
    if (!message.isEmpty()) {
        QCOMPARE(m_dlg->focusWidget(), Control(name.constData()));
    }
    // The open dialog is the next step after the exchange: it is asked once when the value passes
    // and not at all when it fails.
    QCOMPARE(m_prompts->openFilters.size(), message.isEmpty() ? 1 : 0);
}

void WindowTest::anyTypedInputIsTakenWithoutHarm_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    const QString inputs[] = {
        QString(),
        QString(200, QLatin1Char('x')),
        QString::fromUtf8("\u4e2d\u6587\u540d\u79f0 \U0001F600 caf\u00e9"),
        QStringLiteral("%s%n%d\\\"'"),
        QStringLiteral("999.999.999.999"),
        QStringLiteral("-99999999999999999999999"),
        QStringLiteral("  1.2.3.4  "),
    };
    // The counter runs on through both loops and its remainder by 7, the number of inputs, becomes
    // the tag. Nine fields use 63 numbers, a multiple of 7, so the second loop starts at 0 again.
    // The remainder has to follow the size of inputs, because the test picks a row by its tag.
    int i = 0;
    for (const char* field : kTextEdits) {
        for (const QString& input : inputs) {
            QTest::addRow("%s %d", field, i++ % 7) << QString::fromLatin1(field) << input;
        }
    }
    for (const char* field : {"editResWaitTime", "editServerPort"}) {
        for (const QString& input : inputs) {
            QTest::addRow("%s %d", field, i++ % 7) << QString::fromLatin1(field) << input;
        }
    }
}

// Whatever is typed, taking the values brings at most one of the framework's messages, keeps
// texts within their limits and writes a terminal's blocks with their signature.
void WindowTest::anyTypedInputIsTakenWithoutHarm() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    const QByteArray name = field.toLatin1();
    Type(name.constData(), typed);
    QLineEdit* edit = Control(name.constData());
    // The box itself cuts long input: of the 200 letters, editServerName keeps 127.
    QVERIFY(edit->text().size() <= edit->maxLength());

    Click("buttonLoad");

    QVERIFY(m_prompts->warnings.size() <= 1);
    for (const QString& w : m_prompts->warnings) {
        QVERIFY2(
            QStringList({kRange60, kRange9999, kPositive, kInteger, kLatin1, kAddress}).contains(w),
            qPrintable(w));
    }
    // All text boxes are looked at again, because Load also writes values back into the fields
    // that were not typed into.
    for (const char* text : kTextEdits) {
        QLineEdit* other = Control(text);
        QVERIFY2(other->text().size() <= other->maxLength(), text);
    }
    // Tag 2 is the third input, the one with Chinese characters and an emoji.
    if (QTest::currentDataTag() == QByteArray(name + " 2")) {
        // Characters beyond Latin-1 typed in: Set writes nothing.
        const auto before = m_sim->State().Area(133);
        Click("buttonSet");
        // One message came from Load above and one from Set, so each action stopped at the same
        // text.
        QCOMPARE(m_prompts->warnings.size(), 2);
        QCOMPARE(m_sim->State().Area(133), before);
        QVERIFY(m_sim->State().Log().empty());
    }
}

// The application icon is in the window's title bar and in the About box.
void WindowTest::theIconIsShownInTheWindowAndTheAboutBox() {
    QVERIFY(!m_dlg->windowIcon().pixmap(32, 32).isNull());
    // Title bars take small pictures; the window system is sent every size the icon holds, and
    // the 256 px picture alone is more than an X server takes in one request.
    const QList<QSize> sizes = m_dlg->windowIcon().availableSizes();
    // There must be at least one small picture for the title bar, and none wider than 64 pixels
    // may be in the set.
    QVERIFY(std::any_of(sizes.begin(), sizes.end(), [](QSize s) { return s.width() <= 32; }));
    QVERIFY(std::all_of(sizes.begin(), sizes.end(), [](QSize s) { return s.width() <= 64; }));
    // The box is built but never shown: its label and picture exist as soon as it is constructed,
    // so no modal loop has to be driven.
    CAboutDlg about(m_dlg.get());
    auto* icon = about.findChild<QLabel*>(QStringLiteral("labelIcon"));
    QVERIFY(icon != nullptr);
    QVERIFY(!icon->pixmap().isNull());
    QCOMPARE(icon->pixmap().size(), QSize(32, 32));
}

// Static text is top-aligned in its box, which the template places so that it reads on the same
// line as the text of the edit box beside it.
void WindowTest::labelsLineUpWithTheTextOfTheirBoxes() {
    const std::pair<const char*, const char*> pairs[] = {
        {"labelIPAddress", "editIPAddress"},   {"labelSubnetMask", "editSubnetMask"},
        {"labelGateway", "editGateway"},       {"labelNTPAddress", "editNTPAddress"},
        {"labelDeviceID", "editDeviceID"},     {"labelDeviceName", "editDeviceName"},
        {"labelServerName", "editServerName"}, {"labelServerIP", "editServerIP"},
        {"labelServerPort", "editServerPort"}, {"labelResWaitTime", "editResWaitTime"},
        {"labelHomepage", "editHomepage"},
    };
    // The template's own offsets between a label and its box vary by up to 3 dialog units.
    constexpr int kSlack = 3;
    // Digits reach as high as the capitals the labels start with.
    for (const auto& [label, edit] : pairs) {
        // All boxes get their digits before the single grab below, since the picture shows only
        // what is set by then.
        Control(edit)->setText(QStringLiteral("1234"));
    }
    const QImage image = m_dlg->grab().toImage();
    QStringList off;
    for (const auto& [label, edit] : pairs) {
        const int labelTop = FirstInkRow(image, Control<QLabel>(label)->geometry());
        // The search area is drawn in by 3 pixels on each side, or the dark frame of the box would
        // count as its first row of text.
        const int editTop = FirstInkRow(image, Control(edit)->geometry().adjusted(3, 3, -3, -3));
        // Missing text has to fail here. If neither rectangle held any ink, both rows would be -1,
        // their difference 0, and the pair would seem to line up.
        QVERIFY2(labelTop >= 0 && editTop >= 0, label);
        if (std::abs(labelTop - editTop) > kSlack) {
            off << QStringLiteral("%1 %2 px").arg(QLatin1String(label)).arg(labelTop - editTop);
        }
    }
    QVERIFY2(off.isEmpty(), qPrintable(off.join(QStringLiteral(", "))));
}

// The status line is read-only and looks it: the dialog's own background, not an edit box's.
void WindowTest::theStatusLineDoesNotLookEditable() {
    const QImage image = m_dlg->grab().toImage();
    // The status text is empty in a new window, so the pixel in the middle shows pure background.
    const QPoint statusMiddle = Control("editStatus")->geometry().center();
    const QColor status = image.pixelColor(statusMiddle);
    const QColor dialog = m_dlg->palette().color(QPalette::Window);
    QCOMPARE(status.name(), dialog.name());
    // An edit box the user types into looks different.
    Control("editHomepage")->clear();
    // The picture is taken anew after the box was cleared, so no letter can lie on the pixel
    // compared.
    const QColor editable =
        m_dlg->grab().toImage().pixelColor(Control("editHomepage")->geometry().center());
    QVERIFY(editable.name() != dialog.name());
}

void WindowTest::escapeAndCancelCloseTheWindow_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("escape") << true;
    QTest::newRow("cancel button") << false;
}

void WindowTest::escapeAndCancelCloseTheWindow() {
    QFETCH(bool, escape);
    QSignalSpy finished(m_dlg.get(), &QDialog::finished);
    // This text would fail the check of the wait time, so closing without a message proves that
    // the values were not taken.
    Type("editResWaitTime", QStringLiteral("bad"));  // cancel takes no values
    if (escape) {
        // The key goes to an edit box, where the cursor usually is; it has to pass on from there
        // to the dialog.
        QTest::keyClick(Control("editDeviceID"), Qt::Key_Escape);
    } else {
        Click("buttonCancel");
    }
    QCOMPARE(finished.size(), 1);
    // The signal carries the dialog's result, so the caller can tell closing by Escape or Cancel
    // from OK.
    QCOMPARE(finished.at(0).at(0).toInt(), int{QDialog::Rejected});
    QVERIFY(!m_dlg->isVisible());
    QVERIFY(m_prompts->warnings.isEmpty());
}

void WindowTest::enterOutsideAButtonIsOK() {
    QSignalSpy finished(m_dlg.get(), &QDialog::finished);
    Type("editResWaitTime", QStringLiteral("99"));
    // The key is pressed in another field than the wrong one, so the focus seen afterwards must
    // have been moved by the failed check.
    QTest::keyClick(Control("editDeviceID"), Qt::Key_Return);
    // The value fails its check: the message, the focus on it, and the window stays.
    QCOMPARE(m_prompts->warnings, QStringList{kRange60});
    QCOMPARE(finished.size(), 0);
    QVERIFY(m_dlg->isVisible());
    QCOMPARE(m_dlg->focusWidget(), Control("editResWaitTime"));

    Type("editResWaitTime", QStringLiteral("20"));
    // The Enter key of the number pad is a key of its own in Qt, separate from Return, and has to
    // act as OK too.
    QTest::keyClick(Control("editResWaitTime"), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int{QDialog::Accepted});
    QCOMPARE(m_dlg->Values().m_nResWaitTime, 20U);
    // The count still includes the message of the first attempt, so the second one brought none.
    QCOMPARE(m_prompts->warnings.size(), 1);
}

void WindowTest::enterOnAButtonPressesIt() {
    QSignalSpy finished(m_dlg.get(), &QDialog::finished);
    auto* get = Control<QPushButton>("buttonGet");
    get->setFocus();
    QTest::keyClick(get, Qt::Key_Return);
    QCOMPARE(Text("editStatus"), QStringLiteral(" Getting device info success..."));
    // Return on a button must not act as OK as well: Get ran, and the dialog did not finish.
    QCOMPARE(finished.size(), 0);
    QVERIFY(m_prompts->warnings.isEmpty());
}

void WindowTest::aboutBoxOpensFromF1AndTheContextMenu() {
    QAction* about = nullptr;
    for (QAction* action : m_dlg->actions()) {
        if (action->text() == QStringLiteral("&About Setnode...")) {
            about = action;
        }
    }
    if (about == nullptr) {
        QFAIL("no About action");
    }
    // Under this policy Qt builds the context menu from the widget's actions. The policy together
    // with the action in the list therefore shows that the entry is there, without opening a menu.
    QCOMPARE(m_dlg->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(about->shortcut(), QKeySequence(Qt::Key_F1));

    QString title;
    QStringList labels;
    bool okIsDefault = false;
    int opened = 0;
    // This runs while the modal box is open. It copies what it sees into the variables outside for
    // later checks, then presses OK, because the call that opened the box returns only after it
    // closes.
    auto inspectAndClose = [&](QWidget* box) {
        ++opened;
        title = box->windowTitle();
        // Cleared on each run, so the labels of the second box are not added to those of the
        // first.
        labels.clear();
        for (auto* label : box->findChildren<QLabel*>()) {
            labels << label->text();
        }
        auto* ok = box->findChild<QPushButton*>(QStringLiteral("buttonOK"));
        okIsDefault = ok != nullptr && ok->isDefault() && ok->text() == QStringLiteral("OK");
        if (ok != nullptr) {
            QTest::mouseClick(ok, Qt::LeftButton);
        }
    };
    {
        // The driver must exist before the key is pressed, since the key click does not return
        // until the box is closed. Its block ends it before the next one starts.
        const windowtest::ModalDriver driver(inspectAndClose);
        QTest::keyClick(Control("editDeviceID"), Qt::Key_F1);
    }
    QCOMPARE(opened, 1);
    QCOMPARE(title, QStringLiteral("About Setnode"));
    QVERIFY(labels.contains(QStringLiteral("Setnode Version 1.0")));
    QVERIFY(okIsDefault);

    {
        const windowtest::ModalDriver driver(inspectAndClose);
        // Triggering the action is what choosing the menu entry does, so this covers the second
        // way to the box.
        about->trigger();
    }
    // One box for each way: the shortcut opened it once and the action once.
    QCOMPARE(opened, 2);
    QVERIFY(m_dlg->isVisible());
}

QTEST_MAIN(WindowTest)

// The test class is declared in the header: its meta-object code compiles in this unit, not in
// a unit of its own that would parse Qt once more.
#include "moc_window_test.cpp"
