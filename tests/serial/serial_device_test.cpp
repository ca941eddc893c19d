// The library as hosts load it, over serial lines: DX_ConnectComm, DX_ConnectUSB and the USB
// serial search on sysfs trees, the exchanges and their result codes, and the tmsim program.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "BuiltFile.h"
#include "SerialSupport.h"
#include "SimProcess.h"

namespace {

using serialtest::Bytes;
using serialtest::kPort;
using serialtest::kPowerOffCommand;
using serialtest::kReadCommand;
using serialtest::kWriteCommand;
using serialtest::Pattern;
using serialtest::ProgressRecorder;
using serialtest::SerialSim;
using serialtest::SysfsTree;
using testsupport::Fault;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The protected parts a test looks at.
class SerialDevice : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::FindExistingAndGetComPortOfUSBSerialDevice;
    using CTR750ViaDev::FindOfUSBSerialDevice;
    int32_t SmallWrites() const { return m_bSmallWrites; }
    int32_t Connected() const { return m_nConnected; }
    int32_t Timeout() const { return m_nTimeout; }
    int32_t BaudRate() const { return m_nBaudRate; }
};

// Tells the simulated terminal which command number switches it off. The power-off tests pass the
// same constant to DX_PowerOffDevice, so the two sides must agree.
tmsim::SerialTerminal::Options WithPowerOff() {
    tmsim::SerialTerminal::Options options;
    options.powerOffCommand = kPowerOffCommand;
    return options;
}

// Reads the file anew on each call, so a check made after a connect or disconnect sees what the
// library has just saved.
std::string PortsText(const SerialSim& sim) {
    return testsupport::ReadFile(sim.PortsFile());
}

// ---- a direct line ----

class DirectLine : public ::testing::Test {
protected:
    // The port starts at 9600, the rate a disconnect must bring back. Data written with
    // kWriteCommand lands in the area kReadCommand reads, which lets a test compare a round trip.
    DirectLine() : sim("9600,n,8,1", WithPowerOff()) {
        sim.State().SetWriteCommand(kWriteCommand, kReadCommand);
    }
    // Runs even when an ASSERT has ended the test early, so the line is let go in any case. After
    // a test that has disconnected already it is a second call.
    void TearDown() override { device.DX_DisConnect(); }

    // Declared before the device, so it is destroyed after it: the line still exists while the
    // device goes away.
    SerialSim sim;
    SerialDevice device;
};

TEST_F(DirectLine, ConnectExchangeAndRestoreTheDefaultRate) {
    ASSERT_EQ(device.DX_ConnectComm(7, kPort, 115200, nullptr, 0, 1000), DX_OK);
    EXPECT_EQ(device.Connected(), CALL_SERIAL);
    // The connect asked for 1000 ms, and the expected timeout is the larger 3000.
    EXPECT_EQ(device.Timeout(), 3000);
    EXPECT_EQ(device.BaudRate(), 115200);
    EXPECT_NE(PortsText(sim).find("115200,n,8,1"), std::string::npos);

    sim.State().SetCommandValue(0x10, 0x1234);
    uint16_t status = 0;
    uint32_t value = 0;
    ASSERT_EQ(device.DX_SendCommandToTM(1, 0x10, 0, &status, &value, 0), DX_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 0x1234U);
    // The last two bytes are the sum of those before them, low byte first: 0x55 + 0xAA + 0x01 +
    // 0x10 + 0xFF + 0xFF = 0x30E, sent as 0E 03.
    EXPECT_EQ(sim.Commands().at(0), (Bytes{0x55, 0xAA, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x03}));
    // The value goes low byte first, 0x1234 as 34 12 00 00. The closing sum works as in the
    // command: 0xFF + 0x01 + 0x01 + 0x34 + 0x12 = 0x147, sent as 47 01.
    EXPECT_EQ(sim.Frames(true).at(1),
              (Bytes{0xAA, 0x55, 0x01, 0x01, 0x34, 0x12, 0x00, 0x00, 0x47, 0x01}));

    const Bytes data = Pattern(1500, 2);
    // The write gets a copy, so the reference data stays as it was whatever the call does to its
    // buffer.
    Bytes copy = data;
    ProgressRecorder progress;
    ASSERT_EQ(device.DX_WriteDataToTM(1, kWriteCommand, copy.data(), 1500, 0, &status, &value, 0,
                                      &progress),
              DX_OK);
    EXPECT_EQ(sim.State().Area(kReadCommand), data);
    // The figures fit steps of 1024 bytes rounded up: 102400 / 1500 = 68.3 gives 69 and 204800 /
    // 1500 = 136.5 gives 137. A listener must therefore cope with a value above 100 before the
    // closing 100.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{69, 137, 100}));
    Bytes back(1500);
    ASSERT_EQ(device.DX_ReadDataFromTM(1, kReadCommand, back.data(), 1500, 0, &status, &value, 0,
                                       nullptr),
              DX_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(status, 1);

    device.DX_DisConnect();
    EXPECT_EQ(device.Connected(), 0);
    // The rate of the connection is saved in the port's settings while it lasts. Disconnecting
    // must put the old text back and leave no trace of 115200.
    EXPECT_NE(PortsText(sim).find("9600,n,8,1"), std::string::npos);
    EXPECT_EQ(PortsText(sim).find("115200"), std::string::npos);
}

TEST_F(DirectLine, PowerOffAndWakeUp) {
    ASSERT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    // Each packet follows the one before at once: the purge before a command leaves our own
    // output alone.
    EXPECT_EQ(device.DX_PowerOffDevice(1, kPowerOffCommand), DX_OK);
    // Marker values: a send that gets no answer must leave both outputs untouched, so 5 and 6 have
    // to survive the failed call.
    uint16_t status = 5;
    uint32_t value = 6;
    EXPECT_EQ(device.DX_SendCommandToTM(1, 1, 0, &status, &value, 50), DX_ERR_SEND);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(value, 6U);
    // The terminal is silent after the power-off until this call wakes it. The same command that
    // failed before must then go through.
    device.DX_PowerOnAllDevice();
    EXPECT_EQ(device.DX_SendCommandToTM(1, 1, 0, &status, &value, 300), DX_OK);
    EXPECT_EQ(sim.Terminal().WakeUps(), 30U);
}

// The terminal answers the power-off late, after the host has let the line go: the answer must
// not be taken for the first one on the next connection.
TEST_F(DirectLine, ALatePowerOffAnswerIsNotTheNextConnectionsFirst) {
    ASSERT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    // Holds back one answer, the one to the power-off, by 300 ms. The disconnect and reconnect
    // below follow at once, so that answer is still on its way when the new connection opens.
    sim.State().SetFaults(Fault([](auto& f) {
        f.replyDelayMs = 300;
        f.exchanges = 1;
    }));
    EXPECT_EQ(device.DX_PowerOffDevice(1, kPowerOffCommand), DX_OK);
    device.DX_DisConnect();
    ASSERT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    device.DX_PowerOnAllDevice();
    sim.State().SetCommandValue(0x10, 0x4321);
    uint16_t status = 0;
    uint32_t value = 0;
    EXPECT_EQ(device.DX_SendCommandToTM(1, 0x10, 0, &status, &value, 300), DX_OK);
    // The value is what proves the point: DX_OK alone could also come from the leftover answer,
    // but 0x4321 belongs to this command.
    EXPECT_EQ(value, 0x4321U);
}

TEST_F(DirectLine, TerminalAnswersGiveTheirResultCodes) {
    ASSERT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    uint16_t status = 9;
    uint32_t value = 9;
    // Status 2 is no acceptance on a serial line.
    sim.State().SetFaults(Fault([](auto& f) { f.status = 2; }));
    EXPECT_EQ(device.DX_SendCommandToTM(1, 3, 0, &status, &value, 200), DX_ERR_REFUSED);
    // A refusal does report the terminal's status, here as 0, but leaves the value alone.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 9U);

    // Commands go to device 1 but the answers now name device 4, so they must not count as answers
    // to us.
    sim.State().SetFaults(Fault([](auto& f) { f.ackDevice = 4; }));
    // The refusal above set the status to 0. It is marked again so that the last check covers all
    // three failing calls.
    status = 9;
    EXPECT_EQ(device.DX_SendCommandToTM(1, 3, 0, &status, &value, 200), DX_ERR_SEND);
    Bytes buffer(100);
    EXPECT_EQ(device.DX_ReadDataFromTM(1, kReadCommand, buffer.data(), 100, 0, &status, &value, 200,
                                       nullptr),
              DX_ERR_READ);
    // A write that fails at its command reports the send error, whereas the read above has a code
    // of its own.
    EXPECT_EQ(device.DX_WriteDataToTM(1, kWriteCommand, buffer.data(), 100, 0, &status, &value, 200,
                                      nullptr),
              DX_ERR_SEND);
    EXPECT_EQ(status, 9);
}

TEST_F(DirectLine, ConnectsThatMustFail) {
    // No node behind COM43, a number that is no dial string, a port another object holds.
    EXPECT_EQ(device.DX_ConnectComm(1, kPort + 1, 9600, nullptr, 0, 3000), DX_ERR_CONNECT);
    EXPECT_EQ(device.DX_ConnectComm(1, kPort, 9600, "555\r1234", 10, 3000), DX_ERR_CONNECT);
    EXPECT_EQ(device.Connected(), 0);
    SerialDevice other;
    ASSERT_EQ(other.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    EXPECT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_ERR_CONNECT);
    other.DX_DisConnect();
    // The same call as the one that failed, now that the other object has let go. Its success
    // shows that the holder was the cause and that failed connects leave the device usable.
    EXPECT_EQ(device.DX_ConnectComm(1, kPort, 9600, nullptr, 0, 3000), DX_OK);
    EXPECT_TRUE(sim.Frames(false).empty());
}

// The value of the port's settings text, however the file spaces it.
std::string SettingsOf(const SerialSim& sim) {
    // The colon sets the settings key apart from the "COM42=" entry that names the node. From
    // "COM42: = 9600,n,8,1" this returns "9600,n,8,1". A search from npos finds nothing, so a
    // missing key can be checked after both lookups.
    const std::string text = PortsText(sim);
    const size_t key = text.find("COM" + std::to_string(kPort) + ":");
    const size_t equals = text.find('=', key);
    if (key == std::string::npos || equals == std::string::npos) {
        return "(none)";
    }
    const size_t start = text.find_first_not_of(' ', equals + 1);
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// A settings text whose rate does not read stands for the default rate; the first connect mends
// it and goes through, as every later one does.
TEST(SettingsText, AnUnreadableTextIsMendedByTheFirstConnect) {
    const std::pair<const char*, int32_t> cases[] = {
        {"", 9600}, {"", 19200}, {"fast,n,8,1", 9600}, {",e,8,2", 19200}};
    for (const auto& [text, baud] : cases) {
        SerialSim sim(text);
        // The first round meets the unreadable text, the second the one the first left behind. A
        // new device each time keeps state in the object from helping.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SerialDevice device;
            ASSERT_EQ(device.DX_ConnectComm(1, kPort, baud, nullptr, 0, 3000), DX_OK)
                << '"' << text << "\" at " << baud << ", attempt " << attempt;
            // rfind with position 0 matches at the start or not at all. The comma makes the whole
            // number count, so "9600," does not match a text that begins with 96000.
            EXPECT_EQ(SettingsOf(sim).rfind(std::to_string(baud) + ",", 0), 0U) << SettingsOf(sim);
            device.DX_DisConnect();
            // Back to the default rate it stood for.
            EXPECT_EQ(SettingsOf(sim).rfind("9600,", 0), 0U) << SettingsOf(sim);
        }
    }
}

// ---- USB serial discovery ----

TEST(UsbSerialIds, WholeStringComparisonAndSmallWrites) {
    SerialDevice device;
    const std::pair<const char*, int32_t> cases[] = {
        {"USB\\VID_0624&PID_2188", 1}, {"USB\\VID_03EB&PID_6119", 1},
        {"USB\\VID_601A&PID_0725", 2}, {"USB\\VID_03EB&PID_6119&REV_0100", 0},
        {"USB\\VID_601a&PID_0725", 0},  // the caller upper-cases
        {"USB\\VID_601A&PID_072", 0},  {"", 0},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(device.FindOfUSBSerialDevice(id), expected) << id;
        // One device serves all the cases, so the flag has to be cleared as well as set: the third
        // ID turns it on and the fourth, which is not listed, must turn it off.
        EXPECT_EQ(device.SmallWrites(), expected == 2 ? 1 : 0) << id;
    }
}

class UsbSearch : public ::testing::Test {
protected:
    UsbSearch() : tree(dir.Path()) {}

    // The port the search found, and the node the port database lists for it.
    std::string NodeOf(int32_t port) const {
        // Looks up "COM7=" for port 7 and takes the rest of that line. On a last line without a
        // line break the length comes out huge and substr stops at the end of the text.
        const std::string text = testsupport::ReadFile(sim.PortsFile());
        const std::string key = "COM" + std::to_string(port) + "=";
        const size_t at = text.find(key);
        return at == std::string::npos
                   ? ""
                   : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    }

    SerialSim sim;
    // Must stay ahead of the tree, whose constructor takes this folder's path: members are built
    // in the order they are declared.
    TempDir dir;
    SysfsTree tree;
    SerialDevice device;
};

TEST_F(UsbSearch, FindsTheTtyOfAListedDevice) {
    // A decoy: right driver, but an ID that is not listed. Both ttys lead to the same line, so the
    // node name is what shows which one was chosen.
    tree.Add({"1-1", "046d", "c52b", "1200", "ttyACM9", "cdc_acm", sim.Terminal().SlavePath()});
    tree.Add({"1-4", "601a", "0725", "0100", "ttyACM0", "cdc_acm", sim.Terminal().SlavePath()});
    // Sysfs writes the IDs in lower case; the third ID asks for small writes.
    const int32_t port = device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM");
    ASSERT_GT(port, 0);
    EXPECT_EQ(NodeOf(port), tree.Node("ttyACM0"));
    EXPECT_EQ(device.SmallWrites(), 1);
    // Listed already: the same number again.
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), port);
    // The prefix counts over its whole length.
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC"), port);
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACMX"), 0);
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice(nullptr), -1);
}

TEST_F(UsbSearch, PortsNotConfirmedLeaveZero) {
    // Two kinds of failure: -1 while no listed device is present, 0 once one is there but has no
    // confirmed port.
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), -1);
    tree.Add({"1-1", "0624", "2188", "0001", std::nullopt, "cdc_acm", std::nullopt});
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), 0);
    // This listed device has a tty, but its driver is not the one asked for, so the result stays
    // 0.
    tree.Add({"1-2", "03eb", "6119", "0001", "ttyUSB0", "ftdi_sio", sim.Terminal().SlavePath()});
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), 0);
    // The second device with a confirmed port wins over the first without.
    tree.Add({"1-3", "03eb", "6119", "0001", "ttyACM2", "cdc_acm", sim.Terminal().SlavePath()});
    const int32_t port = device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM");
    ASSERT_GT(port, 0);
    EXPECT_EQ(NodeOf(port), tree.Node("ttyACM2"));
    EXPECT_EQ(device.SmallWrites(), 0);

    // A sysfs root that does not exist gives 0, unlike the empty tree at the start, which gives
    // -1.
    ScopedEnv noSysfs("DEVLINK_SYSFS_ROOT", dir.File("none"));
    EXPECT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), 0);
}

TEST_F(UsbSearch, OneSearchReadsThePortDatabaseOnce) {
    // Listed, but its tty is served by another driver: the search falls back to scanning ports.
    tree.Add({"1-2", "03eb", "6119", "0001", "ttyUSB0", "ftdi_sio", sim.Terminal().SlavePath()});
    ASSERT_EQ(device.FindExistingAndGetComPortOfUSBSerialDevice("CDC_ACM"), 0);  // numbers it

    const std::filesystem::path file(sim.PortsFile());
    // Set up after the first search, so its opens are not counted. Non-blocking, so the read loop
    // below ends when the queue is empty instead of waiting for more.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The folder is watched, as a save replaces the file by a rename; closes are watched too, or
    // inotify would fold repeated opens into one event.
    ASSERT_GE(inotify_add_watch(watch, file.parent_path().c_str(), IN_OPEN | IN_CLOSE), 0);
    EXPECT_EQ(device.DX_ConnectUSB(3), DX_ERR_CONNECT);
    int opens = 0;
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events without a name concern the folder itself, and other names are other files in
            // it; neither counts.
            const bool ours = event->len > 0 && file.filename() == event->name;
            opens += ours && (event->mask & IN_OPEN) != 0 ? 1 : 0;
            // Records vary in length: a fixed header, then len bytes of name with its padding.
            // Stepping by the header alone would land inside the name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1);
}

TEST_F(UsbSearch, ConnectUsbTalksOverTheFoundPort) {
    tree.Add({"2-1", "601a", "0725", "0100", "ttyACM0", "cdc_acm", sim.Terminal().SlavePath()});
    // The argument is the device number, not a port. It comes back as the third byte of the
    // command frame, checked below.
    ASSERT_EQ(device.DX_ConnectUSB(3), DX_OK);
    EXPECT_EQ(device.Connected(), CALL_USBSERIAL);
    EXPECT_EQ(device.SmallWrites(), 1);
    sim.State().SetWriteCommand(kWriteCommand, kReadCommand);
    const Bytes data = Pattern(2000, 4);
    Bytes copy = data;
    uint16_t status = 0;
    uint32_t value = 0;
    // This device asks for small writes, so the 2000 bytes must arrive whole and in order on that
    // path too.
    ASSERT_EQ(device.DX_WriteDataToTM(3, kWriteCommand, copy.data(), 2000, 0, &status, &value, 0,
                                      nullptr),
              DX_OK);
    EXPECT_EQ(sim.State().Area(kReadCommand), data);
    EXPECT_EQ(sim.Commands().at(0)[2], 3);
    device.DX_DisConnect();
}

TEST_F(UsbSearch, ConnectUsbFallsBackToAnyPortOfTheDriver) {
    // The listed device has no tty, so the search alone gives 0. The connect then goes on to port
    // 7, whose node belongs to the right driver.
    tree.Add({"1-1", "0624", "2188", "0001", std::nullopt, "cdc_acm", std::nullopt});
    tree.AddLooseTty("ttyACM5", sim.Terminal().SlavePath());
    serialtest::WritePorts(sim.PortsFile(), 7, tree.Node("ttyACM5"), std::nullopt);
    ASSERT_EQ(device.DX_ConnectUSB(1), DX_OK);
    uint16_t status = 0;
    EXPECT_EQ(device.DX_SendCommandToTM(1, 2, 0, &status, nullptr, 0), DX_OK);
    device.DX_DisConnect();
}

TEST_F(UsbSearch, ConnectUsbWithoutAListedDeviceFailsWithoutScanning) {
    tree.AddLooseTty("ttyACM5", sim.Terminal().SlavePath());
    serialtest::WritePorts(sim.PortsFile(), 7, tree.Node("ttyACM5"), std::nullopt);
    // The same tty and port entry as in the test above, which connected. Without a listed device
    // they must be left alone.
    EXPECT_EQ(device.DX_ConnectUSB(1), DX_ERR_CONNECT);
    EXPECT_EQ(device.Connected(), 0);
}

TEST_F(UsbSearch, OpenCommPortTriesTheDiskThenTheUsbSerialPort) {
    tree.Add({"1-4", "03eb", "6119", "0100", "ttyACM0", "cdc_acm", sim.Terminal().SlavePath()});
    // Points the disk search at an image that does not exist, so the first attempt fails and the
    // USB serial port gets its turn.
    ScopedEnv drives("DEVLINK_UMS_DRIVES", dir.File("no-disk.img"));
    testsupport::WriteFile(dir.File("dev.ini"), "[TYPE]\nCALLTYPE=4\nDEVICEID=2\n");
    // TM_OpenCommPort takes no arguments, so the call type and device number come from this file,
    // which has to be written first.
    SerialDevice configured(dir.File("dev.ini").c_str());
    ASSERT_EQ(configured.TM_OpenCommPort(), DX_OK);
    EXPECT_EQ(configured.Connected(), CALL_USBSERIAL);
    uint16_t status = 0;
    EXPECT_EQ(configured.DX_SendCommandToTM(2, 9, 0, &status, nullptr, 0), DX_OK);
    configured.DX_DisConnect();
}

// ---- the tmsim program ----

TEST(TmsimSerial, RegistersItsPortAndAnswers) {
    TempDir dir;
    // Set before the program starts, so that the child process inherits it and both sides use the
    // same port database.
    ScopedEnv ports("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    // The pair 16:77 makes command 16 answer with the value 77, which the exchange below checks.
    testsupport::SimProcess sim(testsupport::BuiltFile(TMSIM_PROGRAM),
                                {"--value", "16:77", "serial", "--baud", "115200"});
    char port[16] = {};
    char path[128] = {};
    // The field widths leave room for the closing zero: 15 of 16 and 127 of 128. Both fields must
    // read, since the port is needed for the connect and the path for the database check.
    ASSERT_EQ(std::sscanf(sim.ReadyLine().c_str(), "ready serial COM%15s %127s", port, path), 2)
        << sim.ReadyLine();
    EXPECT_NE(testsupport::ReadFile(dir.File("ports.ini")).find(path), std::string::npos);
    SerialDevice device;
    ASSERT_EQ(device.DX_ConnectComm(1, std::atoi(port), 115200, nullptr, 0, 3000), DX_OK);
    uint16_t status = 0;
    uint32_t value = 0;
    EXPECT_EQ(device.DX_SendCommandToTM(1, 16, 0, &status, &value, 0), DX_OK);
    EXPECT_EQ(value, 77U);
    device.DX_DisConnect();
    EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
