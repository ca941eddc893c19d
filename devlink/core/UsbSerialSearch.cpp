// USB serial port discovery: a present USB device with one of three hardware IDs, the tty below
// it, and the check that the USB modem driver serves that tty.
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "TR750ViaDev.h"
#include "core/UsbSerialIds.h"
#include "platform/PortDatabase.h"
#include "platform/UsbDevices.h"

namespace {

using devlink::kUsbSerialIds;

// The driver that serves the ttys of USB modems, upper-cased as the search compares it.
constexpr const char* kUsbSerialDriver = "CDC_ACM";
constexpr int32_t kLastScannedPort = 99;
constexpr int32_t kHighestPort = 100;

void UpperCase(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

// Whether the driver behind COM`port`, upper-cased, begins with `prefix` (over the prefix's
// whole length). A port without a device node or a known tty is not.
bool ServedBy(int32_t port, const std::string& prefix) {
    auto driver = platform::TtyDriverOf(platform::PortDatabase::DevicePath(port));
    if (!driver) {
        return false;
    }
    UpperCase(*driver);
    return driver->compare(0, prefix.size(), prefix) == 0;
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
    const auto devices = platform::ListUsbDevices();
    if (!devices) {
        return 0;
    }
    const std::string prefix(driverPrefix);
    int32_t result = -1;
    for (const auto& device : *devices) {
        // Interfaces have no hardware IDs and are passed over.
        bool listed = false;
        for (std::string& id : platform::UsbHardwareIds(device)) {
            UpperCase(id);
            if (FindOfUSBSerialDevice(id.c_str()) >= 1) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            continue;
        }
        // Present; from here on, a port that is not confirmed leaves 0.
        result = 0;
        const auto node = platform::UsbSerialNode(device);
        if (!node) {
            continue;
        }
        const int port = platform::PortDatabase::PortOf(*node);
        if (port > 0 && ServedBy(port, prefix)) {
            return port;
        }
    }
    return result;
}

int32_t CTR750ViaDev::FindUsbSerialPort() {
    const int32_t port = FindExistingAndGetComPortOfUSBSerialDevice(kUsbSerialDriver);
    if (port < 0 || port > kHighestPort) {
        return -1;
    }
    if (port > 0) {
        return port;
    }
    // A listed device whose port was not confirmed: any port the driver serves will do.
    for (int32_t n = 1; n <= kLastScannedPort; ++n) {
        if (ServedBy(n, kUsbSerialDriver)) {
            return n;
        }
    }
    return -1;
}
