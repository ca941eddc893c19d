/*
 * Translates between COM numbers, device paths and line settings text, all backed by one INI file.
 * Calls that read or change the file build a Profile from FilePath() each time, and those that
 * change it report whether Save() succeeded. The table from ListedPortsIn feeds DevicePathIn and
 * ListedPortOf, which touch no file. Nothing is cached here between calls.
 */
#include "platform/PortDatabase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Profile.h"

namespace platform {
namespace {

std::string PortKey(int port) {
    return "COM" + std::to_string(port);
}

// COM numbers start at 1 and ttyS numbers at 0, so COM3 gives /dev/ttyS2.
std::string DefaultDevice(int port) {
    return "/dev/ttyS" + std::to_string(port - 1);
}

// stat follows symbolic links, so a link whose target is gone counts as no node.
bool NodeExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string PortDatabase::FilePath() {
    // A variable that is set but empty counts as unset and falls through to the next choice.
    if (const char* file = std::getenv("DEVLINK_PORTS_FILE"); file != nullptr && *file != 0) {
        return file;
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != 0) {
        return std::string(config) + "/devlink/ports.ini";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/devlink/ports.ini";
}

std::string PortDatabase::DevicePath(int port) {
    const Profile db(FilePath());
    return db.GetString("Devices", PortKey(port).c_str(), DefaultDevice(port));
}

std::optional<std::string> PortDatabase::ReadDefaults(int port) {
    if (port < 1) {
        return std::nullopt;
    }
    const Profile db(FilePath());
    if (!NodeExists(db.GetString("Devices", PortKey(port).c_str(), DefaultDevice(port)))) {
        return std::nullopt;
    }
    return db.GetString("Ports", (PortKey(port) + ":").c_str(), kDefaultSettings);
}

bool PortDatabase::WriteDefaults(int port, const std::string& settings) {
    Profile db(FilePath());
    db.SetString("Ports", (PortKey(port) + ":").c_str(), settings);
    return db.Save();
}

std::optional<std::string> PortDatabase::SettingsText(int port) {
    const Profile db(FilePath());
    const std::string key = PortKey(port) + ":";
    // Tells an entry with an empty value, returned as "", from a missing one.
    if (!db.HasKey("Ports", key.c_str())) {
        return std::nullopt;
    }
    return db.GetString("Ports", key.c_str(), "");
}

int PortDatabase::PortOf(const std::string& device) {
    Profile db(FilePath());
    int freePort = 0;
    // The scan runs on after a free number is found, because a higher number may already list the
    // device.
    for (int port = 1; port <= kMaxPort; ++port) {
        const std::string listed = db.GetString("Devices", PortKey(port).c_str(), "");
        if (listed == device) {
            return port;
        }
        // A listed port whose node is gone counts as free too; its old entry is then overwritten
        // below.
        if (freePort == 0 && !NodeExists(listed.empty() ? DefaultDevice(port) : listed)) {
            freePort = port;
        }
    }
    if (freePort == 0) {
        return 0;
    }
    db.SetString("Devices", PortKey(freePort).c_str(), device);
    return db.Save() ? freePort : 0;
}

std::vector<PortDatabase::Listing> PortDatabase::ListedPorts() {
    return ListedPortsIn(Profile(FilePath()));
}

std::vector<PortDatabase::Listing> PortDatabase::ListedPortsIn(const Profile& db) {
    std::vector<Listing> listed;
    for (int port = 1; port <= kMaxPort; ++port) {
        const std::string key = PortKey(port);
        // Tests for the key, not the value, so an entry with an empty device is still listed.
        if (db.HasKey("Devices", key.c_str())) {
            listed.push_back({port, db.GetString("Devices", key.c_str(), ""),
                              db.GetString("Ports", (key + ":").c_str(), kDefaultSettings)});
        }
    }
    return listed;
}

std::string PortDatabase::DevicePathIn(const std::vector<Listing>& listed, int port) {
    // The table is in port order.
    const auto at = std::lower_bound(listed.begin(), listed.end(), port,
                                     [](const Listing& l, int p) { return l.port < p; });
    // lower_bound stops at the first port not below the one sought: with 3 and 7 listed, 5 lands
    // on 7, so the equality test is needed and the result is /dev/ttyS4.
    return at != listed.end() && at->port == port ? at->device : DefaultDevice(port);
}

int PortDatabase::ListedPortOf(const std::vector<Listing>& listed, const std::string& device) {
    const auto at = std::find_if(listed.begin(), listed.end(),
                                 [&](const Listing& l) { return l.device == device; });
    return at != listed.end() ? at->port : 0;
}

bool PortDatabase::AssignDevice(int port, const std::string& device) {
    Profile db(FilePath());
    db.SetString("Devices", PortKey(port).c_str(), device);
    return db.Save();
}

// Parsing stops at the first non-digit: "9600,n,8,1" gives 9600, and text without a leading number
// gives 0.
int PortDatabase::BaudOf(const std::string& settings) {
    return ParseLeadingInt(settings.c_str());
}

std::string PortDatabase::WithBaud(const std::string& settings, int baud) {
    const size_t comma = settings.find(',');
    if (settings.empty() || comma == std::string::npos) {
        return std::to_string(baud) + ",n,8,1";
    }
    // The tail keeps its comma: "9600,e,7,1" with 19200 becomes "19200,e,7,1".
    return std::to_string(baud) + settings.substr(comma);
}

}  // namespace platform
