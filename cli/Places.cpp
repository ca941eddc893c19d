/*
 * Looks up drives, serial ports and USB serial devices through the platform layer and turns them
 * into entries, access words and JSON. Errors from opening a node pass through FromErrno, while
 * CauseOfFailure translates the library's record of a failed connect, so both end in the same
 * Access values. ScanUsbSerial joins USB devices to the port table by their tty, and UsbPlacesJson
 * runs both scans afresh on each call.
 */
#include "Places.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/UsbSerialIds.h"
#include "platform/DeviceOpen.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"
#include "platform/UmsDrivePaths.h"
#include "platform/UsbDevices.h"
#include "ums/Signature.h"

namespace cli {
namespace {

// Folds errno into the few causes a user can act on. EROFS counts as denied because the open asks
// for writing too; a code not named here, EIO as much as ENOENT, becomes Absent.
Access FromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return Access::PermissionDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return Access::Busy;
        default:
            return Access::Absent;
    }
}

// Opens a drive as the link does; reports whether its signature sector marks a terminal.
Access OpenDrive(const std::string& path, bool* terminal) {
    const platform::OpenedDrive drive = platform::OpenDriveExclusive(path);
    if (drive.fd < 0) {
        // errno is still that of the failed open; a call put in between could overwrite it.
        // `*terminal` stays as the caller set it.
        return FromErrno(errno);
    }
    if (terminal != nullptr) {
        // One byte less than the signature array, so the array's last byte is left out of the
        // comparison.
        char head[sizeof devlink::kUmsSignature - 1] = {};
        *terminal =
            platform::ReadDriveBytes(drive, devlink::kUmsSignatureOffset, head, sizeof head) &&
            std::memcmp(head, devlink::kUmsSignature, sizeof head) == 0;
    }
    close(drive.fd);
    return Access::Ok;
}

}  // namespace

const char* AccessName(Access access) {
    switch (access) {
        case Access::Ok:
            return "ok";
        case Access::Absent:
            return "absent";
        case Access::PermissionDenied:
            return "permission denied";
        case Access::Busy:
            return "busy";
        case Access::NoAnswer:
            return "no answer";
    }
    // Reached only with a value outside the enum; with no default above, the compiler can warn
    // when a new enumerator lacks its word.
    return "absent";
}

Access ProbeAccess(const std::string& path, bool isDrive) {
    if (isDrive) {
        return OpenDrive(path, nullptr);
    }
    const int error = platform::ProbeSerialNode(path);
    return error == 0 ? Access::Ok : FromErrno(error);
}

std::string AccessHint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    // Mode 0660 with group dialout names dialout. Mode 0640 fails the write test and group 0 the
    // last one, so both get the owner text below.
    if ((st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
        const group* owner = getgrgid(st.st_gid);
        // A group ID without an entry in the group database is shown as its number.
        const std::string name = owner != nullptr ? owner->gr_name : std::to_string(st.st_gid);
        return "members of the group " + name + " may open it";
    }
    return "only its owner may open it; a udev rule can give a group access to the device";
}

std::string PortDatabaseFile() {
    return platform::PortDatabase::FilePath();
}

std::string PortDevice(int port) {
    return platform::PortDatabase::DevicePath(port);
}

int PortBaudRate(int port) {
    // There are two fallbacks to 9600: here for a port without settings text, and below for a text
    // from which BaudOf gets no positive rate.
    const int rate =
        platform::PortDatabase::BaudOf(platform::PortDatabase::SettingsText(port).value_or("9600"));
    return rate > 0 ? rate : 9600;
}

std::vector<PortEntry> PortTable() {
    std::vector<PortEntry> table;
    for (auto& listed : platform::PortDatabase::ListedPorts()) {
        table.push_back({listed.port, std::move(listed.device), std::move(listed.settings)});
    }
    return table;
}

std::vector<DriveEntry> ScanDrives() {
    std::vector<DriveEntry> drives;
    for (const std::string& path : platform::UmsDrivePaths()) {
        if (path.empty()) {
            continue;  // an empty entry of DEVLINK_UMS_DRIVES only keeps the numbering
        }
        DriveEntry entry{path};
        // Holds the drive exclusively for a moment. When the open fails, `terminal` stays false,
        // so false with an access other than Ok means unknown, not "no terminal".
        entry.access = OpenDrive(path, &entry.terminal);
        drives.push_back(entry);
    }
    return drives;
}

std::vector<UsbSerialEntry> ScanUsbSerial() {
    std::vector<UsbSerialEntry> found;
    const std::vector<PortEntry> ports = PortTable();
    for (const std::string& device :
         platform::ListUsbDevices().value_or(std::vector<std::string>{})) {
        const std::vector<std::string> ids = platform::UsbHardwareIds(device);
        // The plain ID (without the revision) is the last one.
        if (ids.empty() ||
            std::find(std::begin(devlink::kUsbSerialIds), std::end(devlink::kUsbSerialIds),
                      ids.back()) == std::end(devlink::kUsbSerialIds)) {
            continue;
        }
        UsbSerialEntry entry;
        entry.hardwareId = ids.back();
        entry.tty = platform::UsbSerialNode(device).value_or("");
        // Nodes are compared as text, so a port listed under another name of the same device does
        // not match and `com` stays 0.
        const auto port = std::find_if(ports.begin(), ports.end(), [&](const PortEntry& listed) {
            return !entry.tty.empty() && listed.device == entry.tty;
        });
        entry.com = port != ports.end() ? port->com : 0;
        entry.access = entry.tty.empty() ? Access::Absent : ProbeAccess(entry.tty, false);
        found.push_back(entry);
    }
    return found;
}

nlohmann::ordered_json UsbPlacesJson() {
    nlohmann::ordered_json places = nlohmann::ordered_json::object();
    places["disks"] = nlohmann::ordered_json::array();
    for (const auto& drive : ScanDrives()) {
        places["disks"].push_back({{"path", drive.path},
                                   {"terminal", drive.terminal},
                                   {"access", AccessName(drive.access)}});
    }
    places["usb_serial"] = nlohmann::ordered_json::array();
    for (const auto& device : ScanUsbSerial()) {
        places["usb_serial"].push_back({{"hardware_id", device.hardwareId},
                                        {"tty", device.tty},
                                        {"com", device.com},
                                        {"access", AccessName(device.access)}});
    }
    return places;
}

Cause CauseOfFailure(const dx_failure& failure) {
    Cause cause;
    switch (failure.cause) {
        case DX_CAUSE_ABSENT:
        case DX_CAUSE_BAD_ARGUMENT:
            cause.access = Access::Absent;
            break;
        case DX_CAUSE_PERMISSION_DENIED:
            cause.access = Access::PermissionDenied;
            break;
        case DX_CAUSE_BUSY:
            cause.access = Access::Busy;
            break;
        default:
            cause.access = Access::NoAnswer;
            break;
    }
    cause.path = failure.where;
    // A path with absent, denied or busy explains itself, so the message is left out. With
    // NoAnswer the message is kept even beside a path, and without a path it is kept for every
    // cause.
    const bool pathSaysIt = !cause.path.empty() && cause.access != Access::NoAnswer;
    if (!pathSaysIt) {
        cause.detail = failure.message;
    }
    return cause;
}

std::optional<devlink::HostSettings> ReadHostConfig(const std::string& file) {
    const platform::Profile ini(file);
    if (!ini.WasRead()) {
        return std::nullopt;
    }
    return devlink::ReadHostSettings(ini);
}

}  // namespace cli
