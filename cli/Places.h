// Where a terminal can be reached on this machine, looked up the way the library looks: the
// port database, the drives it scans for the terminal's disk and the USB serial devices it
// knows. Used to list them; why a connect failed comes from the library's failure record, with
// what only a look from outside can add (the group that would grant access).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "settings/HostSettings.h"
#include "tr750viadev.h"

namespace cli {

// Whether this user may open a device node or image now.
enum class Access { Ok, Absent, PermissionDenied, Busy, NoAnswer };
const char* AccessName(Access access);

// Opens `path` read-write the way the library does (exclusive, without waiting) and closes it.
Access ProbeAccess(const std::string& path, bool isDrive);

// What would let this user open `path`: the group that owns it, when the group may open it.
std::string AccessHint(const std::string& path);

// The port database file and what it holds.
std::string PortDatabaseFile();
std::string PortDevice(int port);
// The port's baud rate from its settings text ("9600,n,8,1" when it has none).
int PortBaudRate(int port);

struct PortEntry {
    int com = 0;
    std::string device;
    std::string settings;
};
std::vector<PortEntry> PortTable();

struct DriveEntry {
    std::string path;
    Access access = Access::Absent;
    bool terminal = false;  // its signature sector marks a terminal's disk
};
std::vector<DriveEntry> ScanDrives();

struct UsbSerialEntry {
    std::string hardwareId;
    std::string tty;  // device node, empty when no tty is bound
    int com = 0;      // 0 when the port database does not list it yet
    Access access = Access::Absent;
};
std::vector<UsbSerialEntry> ScanUsbSerial();
// Both scans for scripts: {"disks": [{path, terminal, access}], "usb_serial": [{hardware_id, tty,
// com, access}]}.
nlohmann::ordered_json UsbPlacesJson();

// Why a connect on this link failed: a cause word and the path it concerns (may be empty).
struct Cause {
    Access access = Access::Absent;
    std::string path;
    std::string detail;
};

// The cause the library recorded for a failed connect (CTR750ViaDev::DX_GetLastFailure), in the
// words above: a missing device or a bad address is absent, permission and busy as they are, any
// other cause no answer. The path is the one the library names; the detail is the library's
// message where no path says it already.
Cause CauseOfFailure(const dx_failure& failure);

// The settings of the library's host configuration file (section "TYPE") as the library takes
// them: its keys, defaults and limits. Nothing when the file could not be read.
std::optional<devlink::HostSettings> ReadHostConfig(const std::string& file);

}  // namespace cli
