// The exchange rules and the prompts (see ddx_test.cpp).
#pragma once

#include <QObject>

// Declares Qt Test cases for number reading, failure handling, text limits, check states, file
// filters and warning boxes. Qt Test runs each private slot as a test; a slot ending in _data
// supplies its namesake's rows.
class DataExchangeTest : public QObject {
    Q_OBJECT

private slots:
    void readsNumbers_data();
    void readsNumbers();
    void stopsAtTheFirstFailure();
    void lenientControlsNeitherStopNorReport();
    void messagesFollowTheDialogsStyle();
    void takesAnOutOfRangeNumberBeforeReportingIt();
    void inputLimitNeverCutsAShownText();
    void overlongTextIsReportedAndTaken();
    void latin1TextsRoundTripEveryByte();
    void checkStates_data();
    void checkStates();
    void fileFilters_data();
    void fileFilters();
    void warningBoxIsAModalWarningWithOneOK_data();
    void warningBoxIsAModalWarningWithOneOK();
};
