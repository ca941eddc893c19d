// The validated exchange and the prompts: how texts read as numbers, which message a failed value
// brings, where the focus goes, and that the exchange stops at the first failure.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "DataExchange.h"
#include "Prompts.h"
#include "RecordingPrompts.h"
#include "WindowTestSupport.h"
#include "ddx_test.h"

namespace {

using windowtest::RecordingPrompts;

// A small dialog: a name (at most 5 characters), a count 1 to 60 (unsigned), a switch and a
// port 1 to 9999 (signed), exchanged in that order.
struct Form {
    // The dialog is the parent of the controls and deletes them, so the members below are plain
    // pointers. The buddy label is where a message that names the field gets its "Count" from; the
    // blank at the end of the label's text is not expected in the message.
    Form() {
        name = new QLineEdit(&dialog);
        count = new QLineEdit(&dialog);
        flag = new QCheckBox(&dialog);
        port = new QLineEdit(&dialog);
        countLabel = new QLabel(QStringLiteral("Count "), &dialog);
        countLabel->setBuddy(count);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
    }
    // With save false the members go into the controls, with save true the controls are read back
    // into the members. One callback serves both directions, and its order decides which failure
    // is met first. The result is false when a control was refused.
    bool Exchange(bool save) {
        return ddx::UpdateData(
            prompts, &dialog, save,
            [this](ddx::CDataExchange& dx) {
                dx.Text(name, nameValue);
                dx.MaxChars(nameValue, 5);
                // The lenient stretch covers the count's reading and its range check and ends
                // before the switch, so a bad port is still reported while the count is let
                // through.
                dx.SetLenient(lenientCount);
                dx.Text(count, countValue);
                // The range check is handed the value but no control, yet a failure has to put the
                // focus on the right field. It therefore belongs directly behind the Text call of
                // that field, as MaxChars does above.
                dx.MinMax(countValue, 1U, 60U);
                dx.SetLenient(false);
                dx.Check(flag, flagValue);
                dx.Text(port, portValue);
                dx.MinMax(portValue, 1, 9999);
            },
            style);
    }

    RecordingPrompts prompts;
    QDialog dialog;
    QLineEdit* name;
    QLineEdit* count;
    QCheckBox* flag;
    QLineEdit* port;
    QLabel* countLabel;
    ddx::MessageStyle style;
    bool lenientCount = false;
    // These starting values are themselves valid, and the tests lean on them: a count still at 10
    // or a port still at 80 after a save means that the member was not written.
    std::string nameValue = "abc";
    uint32_t countValue = 10;
    int32_t flagValue = 1;
    int32_t portValue = 80;
};

}  // namespace

void DataExchangeTest::readsNumbers_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qlonglong>("value");
    // The value column holds what the member contains after the save, whether or not the text was
    // accepted. Text that does not read leaves 10 or 80; a number outside the range is stored
    // first and then reported. The message tells the two cases apart: a range message for the
    // latter, a plain request for an integer for the former.
    QTest::addColumn<QString>("message");

    const QString range60 = QStringLiteral("Please enter an integer between 1 and 60.");
    const QString range9999 = QStringLiteral("Please enter an integer between 1 and 9999.");
    const QString positive = QStringLiteral("Please enter a positive integer.");
    const QString integer = QStringLiteral("Please enter an integer.");
    QTest::newRow("count plain") << "count"
                                 << "42" << true << 42LL << "";
    // Blanks and tabs around the number are skipped. One between the digits spoils it, as the "1
    // 2" row shows.
    QTest::newRow("count blanks") << "count"
                                  << " \t7 " << true << 7LL << "";
    QTest::newRow("count plus") << "count"
                                << "+8" << true << 8LL << "";
    QTest::newRow("count leading zeros") << "count"
                                         << "007" << true << 7LL << "";
    QTest::newRow("count zero") << "count"
                                << "0" << false << 0LL << range60;
    QTest::newRow("count 61") << "count"
                              << "61" << false << 61LL << range60;
    // Too large for 32 bits, the number is held at the largest unsigned value, 4294967295, instead
    // of wrapping round to something that might fall between 1 and 60. It then fails the range
    // check, so the range message is expected.
    QTest::newRow("count huge") << "count"
                                << "99999999999999999999" << false << 4294967295LL << range60;
    // For an unsigned field a minus sign makes the text unreadable, so 10 stays and no range is
    // mentioned. The signed port below reads -1 and fails on its range instead.
    QTest::newRow("count minus") << "count"
                                 << "-5" << false << 10LL << positive;
    QTest::newRow("count empty") << "count"
                                 << "" << false << 10LL << positive;
    QTest::newRow("count letters") << "count"
                                   << "ten" << false << 10LL << positive;
    QTest::newRow("count trailing") << "count"
                                    << "12s" << false << 10LL << positive;
    QTest::newRow("count inner blank") << "count"
                                       << "1 2" << false << 10LL << positive;
    QTest::newRow("count hex") << "count"
                               << "0x10" << false << 10LL << positive;
    QTest::newRow("count sign only") << "count"
                                     << "+" << false << 10LL << positive;
    // These are the Arabic-Indic digits four and two. They are digits to Unicode but are not
    // accepted here, so the count must not become 42.
    QTest::newRow("count arabic digits")
        << "count" << QString::fromUtf8("\u0664\u0662") << false << 10LL << positive;
    QTest::newRow("port plain") << "port"
                                << "8080" << true << 8080LL << "";
    QTest::newRow("port negative") << "port"
                                   << "-1" << false << -1LL << range9999;
    QTest::newRow("port 10000") << "port"
                                << "10000" << false << 10000LL << range9999;
    // The signed field is held at its own limits: 3000000000 becomes 2147483647, and the row after
    // it ends at -2147483648. Both then fail the range 1 to 9999.
    QTest::newRow("port huge") << "port"
                               << "3000000000" << false << 2147483647LL << range9999;
    QTest::newRow("port very negative") << "port"
                                        << "-3000000000" << false << -2147483648LL << range9999;
    QTest::newRow("port letters") << "port"
                                  << "http" << false << 80LL << integer;
    QTest::newRow("port empty") << "port"
                                << "   " << false << 80LL << integer;
    QTest::newRow("port decimal") << "port"
                                  << "80.5" << false << 80LL << integer;
}

void DataExchangeTest::readsNumbers() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qlonglong, value);
    QFETCH(QString, message);

    Form form;
    // Loading first puts valid values into all the controls, so the one changed below is the only
    // one that can fail.
    form.Exchange(false);
    QLineEdit* edit = field == QLatin1String("count") ? form.count : form.port;
    edit->setText(text);
    QCOMPARE(form.Exchange(true), ok);
    // Both members are widened to 64 bits, which holds the whole unsigned and the whole signed
    // 32-bit range, so one column can serve both fields.
    const qlonglong taken =
        field == QLatin1String("count") ? qlonglong{form.countValue} : qlonglong{form.portValue};
    QCOMPARE(taken, value);
    if (ok) {
        QVERIFY(form.prompts.warnings.isEmpty());
    } else {
        QCOMPARE(form.prompts.warnings, QStringList{message});
        QCOMPARE(form.dialog.focusWidget(), edit);
        // The refused text is left in place and wholly selected, so that the user's next key
        // replaces it. The comparison holds for the empty row too, where both sides are empty.
        QCOMPARE(edit->selectedText(), edit->text());
    }
}

void DataExchangeTest::stopsAtTheFirstFailure() {
    Form form;
    form.Exchange(false);
    // Each control gets something other than what its member holds, so that each member shows
    // whether the exchange reached it. The failure sits in the second of four controls, with one
    // before it and two after it.
    form.name->setText(QStringLiteral("xy"));
    form.count->setText(QStringLiteral("many"));
    form.flag->setChecked(false);
    form.port->setText(QStringLiteral("1234"));
    QVERIFY(!form.Exchange(true));
    QCOMPARE(form.nameValue, std::string("xy"));  // before the failure: taken
    QCOMPARE(form.countValue, 10U);               // the failure: kept
    QCOMPARE(form.flagValue, 1);                  // after it: kept
    QCOMPARE(form.portValue, 80);
    QCOMPARE(form.prompts.warnings.size(), 1);
    QCOMPARE(form.dialog.focusWidget(), form.count);
}

// A switched-off control neither stops the exchange nor says anything: a text that does not
// read leaves its member, one that does is taken, range and all.
void DataExchangeTest::lenientControlsNeitherStopNorReport() {
    Form form;
    form.lenientCount = true;
    form.Exchange(false);
    form.count->setText(QStringLiteral("many"));
    form.port->setText(QStringLiteral("443"));
    QVERIFY(form.Exchange(true));
    QCOMPARE(form.countValue, 10U);
    QCOMPARE(form.portValue, 443);
    // Zero reads as a number but lies below the minimum of 1. In the lenient stretch the range
    // check stays silent as well, so the member ends at 0 and the save still succeeds.
    form.count->setText(QStringLiteral("0"));
    QVERIFY(form.Exchange(true));
    QCOMPARE(form.countValue, 0U);
    QVERIFY(form.prompts.warnings.isEmpty());
    // The controls after it are still checked.
    form.port->setText(QStringLiteral("x"));
    QVERIFY(!form.Exchange(true));
    QCOMPARE(form.prompts.warnings, QStringList{QStringLiteral("Please enter an integer.")});
}

// A message about a field the user is not in starts with the field's name; one about the field
// that has the focus does not. Caption and wording are the dialog's.
void DataExchangeTest::messagesFollowTheDialogsStyle() {
    Form form;
    form.style.caption = QStringLiteral("Form");
    form.style.nameField = true;
    // Only the pattern that joins field name and message is translated. For the other texts the
    // function returns an empty string, and the English wording is expected to stand, which gives
    // "Count - Please enter a positive integer."
    form.style.translate = [](const char* english) {
        return std::strcmp(english, "%1: %2") == 0 ? QStringLiteral("%1 - %2") : QString();
    };
    form.Exchange(false);
    // The focus must start outside the count for the first message to carry the field's name. That
    // failure moves the focus to the count, so the second save, with nothing else changed, brings
    // the bare message.
    form.name->setFocus();
    form.count->setText(QStringLiteral("x"));
    QVERIFY(!form.Exchange(true));
    QCOMPARE(form.dialog.focusWidget(), form.count);
    QVERIFY(!form.Exchange(true));
    QCOMPARE(form.prompts.warnings,
             (QStringList{QStringLiteral("Count - Please enter a positive integer."),
                          QStringLiteral("Please enter a positive integer.")}));
    QCOMPARE(form.prompts.captions, (QStringList{QStringLiteral("Form"), QStringLiteral("Form")}));
}

void DataExchangeTest::takesAnOutOfRangeNumberBeforeReportingIt() {
    Form form;
    form.Exchange(false);
    form.count->setText(QStringLiteral("0"));
    form.port->setText(QStringLiteral("443"));
    QVERIFY(!form.Exchange(true));
    // A false result does not mean that the members are untouched: the count already holds the
    // refused 0, while the port behind it keeps 80 although its text was valid. Callers have to go
    // by the result before they use the values.
    QCOMPARE(form.countValue, 0U);
    QCOMPARE(form.portValue, 80);
    QCOMPARE(form.prompts.warnings,
             QStringList{QStringLiteral("Please enter an integer between 1 and 60.")});
}

void DataExchangeTest::inputLimitNeverCutsAShownText() {
    Form form;
    form.nameValue = "abcdefgh";
    form.Exchange(false);
    QCOMPARE(form.name->text(), QStringLiteral("abcdefgh"));
    // QLineEdit cuts its text when the maximum length is set below it. For the 8 characters shown
    // the limit of 5 is therefore raised to 8, and the next load, with 2 characters, brings it
    // back to 5.
    QCOMPARE(form.name->maxLength(), 8);
    form.nameValue = "ab";
    form.Exchange(false);
    QCOMPARE(form.name->maxLength(), 5);
    // Typing stops at the limit.
    form.name->setFocus();
    // The cursor stands behind the loaded "ab", so c, d and e fill the field up to 5 characters
    // and f, g and h are dropped.
    QTest::keyClicks(form.name, QStringLiteral("cdefgh"));
    QCOMPARE(form.name->text(), QStringLiteral("abcde"));
    QVERIFY(form.Exchange(true));
    QCOMPARE(form.nameValue, std::string("abcde"));
}

void DataExchangeTest::overlongTextIsReportedAndTaken() {
    Form form;
    form.nameValue = "abcdefgh";
    form.Exchange(false);
    form.count->setText(QStringLiteral("33"));
    // The name, 8 characters against a limit of 5, was never edited, but a save checks it all the
    // same. It is stored before the check, and the exchange stops there, so the valid 33 never
    // reaches the count.
    QVERIFY(!form.Exchange(true));
    QCOMPARE(form.prompts.warnings,
             QStringList{QStringLiteral("Please enter no more than 5 characters.")});
    QCOMPARE(form.nameValue, std::string("abcdefgh"));
    QCOMPARE(form.countValue, 10U);
    QCOMPARE(form.dialog.focusWidget(), form.name);
}

void DataExchangeTest::latin1TextsRoundTripEveryByte() {
    RecordingPrompts prompts;
    QDialog dialog;
    auto* edit = new QLineEdit(&dialog);
    std::string bytes;
    // Runs through the byte values 1 to 255, including control characters and the upper half,
    // where a plain char may be negative.
    for (int b = 1; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    std::string value = bytes;
    ddx::UpdateData(prompts, &dialog, false, [&](ddx::CDataExchange& dx) { dx.Text(edit, value); });
    // Emptied so that the bytes compared below can only have come back through the control.
    value.clear();
    ddx::UpdateData(prompts, &dialog, true, [&](ddx::CDataExchange& dx) { dx.Text(edit, value); });
    QCOMPARE(value, bytes);
    QVERIFY(prompts.warnings.isEmpty());
    // Beyond Latin-1 there is no byte for a character: refused, nothing taken, and the exchange
    // stops there.
    auto* after = new QLineEdit(&dialog);
    after->setText(QStringLiteral("next"));
    std::string afterValue = "before";
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    // The first text has an é, which Latin-1 does contain, so the Chinese character alone must
    // cause the refusal. The second needs two UTF-16 units in a QString. The third is the first
    // code point past 255; cut down to one byte it would be 0.
    for (const char* typed : {"caf\u00e9 \u4e2d", "\U0001F600", "\u0100"}) {
        prompts.warnings.clear();
        // Reset in each round, as the warnings are, so that a leftover from the round before
        // cannot pass for a correct result.
        value = "held";
        edit->setText(QString::fromUtf8(typed));
        const bool taken = ddx::UpdateData(prompts, &dialog, true, [&](ddx::CDataExchange& dx) {
            dx.Text(edit, value);
            dx.Text(after, afterValue);
        });
        QVERIFY(!taken);
        QCOMPARE(prompts.warnings,
                 QStringList{
                     QStringLiteral("Please enter only Latin-1 characters (Western European).")});
        QCOMPARE(value, std::string("held"));
        QCOMPARE(afterValue, std::string("before"));
        QCOMPARE(dialog.focusWidget(), edit);
        QCOMPARE(edit->text(), QString::fromUtf8(typed));
    }
}

void DataExchangeTest::checkStates_data() {
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("shown");
    QTest::addColumn<bool>("click");
    // Here held is the member before the load, shown the state the box must then have, and taken
    // the member after the save. Values other than 0 and 1 appear as partly checked. Left alone,
    // such a box must give back the very number, 7 and not 2; once clicked it becomes checked and
    // gives 1.
    QTest::addColumn<int>("taken");

    QTest::newRow("0 kept") << 0 << int{Qt::Unchecked} << false << 0;
    QTest::newRow("1 kept") << 1 << int{Qt::Checked} << false << 1;
    // Catches a box left in three-state mode: there a click on an unchecked box leads to partly
    // checked, not to checked, and the save would not give 1.
    QTest::newRow("0 clicked") << 0 << int{Qt::Unchecked} << true << 1;
    QTest::newRow("1 clicked") << 1 << int{Qt::Checked} << true << 0;
    QTest::newRow("2 kept") << 2 << int{Qt::PartiallyChecked} << false << 2;
    QTest::newRow("7 kept") << 7 << int{Qt::PartiallyChecked} << false << 7;
    QTest::newRow("7 clicked") << 7 << int{Qt::PartiallyChecked} << true << 1;
}

void DataExchangeTest::checkStates() {
    QFETCH(int, held);
    QFETCH(int, shown);
    QFETCH(bool, click);
    QFETCH(int, taken);

    RecordingPrompts prompts;
    QDialog dialog;
    auto* box = new QCheckBox(QStringLiteral("DHCP"), &dialog);
    box->resize(80, 20);
    dialog.show();
    // A box shown partly checked before must not stay three-state for a plain value.
    int32_t previous = 2;
    ddx::UpdateData(prompts, &dialog, false,
                    [&](ddx::CDataExchange& dx) { dx.Check(box, previous); });
    int32_t value = held;
    ddx::UpdateData(prompts, &dialog, false, [&](ddx::CDataExchange& dx) { dx.Check(box, value); });
    QCOMPARE(int{box->checkState()}, shown);
    if (click) {
        // The point lies near the left edge and halfway down the 20 pixels set above, where the
        // box's indicator is drawn.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, 10));
    }
    ddx::UpdateData(prompts, &dialog, true, [&](ddx::CDataExchange& dx) { dx.Check(box, value); });
    QCOMPARE(value, taken);
}

void DataExchangeTest::fileFilters_data() {
    QTest::addColumn<QString>("framework");
    QTest::addColumn<QString>("qt");
    // "Tot File(*.tot)" ends in its own pattern and stays as it is. "All File(*.*)" does too, but
    // its pattern turns into "*", so the name no longer states it and " (*)" is added. The final
    // bar leaves one empty part without a partner, which the loop does not visit.
    QTest::newRow("save") << "Tot File(*.tot)|*.tot|All File(*.*)|*.*|"
                          << "Tot File(*.tot);;All File(*.*) (*)";
    // The double bar splits into an empty name and an empty pattern, and that pair ends the list
    // without adding an empty filter.
    QTest::newRow("load") << "Tot File(*.tot)|*.tot||"
                          << "Tot File(*.tot)";
    QTest::newRow("plain name") << "Settings|*.ini;*.cfg|"
                                << "Settings (*.ini *.cfg)";
}

void DataExchangeTest::fileFilters() {
    QFETCH(QString, framework);
    QFETCH(QString, qt);
    QCOMPARE(ddx::QtFileFilter(framework), qt);
}

void DataExchangeTest::warningBoxIsAModalWarningWithOneOK_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("title");
    // An empty caption must fall back to the application's name. The name is asked for here rather
    // than written out, so the row does not depend on what the test program is called.
    QTest::newRow("application's name") << QString() << QApplication::applicationName();
    QTest::newRow("a dialog's caption")
        << QString::fromUtf8("通讯方式") << QString::fromUtf8("通讯方式");
}

void DataExchangeTest::warningBoxIsAModalWarningWithOneOK() {
    QFETCH(QString, caption);
    QFETCH(QString, title);
    QDialog parent;
    parent.show();
    // The arrow is put up only when an override cursor is already set, so the wait cursor has to
    // be in place before the box opens.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    // Optional, so that the comparisons below fail if the driver never met a message box; a plain
    // default could match by chance.
    std::optional<QMessageBox::Icon> icon;
    QString shownTitle;
    QString text;
    int buttons = 0;
    std::optional<Qt::CursorShape> cursor;
    int captionWidth = 0;
    int slot = 0;
    int width = 0;
    // Runs once the box's own event loop is up.
    const windowtest::ModalDriver driver([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            return;
        }
        icon = box->icon();
        shownTitle = box->windowTitle();
        text = box->text();
        buttons = static_cast<int>(box->buttons().size());
        cursor = QApplication::overrideCursor()->shape();
        QFont titleFont = box->font();
        titleFont.setBold(true);
        captionWidth = QFontMetrics(titleFont).horizontalAdvance(shownTitle);
        // The same sum as in MakeRoomForCaption, so a change to the slots there has to be made
        // here too. With a bold font 17 px high a slot is 34 px and the four take 136; at 10 px
        // the minimum of 24 applies and they take 96.
        slot = std::max(24, 2 * QFontMetrics(titleFont).height());
        width = box->width();
        // Comes last because it ends the box's event loop; Warning then returns and the box, a
        // local of that function, is destroyed.
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    ddx::CWidgetPrompts prompts;
    prompts.Warning(&parent, caption, QStringLiteral("Conect erro..."));
    const QCursor* override = QApplication::overrideCursor();
    if (override == nullptr) {
        QFAIL("the wait cursor was lost");
    }
    // The shape is copied before the restore, which removes the cursor that the pointer refers to.
    // The restore in turn comes before the comparisons, since a failing one returns at once and
    // would leave the wait cursor set for the next row.
    const Qt::CursorShape after = override->shape();
    QApplication::restoreOverrideCursor();

    QCOMPARE(icon, std::optional(QMessageBox::Warning));
    QCOMPARE(shownTitle, title);
    QCOMPARE(text, QStringLiteral("Conect erro..."));
    QCOMPARE(buttons, 1);
    QCOMPARE(cursor, std::optional(Qt::ArrowCursor));
    QCOMPARE(after, Qt::WaitCursor);
    // A short message still leaves the title bar room for the whole caption (in bold) beside its
    // icon and three buttons, each about twice as high as the text.
    QVERIFY2(
        width >= captionWidth + 4 * slot,
        qPrintable(QStringLiteral("%1 px for a caption of %2 px").arg(width).arg(captionWidth)));
}

QTEST_MAIN(DataExchangeTest)

// The test class is declared in the header: its meta-object code compiles in this unit, not in
// a unit of its own that would parse Qt once more.
#include "moc_ddx_test.cpp"
