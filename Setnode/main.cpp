// Setnode: the terminal network setup tool. Without arguments it opens its window, given a .tot
// file the window with that file loaded; with a command (or where no window can be shown) it runs
// the command line.
#include <iostream>

#include "CommandLine.h"
#include "SetnodeApp.h"

int main(int argc, char** argv) {
    const std::optional<std::string> file = FileToOpen(argc, argv);
    if ((argc <= 1 || file) && HasDisplay()) {
        CSetnodeApp app(argc, argv);
        return app.InitInstance(file);
    }
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
