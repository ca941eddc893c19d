#include "dialog/DialogPlugin.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace dialog {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void* OpenFrom(const std::string& libraryFolder) {
    const std::string path =
        libraryFolder + '/' + kCommModePluginFolder + '/' + kCommModePluginFile;
    // Kept for the life of the process: Qt does not survive being unloaded.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

// The plug-in sits in a folder beside this library, in the build tree as once installed. The
// library may be reached through a link in another folder, so its real folder is tried too.
CommModeEntry LoadEntry() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ShowCommModeDialog), &info) == 0 ||
        info.dli_fname == nullptr) {
        return nullptr;
    }
    const std::string folder = FolderOf(info.dli_fname);
    void* plugin = OpenFrom(folder);
    if (plugin == nullptr) {
        char real[PATH_MAX];
        if (realpath(info.dli_fname, real) != nullptr && FolderOf(real) != folder) {
            plugin = OpenFrom(FolderOf(real));
        }
    }
    if (plugin == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<CommModeEntry>(dlsym(plugin, kCommModeEntryName));
}

}  // namespace

CommModeResult ShowCommModeDialog(CommModeSettings& settings) {
    static const CommModeEntry entry = LoadEntry();
    if (entry == nullptr) {
        return kCommModeNoWindow;
    }
    const int32_t result = entry(&settings);
    if (result == kCommModeSet || result == kCommModeCancelled) {
        return static_cast<CommModeResult>(result);
    }
    return kCommModeNoWindow;
}

}  // namespace dialog
