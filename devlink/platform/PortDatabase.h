// The port database: which device node stands behind "COMn" and the port's default line
// settings text.
//
// An INI file named by DEVLINK_PORTS_FILE (default $XDG_CONFIG_HOME/devlink/ports.ini, or
// ~/.config/devlink/ports.ini). Section "Ports" holds the settings text under "COMn:" (for example
// "9600,n,8,1"); section "Devices" maps "COMn" to a device path. A port without a "Devices" entry
// is /dev/ttyS<n-1>. Every call reads the file afresh, so other processes' changes are seen.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class Profile;

class PortDatabase {
public:
    static constexpr const char* kDefaultSettings = "9600,n,8,1";

    static std::string FilePath();

    // The device node of COM`port`.
    static std::string DevicePath(int port);

    // The port's default settings text; nothing when its device node does not exist.
    static std::optional<std::string> ReadDefaults(int port);
    static bool WriteDefaults(int port, const std::string& settings);
    // The settings text under "COMn:" as written; nothing when the port has none.
    static std::optional<std::string> SettingsText(int port);

    // Records `device` as COM`port` in "Devices".
    static bool AssignDevice(int port, const std::string& device);
    // The COM number under which "Devices" lists `device`. A device not listed yet gets the
    // lowest free number (one whose device node does not exist), which is written there. 0 when
    // no number up to kMaxPort is free or the file cannot be written.
    static int PortOf(const std::string& device);
    // Every COM number that "Devices" lists (up to kMaxPort), in port order, with its device and
    // its settings text (kDefaultSettings where it has none). Reads the file once.
    struct Listing {
        int port = 0;
        std::string device;
        std::string settings;
    };
    static std::vector<Listing> ListedPorts();
    // The same from a database already read.
    static std::vector<Listing> ListedPortsIn(const Profile& db);
    // Lookups in a table ListedPorts gave, for a caller that tries many ports in one search.
    // The device node of COM`port` (up to kMaxPort), as DevicePath gives it from that table.
    static std::string DevicePathIn(const std::vector<Listing>& listed, int port);
    // The first COM number under which the table lists `device`; 0 when it lists it under none.
    static int ListedPortOf(const std::vector<Listing>& listed, const std::string& device);
    static constexpr int kMaxPort = 255;

    // The baud field of a settings text (its leading number).
    static int BaudOf(const std::string& settings);
    // The settings text with its baud field replaced; "<baud>,n,8,1" for an empty text.
    static std::string WithBaud(const std::string& settings, int baud);
};

}  // namespace platform
