/*
 * Answers questions about USB devices by walking sysfs folders and links. A caller takes a folder
 * path from the device list and passes it on to get its hardware IDs or its tty node; the driver
 * lookup goes the other way, from a node back into sysfs. No state is kept between calls, so a
 * device may vanish between two of them, and unreadable entries then come back as empty results.
 */
#include "platform/UsbDevices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

fs::path RootFrom(const char* variable, const char* fallback) {
    const char* root = std::getenv(variable);
    // A variable set to an empty text counts as unset.
    return root != nullptr && *root != 0 ? root : fallback;
}

fs::path SysfsRoot() {
    return RootFrom("DEVLINK_SYSFS_ROOT", "/sys");
}
fs::path DevRoot() {
    return RootFrom("DEVLINK_DEV_ROOT", "/dev");
}

// The names in `folder`, sorted; empty when it cannot be listed.
std::vector<std::string> SortedNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // increment(ec) reports a failure where ++ would throw; the loop then ends with the names read
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A sysfs attribute holding a hexadecimal number, such as idVendor ("601a\n").
std::optional<unsigned> ReadHex(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    // Extraction drops the newline. Longer texts are refused, since an ID has at most four hex
    // digits.
    if (!(in >> text) || text.size() > 4) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // Rejects a text with no digits and one with a tail, such as "60zz".
    if (end == text.c_str() || *end != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::optional<std::vector<std::string>> ListUsbDevices() {
    const fs::path bus = SysfsRoot() / "bus/usb/devices";
    if (!IsFolder(bus)) {
        // Distinct from an empty list, which means the bus is there but has no devices.
        return std::nullopt;
    }
    std::vector<std::string> devices = SortedNames(bus);
    for (auto& name : devices) {
        name = (bus / name).string();
    }
    return devices;
}

std::vector<std::string> UsbHardwareIds(const std::string& device) {
    const auto vendor = ReadHex(fs::path(device) / "idVendor");
    const auto product = ReadHex(fs::path(device) / "idProduct");
    if (!vendor || !product) {
        return {};
    }
    char plain[32];
    std::snprintf(plain, sizeof plain, "USB\\VID_%04X&PID_%04X", *vendor, *product);
    std::vector<std::string> ids;
    // Without a readable revision the list holds just the plain ID, so callers can't rely on the
    // first entry having REV.
    if (const auto revision = ReadHex(fs::path(device) / "bcdDevice")) {
        char full[48];
        std::snprintf(full, sizeof full, "%s&REV_%04X", plain, *revision);
        ids.emplace_back(full);
    }
    ids.emplace_back(plain);
    return ids;
}

std::optional<std::string> UsbSerialNode(const std::string& device) {
    const fs::path folder(device);
    // For device "1-2" the prefix "1-2:" matches its interface "1-2:1.0" but not "1-2.1", a device
    // plugged in below it.
    const std::string prefix = folder.filename().string() + ":";
    for (const auto& interface : SortedNames(folder)) {
        if (interface.rfind(prefix, 0) != 0) {
            continue;
        }
        const fs::path at = folder / interface;
        // cdc_acm puts the tty in <interface>/tty/ttyACMn; usb-serial drivers put a port device
        // in between: <interface>/ttyUSBn/tty/ttyUSBn.
        std::vector<fs::path> ttyFolders{at / "tty"};
        for (const auto& name : SortedNames(at)) {
            if (name.rfind("tty", 0) == 0 && name != "tty") {
                ttyFolders.push_back(at / name / "tty");
            }
        }
        for (const auto& ttys : ttyFolders) {
            const auto names = SortedNames(ttys);
            if (!names.empty()) {
                // The first tty found decides: if its node is missing the search ends here,
                // without trying later interfaces.
                const fs::path node = DevRoot() / names.front();
                std::error_code ec;
                return fs::exists(node, ec) ? std::optional(node.string()) : std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> TtyDriverOf(const std::string& node) {
    std::error_code ec;
    if (!fs::exists(node, ec)) {
        return std::nullopt;
    }
    // The node's own name first (ttyACM0 under the dev root), then the name it resolves to
    // (a by-id link).
    const fs::path classTty = SysfsRoot() / "class/tty";
    // When canonical() fails its filename is empty and is skipped below.
    for (const fs::path& name : {fs::path(node).filename(), fs::canonical(node, ec).filename()}) {
        if (name.empty() || !IsFolder(classTty / name)) {
            continue;
        }
        // The link's last element is the driver's name: a target ending in "drivers/cdc_acm" gives
        // "cdc_acm".
        const fs::path driver = fs::read_symlink(classTty / name / "device/driver", ec);
        return ec ? std::string() : driver.filename().string();
    }
    return std::nullopt;
}

}  // namespace platform
