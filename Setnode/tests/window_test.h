// The Setnode window's tests (see window_test.cpp): the fixture and the seam's recorder.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

#include "Prompts.h"
#include "RecordingPrompts.h"
#include "SetnodeDlg.h"
#include "SetnodeTestSupport.h"
#include "WindowTestSupport.h"

// Drives a real CSetnodeDlg through its widgets, with a RecordingPrompts passed in for its message
// and file boxes. Qt Test finds the private slots by name and runs init() and cleanup() around
// each test, once per data row. A slot ending in _data runs before its namesake to supply those
// rows. The helpers all act on the window currently in m_dlg, which NewWindow() replaces together
// with its recorder.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsWithTheDefaultsAndTheFocusOnCancel();
    void controlsSitWhereTheTemplatePutsThem_data();
    void controlsSitWhereTheTemplatePutsThem();
    void labelsAreNotCut();
    void tabVisitsTheControlsInTemplateOrder();
    void getFillsTheFieldsWithTheMacInLowerCase();
    void getWithoutTerminalShowsOneBoxAndTheValuesHeldBefore();
    void anInvalidValueStopsTheActionAndKeepsWhatWasTyped_data();
    void anInvalidValueStopsTheActionAndKeepsWhatWasTyped();
    void accentedNamesReachTheTerminalAsLatin1();
    void theStatusLineClaimsOnlyWhatHappened();
    void anAddressThatDoesNotScanIsRefused_data();
    void anAddressThatDoesNotScanIsRefused();
    void theConnectErrorBoxSaysWhy_data();
    void theConnectErrorBoxSaysWhy();
    void setWritesTheEditedFields();
    void saveThenLoadRoundTripsThroughARealFile();
    void loadOfAFileWithoutTheSignatureLeavesTheWindowUnchanged();
    void saveWithoutTerminalAsksForNoFile();
    void saveThatCannotWriteSaysSo();
    void loadOfSeveralFilesFails();
    void loadCancelledKeepsTheStatus();
    void validationMessages_data();
    void validationMessages();
    void anyTypedInputIsTakenWithoutHarm_data();
    void anyTypedInputIsTakenWithoutHarm();
    void theIconIsShownInTheWindowAndTheAboutBox();
    void labelsLineUpWithTheTextOfTheirBoxes();
    void theStatusLineDoesNotLookEditable();
    void escapeAndCancelCloseTheWindow_data();
    void escapeAndCancelCloseTheWindow();
    void enterOutsideAButtonIsOK();
    void enterOnAButtonPressesIt();
    void aboutBoxOpensFromF1AndTheContextMenu();

protected:
    // Looks in the current m_dlg on each call, so don't keep the pointer across NewWindow(), which
    // destroys that window.
    template <typename T = QLineEdit>
    T* Control(const char* name) {
        return windowtest::Control<T>(m_dlg.get(), name);
    }
    QString Text(const char* name) { return Control(name)->text(); }
    void Type(const char* name, const QString& text) { windowtest::Type(Control(name), text); }
    void Click(const char* name) { QTest::mouseClick(Control<QPushButton>(name), Qt::LeftButton); }
    // Every control's text or check state, the status line left out.
    QStringList Snapshot() {
        QStringList out;
        for (auto* edit : m_dlg->findChildren<QLineEdit*>()) {
            // The status line changes with messages, so leaving it out lets two snapshots compare
            // equal when only the status differs.
            if (edit->objectName() != QLatin1String("editStatus")) {
                out << edit->objectName() + QLatin1Char('=') + edit->text();
            }
        }
        for (auto* box : m_dlg->findChildren<QCheckBox*>()) {
            // The number is the Qt::CheckState: 0 unchecked, 1 partial, 2 checked, so a ticked box
            // ends in "=2".
            out << box->objectName() + QLatin1Char('=') + QString::number(box->checkState());
        }
        return out;
    }
    void NewWindow() {
        // The old window must go before the next line frees the recorder it was built on.
        m_dlg.reset();
        m_prompts = std::make_unique<windowtest::RecordingPrompts>();
        m_dlg = std::make_unique<CSetnodeDlg>(*m_prompts);
        // By default a failed QVERIFY marks the test failed but returns only from this helper, so
        // the calling test carries on.
        QVERIFY(windowtest::ShowActive(m_dlg.get()));
    }

    std::optional<setnodetest::IsolatedSerialSearch> m_serial;
    std::optional<testsupport::UmsSim> m_sim;
    // Declared before m_dlg because members are destroyed in reverse order: the window goes first,
    // then its recorder.
    std::unique_ptr<windowtest::RecordingPrompts> m_prompts;
    std::unique_ptr<CSetnodeDlg> m_dlg;
};
