// Setnode: the terminal network setup tool. Without arguments it opens its window; with a command
// (or where no window can be shown) it runs the command line.
#include <iostream>

#include "CommandLine.h"
#include "SetnodeApp.h"

int main(int argc, char** argv) {
    if (argc <= 1 && HasDisplay()) {
        CSetnodeApp app(argc, argv);
        return app.InitInstance();
    }
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
