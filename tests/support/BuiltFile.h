// Files of the build tree, named in a test program by their path from the program's own folder.
// Compiled-in absolute paths would make every object depend on where the tree was checked out,
// and the compiler cache could serve no other checkout.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// The folder of the running program, ending in '/'.
inline const std::string& ProgramFolder() {
    static const std::string folder = [] {
        std::string path(4096, '\0');
        const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
            std::abort();
        }
        path.resize(static_cast<size_t>(length));
        return path.substr(0, path.rfind('/') + 1);
    }();
    return folder;
}

// `relative` (a path from the program's folder, as the build passes it in) made absolute.
inline std::string BuiltFile(const char* relative) {
    return ProgramFolder() + relative;
}

}  // namespace testsupport
