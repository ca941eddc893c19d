// Setnode: the terminal network setup tool. Without arguments it opens its window, given a .tot
// file the window with that file loaded; with a command (or where no window can be shown) it runs
// the command line.
#include <clocale>
#include <iostream>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "DisplayCheck.h"
#include "SetnodeApp.h"

int main(int argc, char** argv) {
    // Arguments and printed texts are in the user's encoding.
    std::setlocale(LC_CTYPE, "");
    const std::optional<std::string> file = FileToOpen(argc, argv);
    if (argc <= 1 || file) {
        std::string why;
        if (FindDisplay(why)) {
            CSetnodeApp app(argc, argv);
            return app.InitInstance(file);
        }
        if (!why.empty()) {
            std::cerr << "Setnode: " << why << "; the window cannot be shown.\n";
        }
    }
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
