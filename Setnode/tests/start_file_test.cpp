// Setnode started with a .tot file, as the desktop starts it: which arguments name a file to open,
// and the window that comes up with that file loaded without asking for one.
#include <QLineEdit>
#include <QTest>
#include <cstring>
#include <string>
#include <vector>

#include "RecordingPrompts.h"
#include "SetnodeApp.h"
#include "SetnodeDlg.h"
#include "SetnodeTestSupport.h"
#include "TerminalState.h"
#include "TotFile.h"

namespace {

// A control that cannot be found gives the text "<no control>" in place of a null pointer, so a
// renamed control shows up as a readable mismatch in QCOMPARE and does not crash the test.
QString Text(CSetnodeDlg& dlg, const char* name) {
    auto* edit = dlg.findChild<QLineEdit*>(QLatin1String(name));
    return edit != nullptr ? edit->text() : QStringLiteral("<no control>");
}

}  // namespace

// Qt Test uses one object for the whole run, so the files placed in m_dir stay there from one test
// function to the next. Names must therefore not clash between functions.
class StartFileTest : public QObject {
    Q_OBJECT

private slots:
    void argumentsThatNameAFile_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("isFile");
        // This name has no .tot ending, so the row can count as a file only because the file is
        // really on disk. It must be written before FileToOpen sees the row. The next two rows are
        // the reverse case: their names are accepted by the ending alone, in either case of
        // letters.
        const QString existing = QString::fromStdString(m_dir.File("settings"));
        testsupport::WriteFile(existing.toStdString(), "x");
        QTest::newRow("desktop path") << QStringList{existing} << true;
        QTest::newRow(".tot name") << QStringList{QStringLiteral("conf.tot")} << true;
        QTest::newRow(".TOT name") << QStringList{QStringLiteral("CONF.TOT")} << true;
        QTest::newRow("command") << QStringList{QStringLiteral("get")} << false;
        QTest::newRow("misspelt command") << QStringList{QStringLiteral("gte")} << false;
        QTest::newRow("option") << QStringList{QStringLiteral("--version")} << false;
        QTest::newRow("option ending in .tot") << QStringList{QStringLiteral("-x.tot")} << false;
        // With two arguments the line is a command with its operand, so the .tot ending of the
        // second one must not open a window.
        QTest::newRow("command and file")
            << QStringList{QStringLiteral("show"), QStringLiteral("conf.tot")} << false;
        // The path exists, as in the first row, but it is a folder: existence alone is not enough.
        QTest::newRow("folder") << QStringList{QString::fromStdString(m_dir.Path().string())}
                                << false;
        QTest::newRow("bare .tot") << QStringList{QStringLiteral(".tot")} << false;
    }
    void argumentsThatNameAFile() {
        QFETCH(QStringList, args);
        QFETCH(bool, isFile);
        // The program's name takes the place of argv[0], so the argument under test is texts[1].
        std::vector<std::string> texts{"Setnode"};
        for (const QString& arg : args) {
            texts.push_back(arg.toStdString());
        }
        // The pointers lead into the strings of texts, so they are gathered only once texts is
        // complete. Adding a string later could move the others and leave the pointers dangling.
        std::vector<const char*> argv;
        argv.reserve(texts.size());
        for (const std::string& text : texts) {
            argv.push_back(text.c_str());
        }
        // The count includes the program's name: 2 for a row with one argument, 3 for "show
        // conf.tot".
        const std::optional<std::string> file =
            FileToOpen(static_cast<int>(argv.size()), argv.data());
        QCOMPARE(file.has_value(), isFile);
        if (isFile) {
            QCOMPARE(*file, texts[1]);
        }
    }

    void theWindowOpensWithTheFileLoaded() {
        auto info = setnodetest::FromBytes<DeviceInfoBlock>(tmsim::DefaultDeviceInfo());
        const auto cfg = setnodetest::FromBytes<NetConfigBlock>(tmsim::DefaultNetConfig());
        std::strcpy(info.szDeviceName, "From the file");
        // An accented name, as a file manager passes it: the local 8-bit encoding.
        const std::string file = m_dir.File("Eingang \xc3\xa4.tot");
        QVERIFY(WriteTotFile(file, info, cfg, nullptr));

        windowtest::RecordingPrompts recording;
        // The wrapper answers the first request for a file to open with this name and passes later
        // ones on to the recording object, which notes them.
        CStartFilePrompts prompts(recording, file);
        CSetnodeDlg dlg(prompts);
        dlg.OnLoad();

        // An empty list shows that the name came from the wrapper and that no open dialog was
        // asked for.
        QVERIFY(recording.openFilters.isEmpty());
        QVERIFY(recording.warnings.isEmpty());
        QCOMPARE(Text(dlg, "editStatus"), QStringLiteral(" Load  file  success..."));
        QCOMPARE(Text(dlg, "editDeviceName"), QStringLiteral("From the file"));

        // Later loads ask the user again.
        dlg.OnLoad();
        // One entry means that only the second load reached the recording prompts. They hold no
        // answer, which counts as a cancelled dialog, so the device name stays.
        QCOMPARE(recording.openFilters.size(), 1);
        QCOMPARE(Text(dlg, "editDeviceName"), QStringLiteral("From the file"));
    }

protected:
    testsupport::TempDir m_dir;
};

QTEST_MAIN(StartFileTest)
#include "start_file_test.moc"
