/*
 * Builds the drive list from the environment variable when it is set, even to an empty text, and
 * otherwise by resolving the links in /sys/block.
 */
#include "platform/UmsDrivePaths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {
constexpr size_t kMaxDrives = 10;
}  // namespace

std::vector<std::string> UmsDrivePaths() {
    std::vector<std::string> drives;
    if (const char* list = std::getenv("DEVLINK_UMS_DRIVES"); list != nullptr) {
        std::string text(list);
        size_t start = 0;
        // The `<=` keeps a trailing empty entry: "a:" gives "a" and "". On the last entry npos
        // becomes size(), so start passes it and the loop ends.
        while (start <= text.size()) {
            const size_t end = std::min(text.find(':', start), text.size());
            drives.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return drives;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        // The link resolves into the device tree; a USB disk has a "usb" bus element on the way.
        const std::string target = fs::canonical(entry.path(), ec).string();
        if (!ec && target.find("/usb") != std::string::npos) {
            drives.push_back("/dev/" + entry.path().filename().string());
        }
    }
    // Sorting precedes the cut, so the first names stay; "sdaa" sorts before "sdb".
    std::sort(drives.begin(), drives.end());
    if (drives.size() > kMaxDrives) {
        drives.resize(kMaxDrives);
    }
    return drives;
}

}  // namespace platform
