/*
 * Finds the places a terminal may be reached through and names the cause when a connection to one
 * fails. The scans list candidate drives and USB serial devices and try to open each, and the
 * errno of a failed open or lock becomes an Access value. The diagnoses build on those scans and
 * probes and return a Cause: the access, the device path where there is one, and a detail text.
 * COM numbers are mapped to devices and rates by an INI file that is read anew on each lookup, so
 * an edit takes effect at the next call. Descriptors opened for a probe are closed before it
 * returns.
 */
#include "Places.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/UmsDrivePaths.h"

namespace tmctl {
namespace {

namespace fs = std::filesystem;

constexpr off_t kSignatureOffset = 0x100000;
// The array also holds the closing null, which is not on the disk, so comparisons use sizeof minus
// one: 5 bytes.
constexpr char kSignature[] = "FPxxx";
// The USB serial devices the library looks for, as vendor and product IDs.
constexpr std::array<std::array<const char*, 2>, 3> kUsbSerialIds{{
    {"0624", "2188"},
    {"03eb", "6119"},
    {"601a", "0725"},
}};

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values,
    // which bytes above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Also removes the carriage return that getline leaves on files with CRLF line ends. " a b \r" has
// its first kept character at 1 and its last at 3, so 3 characters remain: "a b".
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An INI file as the library reads it: names case-insensitive, the first of duplicate keys
// counts. Keys are kept in file order per section.
class IniFile {
public:
    explicit IniFile(const std::string& path) {
        std::ifstream in(path);
        // Taken before the loop: reading to the end of the file sets the stream's fail state, and
        // a good file would then count as unread.
        m_bRead = static_cast<bool>(in);
        std::string line;
        std::string section;
        while (std::getline(in, line)) {
            const std::string text = Trim(line);
            if (text.empty() || text[0] == ';') {
                continue;
            }
            // One character cannot be both brackets, so the text has at least two here and size()
            // - 2 does not wrap around.
            if (text.front() == '[' && text.back() == ']') {
                section = Lower(Trim(text.substr(1, text.size() - 2)));
                continue;
            }
            // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a"
            // and value "b=c".
            const size_t eq = text.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            // Creates the section at its first key. Keys ahead of any header land in the section
            // with the empty name.
            auto& keys = m_sections[section];
            const std::string key = Trim(text.substr(0, eq));
            const bool known = std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
                return Lower(k.first) == Lower(key);
            });
            if (!known) {
                keys.emplace_back(key, Trim(text.substr(eq + 1)));
            }
        }
    }
    bool Read() const { return m_bRead; }
    // A key with nothing after its '=' yields an empty string, not nullopt, so a caller's value_or
    // applies to missing keys only.
    std::optional<std::string> Get(const std::string& section, const std::string& key) const {
        const auto s = m_sections.find(Lower(section));
        if (s == m_sections.end()) {
            return std::nullopt;
        }
        for (const auto& [name, value] : s->second) {
            if (Lower(name) == Lower(key)) {
                return value;
            }
        }
        return std::nullopt;
    }
    // The fallback stands in for a missing key only; a value that does not start with a number
    // gives 0.
    int GetInt(const std::string& section, const std::string& key, int fallback) const {
        const auto text = Get(section, key);
        return text ? std::atoi(text->c_str()) : fallback;
    }
    // The reference points into this object, so the IniFile must outlive its use. An unknown
    // section gives a shared empty list rather than a reference to a temporary.
    const std::vector<std::pair<std::string, std::string>>& Keys(const std::string& section) const {
        static const std::vector<std::pair<std::string, std::string>> none;
        const auto s = m_sections.find(Lower(section));
        return s == m_sections.end() ? none : s->second;
    }

private:
    bool m_bRead = false;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_sections;
};

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : fallback;
}

// A file that cannot be opened gives an empty string, which ScanUsbSerial relies on for folders
// without ID files.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return Trim(line);
}

// EBUSY comes from an exclusive open of a block device in use, EWOULDBLOCK from a lock held
// elsewhere. Any error not listed counts as Absent.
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
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Access::Absent;
    }
    const bool block = S_ISBLK(st.st_mode);
    // On a block device, O_EXCL without O_CREAT makes the open fail while the system uses the
    // disk, for example when it is mounted. A regular image file has no such check and is locked
    // with flock below.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (block ? O_EXCL : 0));
    if (fd < 0) {
        return FromErrno(errno);
    }
    Access access = Access::Ok;
    if (!block && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        access = FromErrno(errno);
    }
    // The signature is read even when the lock was refused, so a busy image can still be
    // recognised as a terminal's. A failed open returns earlier and leaves *terminal as the caller
    // set it. An image that ends before the signature gives a short read and counts as no
    // terminal.
    if (terminal != nullptr) {
        char head[sizeof kSignature - 1] = {};
        *terminal =
            pread(fd, head, sizeof head, kSignatureOffset) == static_cast<ssize_t>(sizeof head) &&
            std::memcmp(head, kSignature, sizeof head) == 0;
    }
    // Closing also drops the flock, so the probe does not keep the drive from a later link.
    close(fd);
    return access;
}

// The tty node under a USB device's interfaces, as cdc_acm or a usb-serial driver binds it.
std::string TtyOf(const fs::path& device) {
    std::error_code ec;
    // The error_code overload turns an entry that is not a readable folder into an empty loop
    // instead of an exception, so plain files beside the interfaces do no harm.
    for (const auto& intf : fs::directory_iterator(device, ec)) {
        // cdc_acm puts the node at <interface>/tty/ttyACM0, a usb-serial driver at
        // <interface>/ttyUSB0/tty/ttyUSB0. The plain "tty" folder is already in the list, so the
        // loop below adds only names that go on after "tty".
        std::vector<fs::path> folders{intf.path() / "tty"};
        for (const auto& sub : fs::directory_iterator(intf.path(), ec)) {
            const std::string name = sub.path().filename().string();
            if (name.rfind("tty", 0) == 0 && name != "tty") {
                folders.push_back(sub.path() / "tty");
            }
        }
        for (const auto& folder : folders) {
            for (const auto& tty : fs::directory_iterator(folder, ec)) {
                return (fs::path(Env("DEVLINK_DEV_ROOT", "/dev")) / tty.path().filename()).string();
            }
        }
    }
    return "";
}

// Returns 0 when no COM number is mapped to the device. The table is sorted, so the lowest number
// wins when several name the same device.
int ComOf(const std::string& device) {
    for (const PortEntry& entry : PortTable()) {
        if (entry.device == device) {
            return entry.com;
        }
    }
    return 0;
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
    return "absent";
}

Access ProbeAccess(const std::string& path, bool isDrive) {
    if (isDrive) {
        return OpenDrive(path, nullptr);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Access::Absent;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming this process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return FromErrno(errno);
    }
    close(fd);
    return Access::Ok;
}

std::string AccessHint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    // Group advice helps only if the group may both read and write and is not root's. Mode 0660
    // with group dialout names that group; mode 0600 leads to the udev text. A group without a
    // name is shown by its number.
    if ((st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
        const group* owner = getgrgid(st.st_gid);
        const std::string name = owner != nullptr ? owner->gr_name : std::to_string(st.st_gid);
        return "members of the group " + name + " may open it";
    }
    return "only its owner may open it; a udev rule can give a group access to the device";
}

// The first variable that is set and not empty decides; without HOME the path is relative to the
// current directory.
std::string PortDatabaseFile() {
    if (const char* file = std::getenv("DEVLINK_PORTS_FILE"); file != nullptr && *file != 0) {
        return file;
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != 0) {
        return std::string(config) + "/devlink/ports.ini";
    }
    return Env("HOME", ".") + "/.config/devlink/ports.ini";
}

// Unmapped ports fall back to the built-in serial ports, which count from 0: COM3 becomes
// /dev/ttyS2.
std::string PortDevice(int port) {
    const IniFile db(PortDatabaseFile());
    return db.Get("Devices", "COM" + std::to_string(port))
        .value_or("/dev/ttyS" + std::to_string(port - 1));
}

int PortBaudRate(int port) {
    const IniFile db(PortDatabaseFile());
    // Keys in this section end in a colon, as in "COM3:". atoi stops at the first comma, so
    // "19200,n,8,1" gives 19200.
    const int rate =
        std::atoi(db.Get("Ports", "COM" + std::to_string(port) + ":").value_or("9600").c_str());
    return rate > 0 ? rate : 9600;
}

std::vector<PortEntry> PortTable() {
    const IniFile db(PortDatabaseFile());
    std::vector<PortEntry> table;
    for (const auto& [key, device] : db.Keys("Devices")) {
        if (Lower(key).rfind("com", 0) != 0) {
            continue;
        }
        // The prefix check guarantees three characters to skip. "COM" alone or "COMx" gives 0 and
        // is left out.
        const int com = std::atoi(key.c_str() + 3);
        if (com > 0) {
            table.push_back(
                {com, device,
                 db.Get("Ports", "COM" + std::to_string(com) + ":").value_or("9600,n,8,1")});
        }
    }
    std::sort(table.begin(), table.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.com < b.com; });
    return table;
}

std::vector<DriveEntry> ScanDrives() {
    std::vector<DriveEntry> drives;
    for (const std::string& path : platform::UmsDrivePaths()) {
        if (path.empty()) {
            continue;  // an empty entry of DEVLINK_UMS_DRIVES only keeps the numbering
        }
        DriveEntry entry{path};
        entry.access = OpenDrive(path, &entry.terminal);
        // A drive that could not be opened stays in the list with its reason, which DiagnoseDrives
        // needs.
        drives.push_back(entry);
    }
    return drives;
}

std::vector<UsbSerialEntry> ScanUsbSerial() {
    std::vector<UsbSerialEntry> found;
    const fs::path bus = fs::path(Env("DEVLINK_SYSFS_ROOT", "/sys")) / "bus/usb/devices";
    std::error_code ec;
    for (const auto& device : fs::directory_iterator(bus, ec)) {
        // Entries without ID files, such as interfaces, give empty strings here and match no pair.
        const std::string vendor = Lower(ReadLine(device.path() / "idVendor"));
        const std::string product = Lower(ReadLine(device.path() / "idProduct"));
        for (const auto& [v, p] : kUsbSerialIds) {
            if (vendor == v && product == p) {
                UsbSerialEntry entry;
                std::string id = "USB\\VID_";
                id += vendor;
                id += "&PID_";
                id += product;
                std::transform(id.begin(), id.end(), id.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                entry.hardwareId = id;
                entry.tty = TtyOf(device.path());
                // Without a tty node there is nothing to open: the device is still listed, with
                // COM number 0 and access Absent.
                entry.com = entry.tty.empty() ? 0 : ComOf(entry.tty);
                entry.access = entry.tty.empty() ? Access::Absent : ProbeAccess(entry.tty, false);
                found.push_back(entry);
            }
        }
    }
    return found;
}

Cause DiagnoseSerial(int port) {
    const std::string device = PortDevice(port);
    const Access access = ProbeAccess(device, false);
    // A port that opens is not the obstacle, so Ok becomes NoAnswer and the caller gets a cause in
    // either case.
    if (access == Access::Ok) {
        return {Access::NoAnswer, device, "the port opens but no terminal answered"};
    }
    return {access, device, ""};
}

Cause DiagnoseDrives() {
    const std::vector<DriveEntry> drives = ScanDrives();
    // A drive this user cannot open may be the terminal's: that is the cause to report.
    for (const Access worst : {Access::PermissionDenied, Access::Busy}) {
        // The outer loop runs over causes, so a denied drive at the end of the list outranks a
        // busy one at its start.
        for (const DriveEntry& drive : drives) {
            if (drive.access == worst) {
                return {worst, drive.path, ""};
            }
        }
    }
    // Denied and busy drives have been reported by now, so a signature found here is on a drive
    // that opened.
    for (const DriveEntry& drive : drives) {
        if (drive.terminal) {
            return {Access::NoAnswer, drive.path, "the disk carries a terminal's signature"};
        }
    }
    return {Access::Absent, "",
            drives.empty() ? "no USB disk found" : "no USB disk carries a terminal's signature"};
}

Cause DiagnoseUsbSerial() {
    const auto devices = ScanUsbSerial();
    if (devices.empty()) {
        return {Access::Absent, "", "no USB serial device of the terminal's IDs is present"};
    }
    for (const auto& device : devices) {
        if (device.access == Access::PermissionDenied || device.access == Access::Busy) {
            return {device.access, device.tty, ""};
        }
    }
    return {Access::NoAnswer, devices.front().tty, ""};
}

Cause DiagnoseNet(const std::string& address, int port, bool udp) {
    in_addr ip{};
    // Only dotted IPv4 addresses pass; a host name is refused without a lookup.
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1) {
        std::string detail = "not an IPv4 address: ";
        detail += address;
        return {Access::Absent, "", detail};
    }
    if (udp) {
        return {Access::NoAnswer, "", "no reply to the UDP request"};
    }
    // Non-blocking, so that connect returns at once and the poll below can limit the wait to 1000
    // ms.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {Access::NoAnswer, "", std::strerror(errno)};
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = ip;
    std::string detail = "the connection was accepted but no terminal answered";
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        int error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t length = sizeof error;
            // A writable socket means the attempt has ended, well or badly; getsockopt then
            // overwrites error with its result before it is read. 0 means accepted and keeps the
            // detail set above, while ECONNREFUSED supplies its own text. No event within the
            // second counts as ETIMEDOUT.
            error =
                poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                    ? error
                    : ETIMEDOUT;
        }
        if (error != 0) {
            detail = std::strerror(error);
        }
    }
    close(fd);
    return {Access::NoAnswer, "", detail};
}

std::optional<HostConfig> ReadHostConfig(const std::string& file) {
    const IniFile ini(file);
    if (!ini.Read()) {
        return std::nullopt;
    }
    HostConfig config;
    // Each field's current value is passed as its own fallback, so a key missing from the file
    // keeps the default of HostConfig.
    config.deviceId = ini.GetInt("TYPE", "DEVICEID", config.deviceId);
    config.callType = ini.GetInt("TYPE", "CALLTYPE", config.callType);
    config.commPort = ini.GetInt("TYPE", "COMMPORT", config.commPort);
    config.address = ini.Get("TYPE", "IPADDRESS").value_or(config.address);
    config.netPort = ini.GetInt("TYPE", "NETPORTNUM", config.netPort);
    return config;
}

}  // namespace tmctl
