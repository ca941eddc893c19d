// USB serial port discovery: a present USB device with one of three hardware IDs, the tty below
// it, and the check that the USB modem driver serves that tty.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "core/UsbSerialIds.h"
#include "platform/PortDatabase.h"
#include "platform/UsbDevices.h"

namespace {

using devlink::kUsbSerialIds;
using platform::PortDatabase;

// The driver that serves the ttys of USB modems, upper-cased as the search compares it.
constexpr const char* kUsbSerialDriver = "CDC_ACM";
constexpr int32_t kLastScannedPort = 99;
constexpr int32_t kHighestPort = 100;

// The port database as one search sees it: read on first use rather than once per port tried,
// and read again after the search numbers a new device in it.
class PortTable {
public:
    // The COM number of `node`; a node not listed yet is numbered in the file.
    int PortOf(const std::string& node) {
        if (const int port = PortDatabase::ListedPortOf(Listed(), node); port > 0) {
            return port;
        }
        // Numbering reads, changes and writes the file itself; what it wrote is read back.
        const int port = PortDatabase::PortOf(node);
        m_listed.reset();
        return port;
    }

    // Whether the driver behind COM`port`, upper-cased, begins with `prefix` (over the prefix's
    // whole length). A port without a device node or a known tty is not.
    bool ServedBy(int32_t port, const std::string& prefix) {
        auto driver = platform::TtyDriverOf(PortDatabase::DevicePathIn(Listed(), port));
        if (!driver) {
            return false;
        }
        for (char& c : *driver) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return driver->compare(0, prefix.size(), prefix) == 0;
    }

private:
    const std::vector<PortDatabase::Listing>& Listed() {
        if (!m_listed) {
            m_listed = PortDatabase::ListedPorts();
        }
        return *m_listed;
    }

    std::optional<std::vector<PortDatabase::Listing>> m_listed;
};

// FindExistingAndGetComPortOfUSBSerialDevice over `ports`; `isListed` tells one of our hardware
// IDs (and sets the device's small-write flag as it does).
template <typename IsListed>
int32_t FindConfirmedPort(const std::string& prefix, PortTable& ports, IsListed isListed) {
    const auto devices = platform::ListUsbDevices();
    if (!devices) {
        return 0;
    }
    int32_t result = -1;
    for (const auto& device : *devices) {
        // Interfaces have no hardware IDs and are passed over. The IDs come upper-cased.
        const auto ids = platform::UsbHardwareIds(device);
        if (std::none_of(ids.begin(), ids.end(), isListed)) {
            continue;
        }
        // Present; from here on, a port that is not confirmed leaves 0.
        result = 0;
        const auto node = platform::UsbSerialNode(device);
        if (!node) {
            continue;
        }
        const int port = ports.PortOf(*node);
        if (port > 0 && ports.ServedBy(port, prefix)) {
            return port;
        }
    }
    return result;
}

}  // namespace

int32_t CTR750ViaDev::FindOfUSBSerialDevice(const char* hardwareId) {
    m_bSmallWrites = 0;
    if (hardwareId == nullptr) {
        return 0;
    }
    int32_t found = 0;
    if (std::strcmp(hardwareId, kUsbSerialIds[0]) == 0 ||
        std::strcmp(hardwareId, kUsbSerialIds[1]) == 0) {
        found = 1;
    }
    if (std::strcmp(hardwareId, kUsbSerialIds[2]) == 0) {
        // This device drops data packets written in one piece.
        m_bSmallWrites = 1;
        return 2;
    }
    return found;
}

int32_t CTR750ViaDev::FindExistingAndGetComPortOfUSBSerialDevice(const char* driverPrefix) {
    if (driverPrefix == nullptr) {
        return -1;
    }
    PortTable ports;
    return FindConfirmedPort(driverPrefix, ports, [this](const std::string& id) {
        return FindOfUSBSerialDevice(id.c_str()) >= 1;
    });
}

int32_t CTR750ViaDev::FindUsbSerialPort() {
    PortTable ports;
    const int32_t port = FindConfirmedPort(kUsbSerialDriver, ports, [this](const std::string& id) {
        return FindOfUSBSerialDevice(id.c_str()) >= 1;
    });
    if (port < 0 || port > kHighestPort) {
        return -1;
    }
    if (port > 0) {
        return port;
    }
    // A listed device whose port was not confirmed: any port the driver serves will do.
    for (int32_t n = 1; n <= kLastScannedPort; ++n) {
        if (ports.ServedBy(n, kUsbSerialDriver)) {
            return n;
        }
    }
    return -1;
}
