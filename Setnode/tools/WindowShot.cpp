// setnode_window_shot: saves a picture of the Setnode window after a Get, for the documentation.
// Runs the real window on whatever terminal the library finds (scripts/setnode-screenshot.sh
// gives it tmsim under Xvfb). Messages are printed, never shown, so nothing waits for a user.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <cstdio>

#include "FramedWindowShot.h"
#include "Prompts.h"
#include "SetnodeApp.h"
#include "SetnodeDlg.h"

namespace {

class PrintingPrompts : public ddx::CPrompts {
public:
    void Warning(QWidget* /*parent*/, const QString& /*caption*/, const QString& text) override {
        std::fprintf(stderr, "setnode_window_shot: message: %s\n", qPrintable(text));
        ++warnings;
    }
    QString SaveFileName(QWidget* /*parent*/, const QString& /*filter*/) override { return {}; }
    QStringList OpenFileNames(QWidget* /*parent*/, const QString& /*filter*/,
                              bool /*multiple*/) override {
        return {};
    }
    int warnings = 0;
};

// Serves events until `done` holds or `ms` have passed.
template <typename Done>
bool ServeUntil(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: setnode_window_shot OUTPUT.png\n");
        return 2;
    }
    CSetnodeApp app(argc, argv);
    PrintingPrompts prompts;
    CSetnodeDlg dlg(prompts);
    // A window manager started just before may miss the first showing: show again until it
    // frames the window, or go without a frame when there is none.
    bool framed = false;
    for (int attempt = 0; attempt < 4 && !framed; ++attempt) {
        dlg.hide();
        dlg.show();
        ServeUntil([&] { return dlg.isActiveWindow(); }, 1000);
        framed = ServeUntil([&] { return dlg.frameGeometry() != dlg.geometry(); }, 1000);
    }
    std::fprintf(stderr, "setnode_window_shot: %s\n", framed ? "framed" : "no frame");

    dlg.findChild<QPushButton*>(QStringLiteral("buttonGet"))->click();
    const QString status = dlg.findChild<QLineEdit*>(QStringLiteral("editStatus"))->text();
    if (prompts.warnings != 0 || status != QStringLiteral(" Getting device info success...")) {
        std::fprintf(stderr, "setnode_window_shot: Get did not succeed (%s)\n", qPrintable(status));
        return 1;
    }
    ServeUntil([] { return false; }, 300);  // let the window repaint

    const QPixmap shot = ddx::GrabFramedWindow(&dlg);
    if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "setnode_window_shot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %dx%d\n", argv[1], shot.width(), shot.height());
    return 0;
}
