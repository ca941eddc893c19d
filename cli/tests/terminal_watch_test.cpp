// The watch for terminals that come and go.
//
// No terminal is plugged into these machines and the tests may not plug devices in or out, so the
// tracker runs on a FAKE event source (events written by the test) and a FAKE sysfs tree (a temp
// folder as DEVLINK_SYSFS_ROOT and DEVLINK_DEV_ROOT, laid out as the kernel lays out USB serial
// devices), with disk images as the drives (DEVLINK_UMS_DRIVES). The libudev source itself runs
// on real uevents, made by writing "add" into a device's uevent file as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceEvents.h"
#include "SerialSupport.h"
#include "TerminalWatch.h"
#include "TestSupport.h"
#include "UmsTerminal.h"

namespace {

using cli::DeviceAction;
using cli::DeviceEvent;
using cli::DeviceKind;
using cli::EventBatch;
using cli::TerminalKind;
using cli::WatchClock;
using std::chrono::milliseconds;
using testsupport::MsSince;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Events written by the test, each batch after its step has changed the places; when the script
// is done, nothing more happens until the deadline.
class FakeEventSource : public cli::DeviceEventSource {
public:
    // `change` runs inside Next, just before `batch` is handed over, so whoever handles the batch
    // finds the places already changed, as with a real device.
    struct Step {
        std::function<void()> change;
        EventBatch batch;
    };
    explicit FakeEventSource(std::vector<Step> steps = {}) : m_steps(steps.begin(), steps.end()) {}

    // Idle calls are counted too. With no steps left it sleeps to the deadline and returns an
    // empty batch rather than no batch, because an empty optional stands for a broken source. A
    // wait that outlasts its script therefore runs into its own timeout.
    std::optional<EventBatch> Next(WatchClock::time_point deadline) override {
        ++calls;
        if (m_steps.empty()) {
            std::this_thread::sleep_until(deadline);
            return EventBatch{};
        }
        // Moved into a local before the pop, since pop_front destroys the element and the step's
        // functions still have to run.
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        if (step.change) {
            step.change();
        }
        return step.batch;
    }
    const char* Name() const override { return "fake"; }

    // Shows how far a wait went through the script: 0 means that the terminal was found without
    // asking for events, 2 that the second batch ended the wait.
    int calls = 0;

private:
    std::deque<Step> m_steps;
};

// A line per change, paths relative to the test's folder: "appeared ums /signed.img".
std::vector<std::string> Lines(const std::vector<cli::TerminalChange>& changes,
                               const std::string& base) {
    std::vector<std::string> lines;
    for (const auto& change : changes) {
        const cli::Terminal& t = change.terminal;
        std::string path = t.path;
        // rfind with position 0 is a test for a prefix, so a path outside the folder stays whole.
        // With the base "/tmp/x", "/tmp/x/signed.img" becomes "/signed.img"; the slash stays
        // because the base ends without one.
        if (path.rfind(base, 0) == 0) {
            path = path.substr(base.size());
        }
        std::string line = std::string(change.appeared ? "appeared " : "went ") +
                           cli::TerminalKindName(t.kind) + " " + path;
        // The COM part is present only for a positive number, so a tty the port database does not
        // list gives a line without it. The expected lines rely on this order: kind, path, COM
        // number, hardware ID.
        if (t.com > 0) {
            line += " COM" + std::to_string(t.com);
        }
        if (!t.hardwareId.empty()) {
            line += " " + t.hardwareId;
        }
        lines.push_back(line);
    }
    return lines;
}

// Drives 1 to 3 are signed.img (a terminal's disk), plain.img (a disk without the signature) and
// later.img (not there until a case makes it). The USB tree starts empty.
class Places {
public:
    // The members are initialised before this body runs, so DEVLINK_UMS_DRIVES already names all
    // three images here. later.img remains a name without a file.
    Places() {
        tmsim::UmsTerminal::CreateImage(Image("signed.img"));
        // The default size is spelled out only to reach the third argument, which puts another
        // text in place of the signature.
        tmsim::UmsTerminal::CreateImage(Image("plain.img"), tmsim::UmsTerminal::kDefaultImageSize,
                                        "NOSIG");
        testsupport::WriteFile(m_dir.File("line"), "");
    }
    std::string Image(const std::string& name) const { return m_dir.File(name); }
    std::string Base() const { return m_dir.Path().string(); }
    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // with its next step.
    void MakeTerminalDisk(const std::string& name) const {
        ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(Image(name)));
    }
    // Also used on a name that exists already: made over a terminal's disk, it stands for another
    // medium in the same drive.
    void MakePlainDisk(const std::string& name) const {
        ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(
            Image(name), tmsim::UmsTerminal::kDefaultImageSize, "NOSIG"));
    }
    // A file that does not exist is no error here: remove then returns false and nothing is
    // thrown.
    void RemoveDisk(const std::string& name) const { std::filesystem::remove(Image(name)); }
    // A USB device with a tty, its node a plain file (nothing opens it).
    void AddUsb(const std::string& name, const std::string& vendor, const std::string& product,
                const std::string& tty) {
        // Vendor and product are given in lower case, as in "601a", while the hardware ID in the
        // expected lines has them in upper case, VID_601A.
        m_tree.Add({name, vendor, product, "0100", tty, "cdc_acm", m_dir.File("line")});
    }
    // Takes the name out of the device list and the node out of the dev folder. Both arguments
    // must match those given to AddUsb, since a name that is not there is passed over silently.
    // remove neither recurses nor follows a link, so only these two entries go.
    void RemoveUsb(const std::string& name, const std::string& tty) const {
        std::filesystem::remove(m_dir.Path() / "sys/bus/usb/devices" / name);
        std::filesystem::remove(m_dir.Path() / "dev" / tty);
    }
    // The full path under the fake root. Events and the port list have to use this form, not the
    // bare tty name.
    std::string Node(const std::string& tty) const { return m_tree.Node(tty); }
    // The constructor writes no ports.ini, so a case that wants a COM number has to call this
    // before the tracker looks at the tty.
    void ListPort(int com, const std::string& tty) const {
        serialtest::WritePorts(m_dir.File("ports.ini"), com, Node(tty), std::nullopt);
    }

private:
    // Declared first because the members below build their paths from it. It is also destroyed
    // last, after the tree and the environment entries that point into it.
    TempDir m_dir;
    ScopedEnv m_drives{"DEVLINK_UMS_DRIVES",
                       Image("signed.img") + ":" + Image("plain.img") + ":" + Image("later.img")};
    ScopedEnv m_ports{"DEVLINK_PORTS_FILE", m_dir.File("ports.ini")};
    serialtest::SysfsTree m_tree{m_dir.Path()};
};

// For a disk the node is the image's own path, the same string that DEVLINK_UMS_DRIVES lists.
DeviceEvent Disk(DeviceAction action, const std::string& node) {
    return {action, DeviceKind::Disk, node};
}
DeviceEvent Tty(DeviceAction action, const std::string& node) {
    return {action, DeviceKind::Tty, node};
}

// The steps run in the order of the fields: `before`, Start against `started`, `change`, then
// `events` through Apply against `lines`. The functions take the places as an argument because the
// temp folder's path is not known when the table is built.
struct TrackerCase {
    const char* name;
    // Null when the places are to stay as the constructor left them; `change` may be null in the
    // same way, but `events` is called without a test and must be set.
    std::function<void(Places&)> before;  // the places when the tracker starts
    std::vector<std::string> started;     // what Start reports
    std::function<void(Places&)> change;  // what happens then
    std::function<EventBatch(const Places&)> events;
    std::vector<std::string> lines;  // what the events make of it
};

// Start gives the tracker its first picture, and Apply must then report differences only. An event
// is a hint to look at a place, not proof of a terminal: several cases send an event that must
// give no line.
TEST(TerminalTracker, TurnsEventsIntoTerminalsThatCameAndWent) {
    const std::vector<TrackerCase> cases = {
        {"a disk with the signature appears",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.MakeTerminalDisk("later.img"); },
         [](const Places& p) {
             return EventBatch{{Disk(DeviceAction::Add, p.Image("later.img"))}};
         },
         {"appeared ums /later.img"}},
        {"a disk without the signature appears",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.MakePlainDisk("later.img"); },
         [](const Places& p) {
             // The same event as in the case above with a different result: only the disk's
             // content differs, so the tracker has to read the disk before it reports anything.
             return EventBatch{{Disk(DeviceAction::Add, p.Image("later.img"))}};
         },
         {}},
        {"the terminal's disk is removed",
         [](Places& p) { p.MakeTerminalDisk("later.img"); },
         {"appeared ums /signed.img", "appeared ums /later.img"},
         [](Places& p) { p.RemoveDisk("later.img"); },
         [](const Places& p) {
             // The file is gone before the event is applied, so the line can only come from what
             // the tracker remembered at Start. The unplugged USB device below works the same way,
             // and its line still carries the hardware ID.
             return EventBatch{{Disk(DeviceAction::Remove, p.Image("later.img"))}};
         },
         {"went ums /later.img"}},
        {"another medium without the signature in the same drive",
         [](Places& p) { p.MakeTerminalDisk("later.img"); },
         {"appeared ums /signed.img", "appeared ums /later.img"},
         [](Places& p) { p.MakePlainDisk("later.img"); },
         [](const Places& p) {
             // The path still exists, but its content no longer counts as a terminal. This must
             // give "went" although no Remove event came.
             return EventBatch{{Disk(DeviceAction::Change, p.Image("later.img"))}};
         },
         {"went ums /later.img"}},
        {"a signed disk the library does not search",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.MakeTerminalDisk("elsewhere.img"); },
         [](const Places& p) {
             // elsewhere.img carries the signature but is not in DEVLINK_UMS_DRIVES, so it must
             // not be reported as a terminal.
             return EventBatch{{Disk(DeviceAction::Add, p.Image("elsewhere.img"))}};
         },
         {}},
        {"a USB serial tty of a terminal's ID",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.AddUsb("1-2", "0624", "2188", "ttyACM0"); },
         [](const Places& p) { return EventBatch{{Tty(DeviceAction::Add, p.Node("ttyACM0"))}}; },
         {"appeared usb /dev/ttyACM0 USB\\VID_0624&PID_2188"}},
        {"a USB serial tty the port database lists",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) {
             // The port entry names the node made here, and its number comes back in the expected
             // line as COM7. The next case has a tty without an entry and expects no line at all.
             p.AddUsb("1-3", "601a", "0725", "ttyACM1");
             p.ListPort(7, "ttyACM1");
         },
         [](const Places& p) { return EventBatch{{Tty(DeviceAction::Add, p.Node("ttyACM1"))}}; },
         {"appeared usb /dev/ttyACM1 COM7 USB\\VID_601A&PID_0725"}},
        {"a USB serial tty of another ID",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.AddUsb("1-1", "046d", "c52b", "ttyACM0"); },
         [](const Places& p) { return EventBatch{{Tty(DeviceAction::Add, p.Node("ttyACM0"))}}; },
         {}},
        {"the USB serial device is unplugged",
         [](Places& p) { p.AddUsb("1-2", "03eb", "6119", "ttyACM0"); },
         {"appeared ums /signed.img", "appeared usb /dev/ttyACM0 USB\\VID_03EB&PID_6119"},
         [](Places& p) { p.RemoveUsb("1-2", "ttyACM0"); },
         [](const Places& p) { return EventBatch{{Tty(DeviceAction::Remove, p.Node("ttyACM0"))}}; },
         {"went usb /dev/ttyACM0 USB\\VID_03EB&PID_6119"}},
        {"an add of what is known already",
         nullptr,
         {"appeared ums /signed.img"},
         nullptr,
         [](const Places& p) {
             // Start has reported signed.img already, so none of the three events may report it
             // again, neither the repeated Add nor the Change.
             return EventBatch{{Disk(DeviceAction::Add, p.Image("signed.img")),
                                Disk(DeviceAction::Add, p.Image("signed.img")),
                                Disk(DeviceAction::Change, p.Image("signed.img"))}};
         },
         {}},
        {"a tty add twice",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.AddUsb("1-2", "0624", "2188", "ttyACM0"); },
         [](const Places& p) {
             // Here the repeat is within one batch: the first Add makes the terminal known, so the
             // second must find it known and stay silent.
             return EventBatch{{Tty(DeviceAction::Add, p.Node("ttyACM0")),
                                Tty(DeviceAction::Add, p.Node("ttyACM0"))}};
         },
         {"appeared usb /dev/ttyACM0 USB\\VID_0624&PID_2188"}},
        {"a remove of what was never seen",
         nullptr,
         {"appeared ums /signed.img"},
         [](Places& p) { p.RemoveDisk("plain.img"); },
         [](const Places& p) {
             // Three nodes that were never reported: a searched drive without the signature, a
             // disk outside the list, and a tty that never existed. A "went" line is due only for
             // something that had an "appeared" line.
             return EventBatch{{Disk(DeviceAction::Remove, p.Image("plain.img")),
                                Disk(DeviceAction::Remove, "/dev/sdz"),
                                Tty(DeviceAction::Remove, p.Node("ttyACM5"))}};
         },
         {}},
        {"a look again finds what came and went without an event",
         [](Places& p) { p.MakeTerminalDisk("later.img"); },
         {"appeared ums /signed.img", "appeared ums /later.img"},
         [](Places& p) {
             // Both changes happen without an event of their own, as when events were lost.
             p.RemoveDisk("later.img");
             p.AddUsb("1-2", "0624", "2188", "ttyACM0");
         },
         [](const Places&) {
             // No events, with lookAgain set: the tracker has to compare all places with what it
             // knows. The lines are compared in order, so the departure must come before the
             // arrival.
             return EventBatch{{}, true};
         },
         {"went ums /later.img", "appeared usb /dev/ttyACM0 USB\\VID_0624&PID_2188"}},
        {"a look again with nothing changed",
         nullptr,
         {"appeared ums /signed.img"},
         nullptr,
         [](const Places&) {
             // signed.img is found again by this look, but it is known from Start and so gives no
             // second "appeared".
             return EventBatch{{}, true};
         },
         {}},
    };
    for (const TrackerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that no disk, tty or port entry of one case is seen by the next.
        Places places;
        if (c.before) {
            c.before(places);
        }
        // The dev folder's nodes are named under the fake root; the lines show them from /dev.
        const std::string base = places.Base();
        // Made after `before`, so that Start finds the prepared places. The same tracker must then
        // get the events, as repeats and removals are judged by what Start found.
        cli::TerminalTracker tracker;
        EXPECT_EQ(Lines(tracker.Start(), base), c.started);
        if (c.change) {
            c.change(places);
        }
        // The events are built only now, after `change`, and the tracker handles them with the
        // places in their new state.
        EXPECT_EQ(Lines(tracker.Apply(c.events(places)), base), c.lines);
    }
}

TEST(TerminalTracker, ADiskThisUserMayNotReadIsTheCauseWhenNoneIsUsable) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to look as a second user";
    }
    Places places;
    // Lets the other user enter the folder, so that it is the image's own mode that refuses the
    // read and not the folder's.
    chmod(places.Base().c_str(), 0755);
    places.MakeTerminalDisk("later.img");
    std::filesystem::remove(places.Image("signed.img"));
    // Readable for its owner only, which is root here. plain.img stays readable but has no
    // signature, so the cause must name the disk that was refused and not the one that was merely
    // unsuitable.
    chmod(places.Image("later.img").c_str(), 0600);
    // The checks are folded into the exit code because a failed EXPECT in the child process would
    // not be counted in the parent.
    const int exit = testsupport::InChildAs(testsupport::kOtherUser, [&] {
        cli::TerminalTracker tracker;
        const bool nothingSeen = tracker.Start().empty();
        const cli::Cause cause = tracker.WhyNoneUsable({TerminalKind::Ums, TerminalKind::Usb});
        const bool named = cause.access == cli::Access::PermissionDenied &&
                           cause.path == places.Image("later.img");
        // Asked about USB alone, the refused disk must not count: the answer is Absent, not
        // PermissionDenied.
        const bool usbAbsent =
            tracker.WhyNoneUsable({TerminalKind::Usb}).access == cli::Access::Absent;
        return nothingSeen && named && usbAbsent ? 0 : 1;
    });
    EXPECT_EQ(exit, 0);
}

TEST(WaitForTerminal, ReturnsAtOnceWhenATerminalIsThere) {
    Places places;
    FakeEventSource source;
    const auto start = WatchClock::now();
    const cli::WaitResult result =
        cli::WaitForTerminal(source, {TerminalKind::Ums}, start + milliseconds(2000));
    // Far below the deadline of 2000 ms, so the wait cannot have slept until its end.
    EXPECT_LT(MsSince(start), 500);
    // ASSERT rather than EXPECT, because the next check reads through the optional, which must not
    // be empty then.
    ASSERT_TRUE(result.terminal);
    EXPECT_EQ(result.terminal->path, places.Image("signed.img"));
    EXPECT_EQ(source.calls, 0);
}

TEST(WaitForTerminal, EndsWhenTheTerminalArrives) {
    Places places;
    places.RemoveDisk("signed.img");
    // The first tty has an ID that is no terminal's, so the wait has to go on; the second one ends
    // it. The third step must stay unused, which is why two calls are expected below.
    FakeEventSource source({
        {[&] { places.AddUsb("1-1", "046d", "c52b", "ttyACM0"); },
         EventBatch{{Tty(DeviceAction::Add, places.Node("ttyACM0"))}}},
        {[&] { places.AddUsb("1-2", "0624", "2188", "ttyACM1"); },
         EventBatch{{Tty(DeviceAction::Add, places.Node("ttyACM1"))}}},
        {[&] { places.MakeTerminalDisk("later.img"); },
         EventBatch{{Disk(DeviceAction::Add, places.Image("later.img"))}}},
    });
    const auto start = WatchClock::now();
    const cli::WaitResult result =
        cli::WaitForTerminal(source, {TerminalKind::Usb}, start + milliseconds(2000));
    ASSERT_TRUE(result.terminal);
    EXPECT_EQ(result.terminal->path, places.Node("ttyACM1"));
    EXPECT_EQ(source.calls, 2);
    EXPECT_LT(MsSince(start), 1000);
}

TEST(WaitForTerminal, TimesOutWithTheCause) {
    struct Case {
        const char* name;
        std::vector<TerminalKind> kinds;
        bool removeSigned;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing there", {TerminalKind::Ums, TerminalKind::Usb}, true},
             {"only a disk there, a USB serial port wanted", {TerminalKind::Usb}, false},
         }) {
        SCOPED_TRACE(c.name);
        Places places;
        if (c.removeSigned) {
            places.RemoveDisk("signed.img");
        }
        // One event comes that brings no terminal. It must neither end the wait nor change the
        // cause; after it the script is empty and Next sleeps until the deadline.
        FakeEventSource source(
            {{[&] { places.MakePlainDisk("later.img"); },
              EventBatch{{Disk(DeviceAction::Add, places.Image("later.img"))}}}});
        const auto start = WatchClock::now();
        const cli::WaitResult result =
            cli::WaitForTerminal(source, c.kinds, start + milliseconds(300));
        const int64_t waited = MsSince(start);
        EXPECT_FALSE(result.terminal);
        // In the second case signed.img is there the whole time, yet the cause is Absent, since it
        // speaks of the wanted kinds only.
        EXPECT_EQ(result.cause.access, cli::Access::Absent);
        // The lower bound shows that the wait did not give up early; the upper one leaves 700 ms
        // to spare for a slow machine.
        EXPECT_GE(waited, 300);
        EXPECT_LT(waited, 1000);
    }
}

TEST(RescanEventSource, SaysLookAgainEachIntervalAndSleepsOtherwise) {
    auto source = cli::MakeRescanEventSource(milliseconds(100));
    auto start = WatchClock::now();
    // The deadline of 30 ms comes before the interval of 100 ms, so this call must end as a plain
    // timeout, with a batch that does not ask for a look.
    std::optional<EventBatch> batch = source->Next(start + milliseconds(30));
    ASSERT_TRUE(batch);
    EXPECT_FALSE(batch->lookAgain);
    EXPECT_GE(MsSince(start), 30);
    // Now the deadline is far off and the interval is what ends the call, at 100 ms or later.
    batch = source->Next(WatchClock::now() + milliseconds(1000));
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->lookAgain);
    const int64_t first = MsSince(start);
    EXPECT_GE(first, 100);
    EXPECT_LT(first, 600);
    batch = source->Next(WatchClock::now() + milliseconds(1000));
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->lookAgain);
    // A second full interval has to pass before the next look, so rescans do not follow each other
    // at once.
    EXPECT_GE(MsSince(start), 200);
}

// The fallback end to end: a disk image made while the wait runs is found on a rescan.
TEST(RescanEventSource, AWaitFindsADiskMadeMeanwhile) {
    Places places;
    places.RemoveDisk("signed.img");
    auto source = cli::MakeRescanEventSource(milliseconds(50));
    // The delay of 150 ms lets the wait take its first look while there is no disk, so that a
    // later rescan has to find it.
    std::thread maker([&] {
        std::this_thread::sleep_for(milliseconds(150));
        places.MakeTerminalDisk("later.img");
    });
    const auto start = WatchClock::now();
    const cli::WaitResult result =
        cli::WaitForTerminal(*source, {TerminalKind::Ums}, start + milliseconds(3000));
    // Joined before the ASSERT below: returning from the test with a thread still joinable would
    // end the whole process.
    maker.join();
    ASSERT_TRUE(result.terminal);
    EXPECT_EQ(result.terminal->path, places.Image("later.img"));
    // Half of the deadline, so a wait that only looked once more at its end would fail here.
    EXPECT_LT(MsSince(start), 1500);
}

// Writes "add" into a tty's uevent file and waits for the monitor to report it; the reason when
// this machine does not allow it.
std::string SeeARealUevent(const char* netlinkSource) {
    if (geteuid() != 0) {
        return "writing a uevent file needs root";
    }
    const std::string uevent = "/sys/class/tty/ptmx/uevent";
    // The monitor has to listen before the write below, since a netlink event is not kept for
    // those who subscribe later.
    auto source = cli::OpenUdevEventSource(netlinkSource);
    if (!source) {
        return std::string("no udev monitor on the ") + netlinkSource + " source here";
    }
    const int fd = open(uevent.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return uevent + " cannot be written: " + std::strerror(errno);
    }
    const bool written = write(fd, "add", 3) == 3;
    // Kept before close, which may change errno.
    const int error = errno;
    close(fd);
    if (!written) {
        return uevent + " takes no event: " + std::strerror(error);
    }
    const auto deadline = WatchClock::now() + std::chrono::seconds(5);
    bool seen = false;
    // A batch may hold only the events of others, so it asks again. Each call gets the same
    // deadline, which limits the whole loop to 5 seconds and not each round.
    while (!seen && WatchClock::now() < deadline) {
        const std::optional<EventBatch> batch = source->Next(deadline);
        if (!batch) {
            // Recorded as a failure with an empty answer, because a reason returned here would
            // turn a broken monitor into a skipped test.
            ADD_FAILURE() << "the monitor broke";
            return "";
        }
        for (const DeviceEvent& event : batch->events) {
            // Other programs may make events of their own meanwhile.
            seen = seen || (event.node == "/dev/ptmx" && event.kind == DeviceKind::Tty &&
                            event.action == DeviceAction::Add);
        }
    }
    // EXPECT, since the fatal ASSERT form does not compile in a function that returns a value.
    EXPECT_TRUE(seen) << "no add event for /dev/ptmx within 5 s";
    return "";
}

TEST(UdevEventSource, SeesAnEventWrittenIntoAUeventFile) {
    if (!cli::UdevDaemonRuns()) {
        GTEST_SKIP() << "no udev daemon runs here (/run/udev/control is absent): the udev source "
                        "gets events only after the daemon's rules ran";
    }
    if (const std::string skip = SeeARealUevent("udev"); !skip.empty()) {
        GTEST_SKIP() << skip;
    }
}

// The same monitor code on the kernel's own events, which need no daemon.
TEST(UdevEventSource, SeesAKernelEventWrittenIntoAUeventFile) {
    if (const std::string skip = SeeARealUevent("kernel"); !skip.empty()) {
        GTEST_SKIP() << skip;
    }
}

TEST(UdevEventSource, EndsAQuietWaitAtItsDeadline) {
    auto source = cli::OpenUdevEventSource("udev");
    if (!source) {
        GTEST_SKIP() << "no udev monitor here";
    }
    // A source that hears nothing (no daemon) or only others' events: never past the deadline.
    const auto start = WatchClock::now();
    const auto deadline = start + milliseconds(200);
    // Next may return early with the events of others, so it is called until the time is up. The
    // ASSERT fails on an empty optional, not on a batch without events.
    while (WatchClock::now() < deadline) {
        ASSERT_TRUE(source->Next(deadline));
    }
    EXPECT_LT(MsSince(start), 700);
}

}  // namespace
