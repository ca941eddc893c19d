// The serial unit of the platform layer on real pseudo-terminals, the port database's port
// numbers, and device enumeration on small sysfs trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "DriverShim.h"
#include "SerialSupport.h"
#include "platform/PortDatabase.h"
#include "platform/SerialPort.h"
#include "platform/UsbDevices.h"

namespace {

using platform::SerialPort;
using serialtest::Bytes;
using serialtest::MsSince;
using serialtest::Pty;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// The line as it is, at another rate.
bool ApplyRate(SerialPort& port, uint32_t rate) {
    platform::LineSettings line = port.Settings();
    line.baudRate = rate;
    return port.Apply(line);
}

TEST(SerialPort, OpensOnlyAnExistingFreeTty) {
    TempDir dir;
    SerialPort port;
    EXPECT_FALSE(port.Open(dir.File("missing")));
    testsupport::WriteFile(dir.File("file"), "not a tty");
    EXPECT_FALSE(port.Open(dir.File("file")));
    EXPECT_FALSE(port.IsOpen());

    Pty pty;
    ASSERT_TRUE(port.Open(pty.Slave()));
    // Busy: a second open fails even for root, whom TIOCEXCL does not stop.
    SerialPort second;
    EXPECT_FALSE(second.Open(pty.Slave()));
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(second.Open(pty.Slave()));
}

TEST(SerialPort, ReleasesExclusiveModeBeforeClosing) {
    Pty pty;
    // Another descriptor keeps the tty alive after the port's close, as a pseudo-terminal's
    // other users do.
    const int other = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    port.Close();
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(other);
}

TEST(SerialPort, EveryRateReachesTermiosAndTheRecord) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    // 56000, 128000 and 256000 have no termios constant.
    for (uint32_t rate :
         {1200U, 2400U, 4800U, 9600U, 19200U, 38400U, 56000U, 57600U, 115200U, 128000U, 256000U}) {
        platform::LineSettings line = port.Settings();
        line.baudRate = rate;
        line.parity = platform::Parity::Even;
        line.stopBits = platform::StopBits::Two;
        ASSERT_TRUE(port.Apply(line)) << rate;
        EXPECT_EQ(port.CurrentBaudRate(), rate);
        EXPECT_EQ(port.Settings().baudRate, rate);
    }
    platform::LineSettings bad = port.Settings();
    bad.byteSize = 9;
    EXPECT_FALSE(port.Apply(bad));
    EXPECT_EQ(port.Settings().byteSize, 8);
}

TEST(SerialPort, ReadReturnsWhatCameByItsDeadline) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    pty.Send({1, 2, 3});
    uint8_t buffer[10] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buffer, sizeof buffer, 150), 3U);
    EXPECT_GE(MsSince(start), 149);
    EXPECT_LT(MsSince(start), 150 + testsupport::Slack(250));
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));

    // All that was asked: no waiting at all.
    pty.Send({4, 5});
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buffer, 2, 5000), 2U);
    EXPECT_LT(MsSince(start), testsupport::Slack(100));

    // The far side gone: the read ends at once with nothing, not at its deadline.
    pty.CloseMaster();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buffer, sizeof buffer, 3000), 0U);
    EXPECT_LT(MsSince(start), testsupport::Slack(500));
}

TEST(SerialPort, WritesPurgesAndCounts) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    const Bytes out{0x55, 0xAA, 0x00, 0xFF};
    EXPECT_EQ(port.Write(out.data(), out.size(), 100), out.size());
    EXPECT_TRUE(port.WaitTransmitEmpty(100));
    EXPECT_EQ(pty.Receive(16), out);

    pty.Send({9, 9, 9});
    // The bytes reach the slave's queue through the kernel's flip buffer, not at once.
    uint8_t one = 0;
    for (int64_t i = 0; i < testsupport::Slack(100) && port.BytesWaiting() < 3; ++i) {
        usleep(1000);
    }
    EXPECT_EQ(port.BytesWaiting(), 3U);
    EXPECT_TRUE(port.PurgeReceive());
    EXPECT_EQ(port.BytesWaiting(), 0U);
    EXPECT_EQ(port.Read(&one, 1, 20), 0U);
}

// Bytes written leave at the pace the driver reports, whatever the line's nominal rate says.
TEST(SerialPort, TransmitEmptyFollowsTheQueueTheDriverReports) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    ASSERT_TRUE(ApplyRate(port, 9600));
    Clock::time_point emptyAt;
    std::vector<Clock::time_point> looks;  // while the transfer was in flight
    // A USB modem port counts a whole transfer of 1280 bytes while it is in flight: at 9600 baud
    // that looks like 1.3 s of line time, yet the transfer is gone after 100 ms.
    drivershim::ScopedDriver driver(pty.Slave(), {[&](uint64_t) {
                                                      const Clock::time_point now = Clock::now();
                                                      if (now >= emptyAt) {
                                                          return 0U;
                                                      }
                                                      looks.push_back(now);
                                                      return 1280U;
                                                  },
                                                  0});
    emptyAt = Clock::now() + std::chrono::milliseconds(100);
    auto start = Clock::now();
    EXPECT_TRUE(port.WaitTransmitEmpty(1000));
    EXPECT_GE(MsSince(start), 100);
    EXPECT_LT(MsSince(start), 100 + testsupport::Slack(300));  // far short of the line time
    // Looked at again and again while the transfer was in flight (a millisecond apart at first,
    // then never longer apart than the wait so far: eight looks in 100 ms on an idle machine),
    // not slept through for the line time, which would have been one look.
    EXPECT_GE(looks.size(), 3U);

    // A device that stopped taking bytes: the wait ends at its limit, as a failure.
    emptyAt = Clock::now() + std::chrono::hours(1);
    start = Clock::now();
    EXPECT_FALSE(port.WaitTransmitEmpty(200));
    // Whole milliseconds of the tick counter: up to one less on a finer clock.
    EXPECT_GE(MsSince(start), 199);
    EXPECT_LT(MsSince(start), 200 + testsupport::Slack(200));

    // A pseudo-terminal as it is reports nothing queued.
    emptyAt = Clock::now();
    EXPECT_TRUE(port.WaitTransmitEmpty(0));
    pty.CloseMaster();
    EXPECT_FALSE(port.WaitTransmitEmpty(100));
}

// A UART reports its queue byte by byte and drains it at the line's rate: the wait sleeps for
// the queue's line time and looks a few times, not every millisecond, yet sees it empty in time.
TEST(SerialPort, TransmitEmptySleepsForTheQueuesLineTime) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    ASSERT_TRUE(ApplyRate(port, 9600));
    // 1029 bytes at 960 bytes a second: 1072 ms.
    constexpr int64_t kBytes = 1029;
    constexpr int64_t kDrainMs = kBytes * 1000 / 960;
    std::atomic<int> looks{0};
    Clock::time_point start;
    drivershim::ScopedDriver uart(
        pty.Slave(),
        {[&](uint64_t) {
             ++looks;
             const auto ms =
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                     .count();
             return static_cast<uint32_t>(std::max<int64_t>(0, kBytes - ms * 960 / 1000));
         },
         0});
    start = Clock::now();
    EXPECT_TRUE(port.WaitTransmitEmpty(3000));
    EXPECT_GE(MsSince(start), kDrainMs - 2);
    EXPECT_LT(MsSince(start), kDrainMs + testsupport::Slack(150));
    // Every millisecond would be a thousand looks.
    EXPECT_LT(looks.load(), 40);
}

TEST(SerialPort, ARateThePortDoesNotMakeFailsAndKeepsTheRecord) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    drivershim::ScopedDriver uart(pty.Slave(), {{}, 115200});
    platform::LineSettings line = port.Settings();
    line.baudRate = 115200;
    ASSERT_TRUE(port.Apply(line));
    for (uint32_t rate : {128000U, 256000U}) {
        line.baudRate = rate;
        EXPECT_FALSE(port.Apply(line)) << rate;
        EXPECT_EQ(port.CurrentBaudRate(), 115200U);
        EXPECT_EQ(port.Settings().baudRate, 115200U);
    }
}

// Our own output survives the purge of the receive side; only the transmit purge drops it.
TEST(SerialPort, PurgesTouchOnlyTheirOwnSide) {
    Pty pty;
    int packetMode = 1;
    ASSERT_EQ(ioctl(pty.Master(), TIOCPKT, &packetMode), 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    const Bytes out{1, 2, 3, 4};
    ASSERT_EQ(port.Write(out.data(), out.size(), 100), out.size());
    EXPECT_TRUE(port.PurgeReceive());
    // Packet mode: status packets carry one byte of flags, data packets lead with 0.
    Bytes data;
    bool transmitFlushed = false;
    for (int i = 0; i < 3; ++i) {
        const Bytes got = pty.Receive(64);
        if (got.empty()) {
            break;
        }
        if (got[0] == TIOCPKT_DATA) {
            data.insert(data.end(), got.begin() + 1, got.end());
        } else {
            transmitFlushed = transmitFlushed || (got[0] & TIOCPKT_FLUSHWRITE) != 0;
        }
        if (data.size() == out.size()) {
            break;
        }
    }
    EXPECT_EQ(data, out);
    EXPECT_FALSE(transmitFlushed);
    EXPECT_TRUE(port.PurgeTransmit());
    const Bytes status = pty.Receive(64);
    ASSERT_EQ(status.size(), 1U);
    EXPECT_NE(status[0] & TIOCPKT_FLUSHWRITE, 0);
}

TEST(SerialPort, KeepsTheModemLinesAskedForAcrossClose) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.Slave()));
    platform::LineSettings line = port.Settings();
    line.dtr = platform::LineControl::Disable;
    line.rts = platform::LineControl::Enable;
    line.xonLimit = 100;
    ASSERT_TRUE(port.Apply(line));
    EXPECT_FALSE(port.DtrOn());
    EXPECT_TRUE(port.RtsOn());
    EXPECT_TRUE(port.SetDtr(true));
    EXPECT_TRUE(port.DtrOn());
    port.Close();
    EXPECT_TRUE(port.DtrOn());
    EXPECT_EQ(port.Settings().xonLimit, 100);
    EXPECT_FALSE(port.SetDtr(false));
}

TEST(PortDatabase, PortOfListsANewDeviceUnderTheLowestFreeNumber) {
    TempDir dir;
    ScopedEnv env("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    // COM1 and COM3 stand for nodes that exist; COM2's listed node does not (free again).
    testsupport::WriteFile(dir.File("ports.ini"),
                           "[Ports]\nCOM3:=19200,e,8,1\n[Devices]\nCOM1=/dev/null\n"
                           "COM2=/nonexistent/tty\nCOM3=/dev/zero\nCOM4=/dev/tty-x\n");
    using platform::PortDatabase;
    EXPECT_EQ(PortDatabase::PortOf("/dev/zero"), 3);
    EXPECT_EQ(PortDatabase::PortOf("/dev/tty-x"), 4);
    EXPECT_EQ(PortDatabase::PortOf("/dev/new-tty"), 2);
    EXPECT_EQ(PortDatabase::DevicePath(2), "/dev/new-tty");
    EXPECT_EQ(PortDatabase::PortOf("/dev/new-tty"), 2);

    EXPECT_EQ(PortDatabase::SettingsText(3).value_or("none"), "19200,e,8,1");
    EXPECT_FALSE(PortDatabase::SettingsText(2).has_value());
}

TEST(UsbDevices, HardwareIdsSerialNodeAndDriver) {
    TempDir dir;
    serialtest::SysfsTree tree(dir.Path());
    Pty pty;
    tree.Add({"1-2", "601a", "0725", "0100", "ttyACM0", "cdc_acm", pty.Slave()});
    tree.Add({"1-3", "03eb", "6119", "0200", "ttyUSB0", "ftdi_sio", std::nullopt});
    tree.AddLooseTty("ttyACM7", pty.Slave(), "option");

    const auto devices = platform::ListUsbDevices();
    ASSERT_TRUE(devices.has_value());
    std::vector<std::string> withIds;
    for (const auto& device : *devices) {
        if (!platform::UsbHardwareIds(device).empty()) {
            withIds.push_back(std::filesystem::path(device).filename().string());
        }
    }
    // Interfaces (1-2:1.0) have no IDs.
    EXPECT_EQ(withIds, (std::vector<std::string>{"1-2", "1-3"}));
    const std::string first = (*devices)[0];
    EXPECT_EQ(
        platform::UsbHardwareIds(first),
        (std::vector<std::string>{"USB\\VID_601A&PID_0725&REV_0100", "USB\\VID_601A&PID_0725"}));
    EXPECT_EQ(platform::UsbSerialNode(first).value_or("none"), tree.Node("ttyACM0"));
    // A tty whose node does not exist serves nothing.
    EXPECT_FALSE(platform::UsbSerialNode(first.substr(0, first.size() - 1) + "3").has_value());

    EXPECT_EQ(platform::TtyDriverOf(tree.Node("ttyACM0")).value_or("none"), "cdc_acm");
    EXPECT_EQ(platform::TtyDriverOf(tree.Node("ttyACM7")).value_or("none"), "option");
    EXPECT_FALSE(platform::TtyDriverOf(tree.Node("ttyUSB0")).has_value());
    EXPECT_FALSE(platform::TtyDriverOf(pty.Slave()).has_value());

    ScopedEnv noSysfs("DEVLINK_SYSFS_ROOT", dir.File("nothing"));
    EXPECT_FALSE(platform::ListUsbDevices().has_value());
}

}  // namespace
