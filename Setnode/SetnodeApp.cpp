#include "SetnodeApp.h"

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
    return QIcon(QStringLiteral(":/setnode/setnode.png"));
}
