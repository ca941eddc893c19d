// Present USB devices and the tty nodes that serve them, read from sysfs.
//
// The tree is read under DEVLINK_SYSFS_ROOT (default /sys) and device nodes are named under
// DEVLINK_DEV_ROOT (default /dev), so that a test can build a small tree and point a node at a
// pseudo-terminal. Every call reads the tree afresh; nothing blocks beyond reading small sysfs
// files, and nothing here changes the tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The folders of the present USB devices and interfaces (<sysfs>/bus/usb/devices/*), in name
// order; nothing when the bus cannot be listed.
std::optional<std::vector<std::string>> ListUsbDevices();

// The hardware IDs of the device in `device`: "USB\VID_xxxx&PID_xxxx&REV_xxxx", then
// "USB\VID_xxxx&PID_xxxx" (upper-case hex of idVendor, idProduct and bcdDevice). Empty when the
// folder has no vendor and product ID (an interface, not a device).
std::vector<std::string> UsbHardwareIds(const std::string& device);

// The device node (<dev root>/<name>) of the first tty below the interfaces of the device in
// `device`; nothing when it has none or the node does not exist.
std::optional<std::string> UsbSerialNode(const std::string& device);

// The name of the driver that serves the tty behind the device node `node` (for a USB modem
// "cdc_acm"); nothing when the node does not exist or sysfs knows no tty of its name. An empty
// text when the tty has no driver.
std::optional<std::string> TtyDriverOf(const std::string& node);

}  // namespace platform
