// The window against a terminal that never answers: the action ends with the library's time-out,
// one message that says so and the error status, and the window takes input again.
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

    QElapsedTimer sinceWarning;
    prompts.onWarning = [&] { sinceWarning.start(); };
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(get, Qt::LeftButton);
    const qint64 elapsed = timer.elapsed();
    const qint64 afterWarning = sinceWarning.isValid() ? sinceWarning.elapsed() : -1;

    // The box names the cause in the command line's words.
    QCOMPARE(prompts.warnings, QStringList{QStringLiteral("Conect erro...\nno answer: the terminal "
                                                          "at %1 did not answer in time")
                                               .arg(QString::fromStdString(sim.Image()))});
    QCOMPARE(status->text(), QStringLiteral(" Conect  erro..."));
    // Get sends nothing more once its first command has failed, and ends once it has said so.
    QCOMPARE(sim.State().Log().size(), size_t{1});
    QVERIFY2(afterWarning >= 0 && afterWarning < 1000, qPrintable(QString::number(afterWarning)));
    // That command waited out its time-out: 6000 polls, each past the next millisecond tick. A
    // loaded machine stretches the polls (each reads the drive), so the wall time gets no close
    // upper bound; the ceiling only stops a runaway wait early.
    QVERIFY2(elapsed >= 5999, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

QTEST_MAIN(WindowSlowTest)

// The test class is declared in the header: its meta-object code compiles in this unit, not in
// a unit of its own that would parse Qt once more.
#include "moc_window_slow_test.cpp"
