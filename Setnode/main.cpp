// Setnode: the terminal network setup tool. Without arguments it opens its window; with a command
// (or where no window can be shown) it runs the command line.
#include <clocale>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "DisplayCheck.h"
#include "SetnodeApp.h"

int main(int argc, char** argv) {
    // Arguments and printed texts are in the user's encoding.
    std::setlocale(LC_CTYPE, "");
    if (argc <= 1) {
        std::string why;
        if (FindDisplay(why)) {
            CSetnodeApp app(argc, argv);
            return app.InitInstance();
        }
        if (!why.empty()) {
            std::cerr << "Setnode: " << why << "; the window cannot be shown.\n";
        }
    }
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
