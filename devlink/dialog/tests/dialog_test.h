// The "COMM Mode" dialog's tests (see dialog_test.cpp).
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "CommModeLanguage.h"
#include "RecordingPrompts.h"
#include "TR750ViaDeviceDlg.h"
#include "WindowTestSupport.h"

// Exercises a CTR750ViaDeviceDlg through its controls, with Qt Test running the private slots as
// test functions. Open provides the dialog, and the other helpers reach its controls by numeric
// id. Control dereferences m_dlg, which starts out empty, so the dialog has to exist before a
// lookup.
class CommModeDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function, and after each row of a data-driven one, even
    // when it failed.
    void cleanup();

    // Qt Test pairs a _data slot with its test by name, so rename both together or the test loses
    // its rows.
    void templateOfEachLanguage_data();
    void templateOfEachLanguage();
    void eachIdIsOneControlOfItsKind_data();
    void eachIdIsOneControlOfItsKind();
    void controlsSitWhereTheTemplatePutsThem_data();
    void controlsSitWhereTheTemplatePutsThem();
    void labelsAreNotCut_data();
    void labelsAreNotCut();
    void tabFollowsTheTemplateOrder();
    void opensOnTheStoredType_data();
    void opensOnTheStoredType();
    void setGivesTheTypeOfTheChosenMode_data();
    void setGivesTheTypeOfTheChosenMode();
    void baudRateList_data();
    void baudRateList();
    void opensWithTheStoredValues();
    void comPortOutsideTheListSelectsNothing();
    void setTakesTheEditedValues();
    void lettersInAnIntegerFieldKeepTheDialogOpen_data();
    void lettersInAnIntegerFieldKeepTheDialogOpen();
    void aFieldOfAnotherKindNeverStopsSet_data();
    void aFieldOfAnotherKindNeverStopsSet();
    void aBadFieldIsAskedForWhenItsKindIsChosen();
    void messagesSpeakTheFormsLanguage_data();
    void messagesSpeakTheFormsLanguage();
    void modeButtonsSitOnTheirFrameLines_data();
    void modeButtonsSitOnTheirFrameLines();
    void closeBoxAndEscapeChangeNothing_data();
    void closeBoxAndEscapeChangeNothing();
    void enterPressesSet();
    void addressTakesAtMost255Characters();
    void languageFollowsTheUserLocale_data();
    void languageFollowsTheUserLocale();

protected:
    // A dialog on the settings the device object starts with (type 5), shown.
    CTR750ViaDeviceDlg& Open(dialog::CommModeLanguage language = dialog::CommModeLanguage::English,
                             const std::function<void(CTR750ViaDeviceDlg&)>& edit = {});
    template <typename T = QLineEdit>
    T* Control(int id) {
        // The cast gives null for a control of another class too, so a wrong T ends in the same
        // message as an unknown id.
        auto* control = qobject_cast<T*>(m_dlg->GetDlgItem(id));
        if (control == nullptr) {
            // Ends the whole test program by default, not just this test, so callers need no null
            // check.
            qFatal("no control %d", id);
        }
        return control;
    }
    // Replaces an edit box's text by typing, as a user would.
    void Type(int id, const QString& text);
    // Picks a list item with the keyboard, as a user would.
    void Pick(int id, const QString& item);
    void Click(int id);

    // Members are destroyed in reverse order, so declared here the prompts outlive m_dlg.
    std::unique_ptr<windowtest::RecordingPrompts> m_prompts;
    std::unique_ptr<CTR750ViaDeviceDlg> m_dlg;
};
