// comm_mode_shot: saves a picture of the "COMM Mode" dialog, for the documentation. A Qt host of
// the library: it shows the dialog through TM_ShowComPropertyDlgWindow (so through the plug-in,
// in the language of the user's locale) with the settings of CONFIG.ini, takes the picture of
// the framed window, and closes it. scripts/comm-mode-screenshot.sh runs it under Xvfb.
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "FramedWindowShot.h"
#include "TR750ViaDev.h"

namespace {

bool Shoot(QWidget* dlg, const char* out) {
    if (!QTest::qWaitFor([dlg] { return dlg->isActiveWindow(); }, 3000)) {
        std::fprintf(stderr, "comm_mode_shot: the window is not active\n");
    }
    const bool framed =
        QTest::qWaitFor([dlg] { return dlg->frameGeometry() != dlg->geometry(); }, 3000);
    std::fprintf(stderr, "comm_mode_shot: %s\n", framed ? "framed" : "no frame");
    QTest::qWait(500);  // let the window repaint
    const QPixmap shot = ddx::GrabFramedWindow(dlg);
    if (!shot.save(QString::fromLocal8Bit(out))) {
        std::fprintf(stderr, "comm_mode_shot: cannot write %s\n", out);
        return false;
    }
    std::printf("%s: %dx%d \"%s\"\n", out, shot.width(), shot.height(),
                qPrintable(dlg->windowTitle()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: comm_mode_shot OUTPUT.png CONFIG.ini\n");
        return 2;
    }
    QApplication app(argc, argv);
    bool shot = false;
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* dlg = QApplication::activeModalWidget();
        if (dlg == nullptr || seen) {
            return;
        }
        seen = true;
        poll.stop();
        shot = Shoot(dlg, argv[1]);
        dlg->close();
    });
    poll.start(50);

    CTR750ViaDev device(argv[2]);
    device.TM_ShowComPropertyDlgWindow(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    return shot ? 0 : 1;
}
