// Setnode: the terminal network setup tool.
#include <iostream>

#include "CommandLine.h"

int main(int argc, char** argv) {
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
