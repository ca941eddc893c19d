// Terminals that come and go: turns the device events of a DeviceEventSource into "a terminal's
// disk or USB serial device appeared / went", deciding as the library decides where a terminal
// is: a drive it searches whose signature sector marks a terminal's disk, a tty of a USB device
// with one of the terminal's hardware IDs (Places.h). Nothing is opened exclusively and no tty is
// opened at all, so watching never disturbs a host that is using the terminal.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DeviceEvents.h"
#include "Places.h"

namespace cli {

// The link that reaches a terminal: its USB disk or its USB serial port (tmctl's --link words).
enum class TerminalKind { Ums, Usb };
const char* TerminalKindName(TerminalKind kind);

struct Terminal {
    TerminalKind kind = TerminalKind::Ums;
    std::string path;        // disk or image, or the tty's node
    std::string hardwareId;  // USB serial only
    int com = 0;             // USB serial only; 0 until the port database lists the tty
    Access access = Access::Absent;
};

struct TerminalChange {
    bool appeared = true;  // else went
    Terminal terminal;
};

class TerminalTracker {
public:
    // Looks at every place now; the terminals already there, as appeared.
    std::vector<TerminalChange> Start();
    // What the events change. Events about devices that are no terminal's, or about a terminal
    // already known, change nothing.
    std::vector<TerminalChange> Apply(const EventBatch& batch);

    const std::map<std::string, Terminal>& Present() const { return m_present; }
    // A present terminal of one of `kinds` that this user may open.
    std::optional<Terminal> Usable(const std::vector<TerminalKind>& kinds) const;
    // Why none is usable: a terminal or a drive this user may not open (with its path), else
    // absent.
    Cause WhyNoneUsable(const std::vector<TerminalKind>& kinds) const;

private:
    void LookAtDisk(const std::string& node, std::vector<TerminalChange>& changes);
    void LookAtTty(const std::string& node, const std::vector<UsbSerialEntry>& devices,
                   std::vector<TerminalChange>& changes);
    void LookAtEverything(std::vector<TerminalChange>& changes);
    void Went(const std::string& path, std::vector<TerminalChange>& changes);

    std::map<std::string, Terminal> m_present;
    // Drives the library searches that this user may not read, so nobody can tell.
    std::map<std::string, Access> m_unreadable;
};

// Feeds `source`'s events to `tracker` and hands every change to `onChange`, until `deadline`
// (WatchClock::time_point::max() for none) or until `onChange` returns false. False when the
// source broke.
bool WatchTerminals(TerminalTracker& tracker, DeviceEventSource& source,
                    WatchClock::time_point deadline,
                    const std::function<bool(const TerminalChange&)>& onChange);

// Waits until a terminal of one of `kinds` is present and usable (at once when one is), or until
// `deadline`. The terminal, else why none came.
struct WaitResult {
    std::optional<Terminal> terminal;
    Cause cause;
};
WaitResult WaitForTerminal(DeviceEventSource& source, const std::vector<TerminalKind>& kinds,
                           WatchClock::time_point deadline);

}  // namespace cli
