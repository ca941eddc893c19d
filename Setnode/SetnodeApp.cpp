#include "SetnodeApp.h"

#include <QPixmap>

#include "Prompts.h"
#include "SetnodeDlg.h"

CSetnodeApp::CSetnodeApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Message boxes take the program's name as their caption: "Setnode".
    setWindowIcon(SetnodeIcon());
    setDesktopFileName(QStringLiteral("setnode"));
}

int CSetnodeApp::InitInstance() {
    ddx::CWidgetPrompts prompts;
    CSetnodeDlg dlg(prompts);
    dlg.exec();
    return 0;
}

QIcon SetnodeIcon() {
    // The sizes title bars and task bars use: the window system is sent every size the icon
    // holds, and one large picture alone can exceed what it takes in one request.
    const QPixmap source(QStringLiteral(":/setnode/setnode.png"));
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        icon.addPixmap(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return icon;
}
