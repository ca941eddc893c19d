// Where the tools learn that disks and ttys come and go: a udev monitor where a udev daemon runs,
// else a look at sysfs once a second.
//
// A source only reports; deciding whether a device is a terminal's is TerminalTracker's job. Next
// blocks in poll() or a sleep until something happened or the deadline passed; it never spins.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {

using WatchClock = std::chrono::steady_clock;

enum class DeviceAction { Add, Change, Remove };
// The two udev subsystems watched: "block" (whole disks only) and "tty".
enum class DeviceKind { Disk, Tty };

struct DeviceEvent {
    DeviceAction action = DeviceAction::Add;
    DeviceKind kind = DeviceKind::Disk;
    std::string node;  // the device node, as /dev/sdb
};

// What one wait brought. `lookAgain`: events may have been missed (the monitor's buffer ran
// over) or the source only knows that time passed (the sysfs fallback), so every place must be
// looked at again.
struct EventBatch {
    std::vector<DeviceEvent> events;
    bool lookAgain = false;
};

class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    // Waits until something happened or `deadline` passed (an empty batch then); nothing when
    // the source broke and will report no more.
    virtual std::optional<EventBatch> Next(WatchClock::time_point deadline) = 0;
    // For messages: "udev" or "sysfs rescan".
    virtual const char* Name() const = 0;
};

// Whether a udev daemon runs here: its control socket exists. Without one, the "udev" netlink
// source stays silent.
bool UdevDaemonRuns();

// A libudev monitor on netlink source `source` ("udev": events after the rules ran, so the node's
// permissions are in place; "kernel": the raw uevents), filtered to whole disks and ttys.
// Nothing when the monitor cannot be made.
std::unique_ptr<DeviceEventSource> OpenUdevEventSource(const char* source = "udev");

// Says "look again" every `interval`, from now on.
std::unique_ptr<DeviceEventSource> MakeRescanEventSource(
    std::chrono::milliseconds interval = std::chrono::seconds(1));

// The udev monitor, unless no udev daemon runs or the places are not the machine's own
// (DEVLINK_UMS_DRIVES, DEVLINK_SYSFS_ROOT or DEVLINK_DEV_ROOT set: udev says nothing about image
// files or a sysfs tree of one's own); then the rescan once a second.
std::unique_ptr<DeviceEventSource> OpenDeviceEventSource();

}  // namespace cli
