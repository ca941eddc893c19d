// CSetnodeApp: the program with its window. Created in main (Qt needs the command line), it runs
// the window modally and the program ends when the window closes.
#pragma once

#include <QApplication>
#include <QIcon>

class CSetnodeApp : public QApplication {
    Q_OBJECT

public:
    CSetnodeApp(int& argc, char** argv);

    // Runs the window; returns the program's exit status.
    int InitInstance();
};

// The application icon, for the window and the About box.
QIcon SetnodeIcon();
