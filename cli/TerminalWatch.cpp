/*
 * Keeps a map of the terminals present, keyed by device path, and reports what events or a full
 * look change in it. Batches from the source go to Apply, which looks again at the drive or tty an
 * event names; the LookAt methods and Went then update the map and the list of changes together.
 * Start comes first when terminals already there must be known, since udev events tell only of
 * what happens later. WatchTerminals and WaitForTerminal are the loops on top.
 */
#include "TerminalWatch.h"

#include <algorithm>

#include "platform/UmsDrivePaths.h"

namespace cli {
namespace {

bool Listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool Wanted(const std::vector<TerminalKind>& kinds, TerminalKind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The drives the library searches; an empty entry of DEVLINK_UMS_DRIVES only keeps a number.
std::vector<std::string> Drives() {
    std::vector<std::string> drives = platform::UmsDrivePaths();
    drives.erase(std::remove(drives.begin(), drives.end(), std::string()), drives.end());
    return drives;
}

const UsbSerialEntry* DeviceWithTty(const std::vector<UsbSerialEntry>& devices,
                                    const std::string& node) {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const UsbSerialEntry& d) {
        return !d.tty.empty() && d.tty == node;
    });
    return found != devices.end() ? &*found : nullptr;
}

// Computed once per batch, and only when a batch needs it.
template <typename T>
class Lazy {
public:
    explicit Lazy(T (*make)()) : m_make(make) {}
    const T& Get() {
        // Tests whether a value was made, not whether it is empty, so an empty list is also
        // fetched just once.
        if (!m_value) {
            m_value = m_make();
        }
        return *m_value;
    }

private:
    T (*m_make)();
    std::optional<T> m_value;
};

}  // namespace

const char* TerminalKindName(TerminalKind kind) {
    return kind == TerminalKind::Ums ? "ums" : "usb";
}

std::vector<TerminalChange> TerminalTracker::Start() {
    std::vector<TerminalChange> changes;
    LookAtEverything(changes);
    return changes;
}

std::vector<TerminalChange> TerminalTracker::Apply(const EventBatch& batch) {
    std::vector<TerminalChange> changes;
    if (batch.lookAgain) {
        LookAtEverything(changes);
    }
    Lazy<std::vector<std::string>> drives(&Drives);
    Lazy<std::vector<UsbSerialEntry>> devices(&FindUsbSerial);
    for (const DeviceEvent& event : batch.events) {
        if (event.action == DeviceAction::Remove) {
            // The node is gone, so nothing is looked up: its path is the key in both maps, and
            // Went ignores one it does not know.
            m_unreadable.erase(event.node);
            Went(event.node, changes);
        } else if (event.kind == DeviceKind::Disk) {
            if (Listed(drives.Get(), event.node)) {
                LookAtDisk(event.node, changes);
            }
        } else {
            LookAtTty(event.node, devices.Get(), changes);
        }
    }
    return changes;
}

std::optional<Terminal> TerminalTracker::Usable(const std::vector<TerminalKind>& kinds) const {
    // The map is sorted by path, so among several usable terminals the first path wins, whatever
    // the order of `kinds`: /dev/sdb comes before /dev/ttyUSB0.
    for (const auto& [path, terminal] : m_present) {
        if (Wanted(kinds, terminal.kind) && terminal.access == Access::Ok) {
            return terminal;
        }
    }
    return std::nullopt;
}

// Ask only after Usable found nothing: the first present terminal of a wanted kind is taken as the
// reason, without a check that its access is not Ok.
Cause TerminalTracker::WhyNoneUsable(const std::vector<TerminalKind>& kinds) const {
    for (const auto& [path, terminal] : m_present) {
        if (Wanted(kinds, terminal.kind)) {
            return {terminal.access, path, ""};
        }
    }
    if (Wanted(kinds, TerminalKind::Ums) && !m_unreadable.empty()) {
        const auto& [path, access] = *m_unreadable.begin();
        return {access, path, "its signature could not be read"};
    }
    return {Access::Absent, "", ""};
}

void TerminalTracker::LookAtDisk(const std::string& node, std::vector<TerminalChange>& changes) {
    const SignatureLook look = ReadDriveSignature(node);
    if (!look.terminal) {
        // Gone, or this user may not read it: whether it is a terminal's cannot be told.
        if (look.access == Access::Absent) {
            m_unreadable.erase(node);
            Went(node, changes);
            return;
        }
        m_unreadable[node] = look.access;
        // A known terminal stays present while its drive cannot be read: only its access changes,
        // so Usable passes over it and no "went" is reported.
        if (auto known = m_present.find(node); known != m_present.end()) {
            known->second.access = look.access;
        }
        return;
    }
    m_unreadable.erase(node);
    if (!*look.terminal) {
        Went(node, changes);  // another medium in the same drive
        return;
    }
    if (auto known = m_present.find(node); known != m_present.end()) {
        known->second.access = look.access;
        return;
    }
    Terminal terminal{TerminalKind::Ums, node, "", 0, look.access};
    m_present.emplace(node, terminal);
    changes.push_back({true, terminal});
}

void TerminalTracker::LookAtTty(const std::string& node, const std::vector<UsbSerialEntry>& devices,
                                std::vector<TerminalChange>& changes) {
    const UsbSerialEntry* device = DeviceWithTty(devices, node);
    if (device == nullptr) {
        Went(node, changes);
        return;
    }
    Terminal terminal{TerminalKind::Usb, node, device->hardwareId, device->com, device->access};
    if (auto known = m_present.find(node); known != m_present.end()) {
        known->second = terminal;  // the port database may have given it a number since
        return;
    }
    m_present.emplace(node, terminal);
    changes.push_back({true, terminal});
}

void TerminalTracker::LookAtEverything(std::vector<TerminalChange>& changes) {
    const std::vector<std::string> drives = Drives();
    const std::vector<UsbSerialEntry> devices = FindUsbSerial();
    // Collected first, because Went erases from m_present and would invalidate the iterator of the
    // loop below.
    std::vector<std::string> gone;
    for (const auto& [path, terminal] : m_present) {
        const bool stillListed = terminal.kind == TerminalKind::Ums
                                     ? Listed(drives, path)
                                     : DeviceWithTty(devices, path) != nullptr;
        if (!stillListed) {
            gone.push_back(path);
        }
    }
    for (const std::string& path : gone) {
        Went(path, changes);
    }
    // Unlisted drives get no look below, so without this WhyNoneUsable could go on blaming a drive
    // that is no longer searched.
    std::erase_if(m_unreadable, [&](const auto& entry) { return !Listed(drives, entry.first); });
    for (const std::string& drive : drives) {
        LookAtDisk(drive, changes);
    }
    for (const UsbSerialEntry& device : devices) {
        if (!device.tty.empty()) {
            LookAtTty(device.tty, devices, changes);
        }
    }
}

void TerminalTracker::Went(const std::string& path, std::vector<TerminalChange>& changes) {
    const auto known = m_present.find(path);
    if (known == m_present.end()) {
        return;
    }
    // The copy must come before the erase, which destroys the entry.
    changes.push_back({false, known->second});
    m_present.erase(known);
}

bool WatchTerminals(TerminalTracker& tracker, DeviceEventSource& source,
                    WatchClock::time_point deadline,
                    const std::function<bool(const TerminalChange&)>& onChange) {
    // An empty batch need not mean the deadline: with a finite one the udev source waits at most 1
    // << 30 ms, about 12 days, at a time. So the clock is asked here.
    while (WatchClock::now() < deadline) {
        const std::optional<EventBatch> batch = source.Next(deadline);
        if (!batch) {
            return false;
        }
        for (const TerminalChange& change : tracker.Apply(*batch)) {
            if (!onChange(change)) {
                // Apply has already taken in the whole batch, so the changes left in it are known
                // to the tracker but never reach `onChange`.
                return true;
            }
        }
    }
    return true;
}

WaitResult WaitForTerminal(DeviceEventSource& source, const std::vector<TerminalKind>& kinds,
                           WatchClock::time_point deadline) {
    TerminalTracker tracker;
    // The source is already open, so with udev a device that arrives during this look is queued
    // there and handled by the loop.
    tracker.Start();
    WaitResult result;
    // Usable is asked before the clock, so even a deadline already past gets one look, and a
    // terminal that came with the last batch still counts.
    while (!(result.terminal = tracker.Usable(kinds)) && WatchClock::now() < deadline) {
        const std::optional<EventBatch> batch = source.Next(deadline);
        if (!batch) {
            result.cause = tracker.WhyNoneUsable(kinds);
            result.cause.detail = std::string("the ") + source.Name() + " watch failed";
            return result;
        }
        tracker.Apply(*batch);
    }
    if (!result.terminal) {
        result.cause = tracker.WhyNoneUsable(kinds);
    }
    return result;
}

}  // namespace cli
