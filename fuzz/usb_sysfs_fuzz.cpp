// sysfs as the library reads it: USB IDs (idVendor, idProduct, bcdDevice), the tty below a
// device's interface, the tty's driver, and the device object's USB serial port search over all
// of it.
//
// Each run lays out a fresh small tree (one USB device, as the serial tests do) with names
// and attribute texts from the input. Names are made safe to use as one path element; the
// attribute texts go in as they are, with the line end the kernel adds.
//
// Input: a flags byte (bit 0: the device has a tty, bit 1: its device node exists), then
// NUL-separated texts: the device's folder name, idVendor, idProduct, bcdDevice, the tty's name
// and the interface's driver.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "SerialSupport.h"
#include "TR750ViaDev.h"
#include "platform/UsbDevices.h"

namespace {

constexpr size_t kMaxName = 64;

// One element of a path, never "." or "..", so that nothing lands outside the tree.
std::string PathElement(std::string text, const char* fallback) {
    text.resize(std::min(text.size(), kMaxName));
    for (char& c : text) {
        c = c == '/' ? '_' : c;
    }
    return text.empty() || text == "." || text == ".." ? fallback : text;
}

class DeviceUnderTest : public CTR750ViaDev {
public:
    int32_t FindPort() { return FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string ports = fuzz::ScratchDir().File("ports.ini");
    static const testsupport::ScopedEnv env("DEVLINK_PORTS_FILE", ports);
    static DeviceUnderTest device;
    fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    serialtest::SysfsTree::Device usb;
    usb.name = PathElement(in.Text(), "1-1");
    usb.vendor = in.Text();
    usb.product = in.Text();
    usb.revision = in.Text();
    const std::string tty = PathElement(in.Text(), "ttyACM0");
    usb.driver = PathElement(in.Text(), "cdc_acm");
    if ((flags & 1) != 0) {
        usb.tty = tty;
        // Any node that exists will do: the search only looks it up.
        usb.node = (flags & 2) != 0 ? ports : fuzz::ScratchDir().File("missing");
    }

    // Always in the same place: setenv keeps every distinct value it is given.
    static const std::filesystem::path base = fuzz::ScratchDir().Path() / "tree";
    std::filesystem::remove_all(base);
    serialtest::SysfsTree tree(base);
    tree.Add(usb);
    testsupport::WriteFile(ports, "");
    const auto folders = platform::ListUsbDevices();
    for (const std::string& folder : folders.value_or(std::vector<std::string>{})) {
        for (const std::string& id : platform::UsbHardwareIds(folder)) {
            if (id.rfind("USB\\VID_", 0) != 0) {
                fuzz::Fail("a hardware ID does not start with USB\\VID_");
            }
        }
        if (const auto node = platform::UsbSerialNode(folder)) {
            platform::TtyDriverOf(*node);
        }
    }
    device.FindPort();
    return 0;
}
