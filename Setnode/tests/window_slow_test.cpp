// The window against a terminal that never answers: the action ends with the library's time-out,
// one message and the error status, and the window takes input again.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "RecordingPrompts.h"
#include "SetnodeDlg.h"
#include "SetnodeTestSupport.h"
#include "window_slow_test.h"

void WindowSlowTest::getFromASilentTerminalEndsWithinTheTimeOut() {
    const setnodetest::IsolatedSerialSearch serial;
    testsupport::UmsSim sim;
    tmsim::Faults silent;
    silent.noReply = true;
    sim.State().SetFaults(silent);
    windowtest::RecordingPrompts prompts;
    CSetnodeDlg dlg(prompts);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* status = dlg.findChild<QLineEdit*>(QStringLiteral("editStatus"));
    auto* get = dlg.findChild<QPushButton*>(QStringLiteral("buttonGet"));
    if (status == nullptr || get == nullptr) {
        QFAIL("controls missing");
    }

    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(get, Qt::LeftButton);
    const qint64 elapsed = timer.elapsed();

    QCOMPARE(prompts.warnings, QStringList{QStringLiteral("Conect erro...")});
    QCOMPARE(status->text(), QStringLiteral(" Conect  erro..."));
    // The command's time-out is 6 s; nothing else in Get waits once it has failed.
    QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

QTEST_MAIN(WindowSlowTest)
