// CSerialLink against the simulated terminal on a pseudo-terminal: line settings and time-outs,
// the bytes on the wire, retries under faults, block transfers, wake-up and power-off.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <thread>

#include "SerialSupport.h"
#include "serial/SerialLink.h"

namespace {

using platform::LineControl;
using platform::Parity;
using platform::StopBits;
using serialtest::Bytes;
using serialtest::Eventually;
using serialtest::kPowerOffCommand;
using serialtest::kReadCommand;
using serialtest::kWriteCommand;
using serialtest::MsSince;
using serialtest::Pattern;
using serialtest::ProgressRecorder;
using serialtest::SerialSim;
using testsupport::Fault;
using Clock = std::chrono::steady_clock;

// Fixture for most of the tests: a simulated terminal at 115200 baud and a link that SetUp has
// already opened on it. The link is declared after the terminal, so it is destroyed first, while
// the port it uses still exists.
class SerialLinkTest : public ::testing::Test {
protected:
    SerialLinkTest() : sim("115200,n,8,1", Options()) {}

    // Static because the constructor calls it to build sim, before the members exist.
    static tmsim::SerialTerminal::Options Options() {
        tmsim::SerialTerminal::Options options;
        options.powerOffCommand = kPowerOffCommand;
        return options;
    }

    // Opening belongs here and not in the constructor: ASSERT_EQ returns from a void function, and
    // a fatal failure in SetUp keeps the test body from running. The two commands share one area,
    // so what kWriteCommand stores is read back through Area(kReadCommand). A connect time-out of
    // 3000 keeps the time-out factor at 1.
    void SetUp() override {
        sim.State().SetWriteCommand(kWriteCommand, kReadCommand);
        ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 3000), 1);
    }

    // Changes only the ports file. An open link goes on with its old settings until something
    // reads the file again: a new Open, ConfigureModemPort or the recovery of a failed write. With
    // nullopt the port has no settings text at all, which is not the same as an empty one.
    void SetSettings(const std::optional<std::string>& settings) {
        serialtest::WritePorts(sim.PortsFile(), sim.Port(), sim.Terminal().SlavePath(), settings);
    }

    // The result of Open is returned and not asserted, because some tests expect the open to fail.
    int Reopen(const std::optional<std::string>& settings, int32_t timeout = 3000) {
        link.Close();
        SetSettings(settings);
        return link.Open(sim.Port(), 0, nullptr, 0, timeout);
    }

    SerialSim sim;
    CSerialLink link;
};

// ---- line settings and time-outs ----

struct LineCase {
    // Without a value the port opens at 9600 baud; an empty text is refused.
    std::optional<std::string> text;
    bool opens;
    // In rows that do not open, this and the two fields below are placeholders: the test returns
    // before it compares them.
    uint32_t baud;
    Parity parity;
    StopBits stopBits;
    uint32_t recorded;  // m_dwBaudRate afterwards, on a fresh link
};

class LineSettingsTest : public ::testing::TestWithParam<LineCase> {};

// Makes its own terminal and link instead of using the fixture's, because the recorded rate must
// start from a link that has not been opened before.
TEST_P(LineSettingsTest, SettingsTextSetsTheLine) {
    const LineCase& c = GetParam();
    SerialSim sim(c.text);
    CSerialLink link;
    ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 3000), c.opens ? 1 : 0);
    EXPECT_EQ(link.IsOpen(), c.opens);
    EXPECT_EQ(link.RecordedBaudRate(), c.recorded);
    if (!c.opens) {
        // Closed again: anyone may open the port.
        platform::SerialPort other;
        EXPECT_TRUE(other.Open(sim.Terminal().SlavePath()));
        return;
    }
    const platform::LineSettings& line = link.Port().Settings();
    EXPECT_EQ(line.baudRate, c.baud);
    EXPECT_EQ(link.Port().CurrentBaudRate(), c.baud);
    EXPECT_EQ(line.parity, c.parity);
    EXPECT_EQ(line.parityCheck, c.parity != Parity::None);
    EXPECT_EQ(line.stopBits, c.stopBits);
    // The data bits in the text have no effect: "4800,o,7,1" also ends up with 8.
    EXPECT_EQ(line.byteSize, 8);
    EXPECT_EQ(line.dtr, LineControl::Disable);
    EXPECT_EQ(line.rts, LineControl::Disable);
    EXPECT_FALSE(link.Port().DtrOn());
    EXPECT_TRUE(line.abortOnError);
    EXPECT_FALSE(line.ctsFlow || line.xonXoffIn || line.xonXoffOut || line.dsrSensitivity);
    EXPECT_EQ(line.xonChar, 0);
    EXPECT_EQ(line.xoffChar, 1);
    // No rate recorded: 10 ms a byte.
    ASSERT_EQ(link.SetTimeouts(100), 1);
    // The allowance is 19200 divided by the recorded rate in whole milliseconds: 16 at 1200 baud,
    // 2 at 9600, and 0 at 56000 and above. The row without a text runs at 9600 baud but has
    // recorded no rate, so it gets 10 and not 2.
    EXPECT_EQ(link.Timeouts().readPerByteMs, c.recorded == 0 ? 10U : 19200 / c.recorded);
}

// The recorded rate of the refused rows shows how far the text was taken: "9600,n,8" leaves 9600
// behind, while "9600" alone and the unsupported 14400 leave 0. The parity letter is
// case-sensitive, so "N" is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, LineSettingsTest,
    ::testing::Values(LineCase{"9600,n,8,1", true, 9600, Parity::None, StopBits::One, 9600},
                      LineCase{"19200,e,8,2", true, 19200, Parity::Even, StopBits::Two, 19200},
                      LineCase{"4800,o,7,1", true, 4800, Parity::Odd, StopBits::One, 4800},
                      LineCase{"1200,n,8,1", true, 1200, Parity::None, StopBits::One, 1200},
                      LineCase{"56000,n,8,1", true, 56000, Parity::None, StopBits::One, 56000},
                      LineCase{"128000,n,8,1", true, 128000, Parity::None, StopBits::One, 128000},
                      LineCase{"256000,n,8,1", true, 256000, Parity::None, StopBits::One, 256000},
                      LineCase{std::nullopt, true, 9600, Parity::None, StopBits::One, 0},
                      // The rate is recorded before the parity letter is looked at.
                      LineCase{"9600,m,8,1", false, 0, Parity::None, StopBits::One, 9600},
                      LineCase{"9600,N,8,1", false, 0, Parity::None, StopBits::One, 9600},
                      LineCase{"9600,n,8,3", false, 0, Parity::None, StopBits::One, 9600},
                      LineCase{"9600,n,8", false, 0, Parity::None, StopBits::One, 9600},
                      LineCase{"9600", false, 0, Parity::None, StopBits::One, 0},
                      LineCase{"14400,n,8,1", false, 0, Parity::None, StopBits::One, 0},
                      LineCase{"", false, 0, Parity::None, StopBits::One, 0}),
    [](const auto& info) {
        // A test name may hold only letters, digits and underscores, and must be unique. The first
        // row becomes Row0_9600_n_8_1; the index keeps names apart when replacing characters makes
        // two texts alike, and the empty text still gets Row14_.
        std::string name = info.param.text.value_or("NoKey");
        for (char& c : name) {
            // isalnum is undefined for negative values, which a plain char can have, hence the
            // cast.
            c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return "Row" + std::to_string(info.index) + "_" + name;
    });

// The factor steps up at 3001 and not at 3000: two and three times 3001, that is 6002 and 9003,
// give 3 and 4. A time-out of 0 still gives 1, so waits are not scaled down to nothing.
TEST_F(SerialLinkTest, ConnectTimeoutGivesTheFactor) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 1},    {3000, 1}, {3001, 2},
                                                 {5000, 2}, {6002, 3}, {9003, 4}};
    for (const auto& [timeout, factor] : cases) {
        ASSERT_EQ(Reopen("9600,n,8,1", timeout), 1);
        EXPECT_EQ(link.TimeoutFactor(), factor) << timeout;
    }
    // Factor 2 at 9600 baud.
    ASSERT_EQ(Reopen("9600,n,8,1", 3001), 1);
    // The factor doubles the constant part, 1000 to 2000 ms, but not the allowance per byte, which
    // stays 19200 / 9600 = 2.
    ASSERT_EQ(link.SetTimeouts(1000), 1);
    EXPECT_EQ(link.Timeouts().readConstantMs, 2000U);
    EXPECT_EQ(link.Timeouts().readPerByteMs, 2U);
    EXPECT_EQ(link.Timeouts().writeConstantMs, 2000U);
    EXPECT_EQ(link.Timeouts().writePerByteMs, 2U);
    link.Close();
    EXPECT_EQ(link.SetTimeouts(1000), 0);
}

TEST_F(SerialLinkTest, CloseDropsDtrAndFreesThePort) {
    // A modem line raises DTR; closing drops it whatever the line.
    ASSERT_EQ(link.ConfigureModemPort(sim.Port()), 1);
    ASSERT_TRUE(link.Port().DtrOn());
    EXPECT_EQ(link.Close(), 1);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(link.Port().DtrOn());
    // Closing a link that is already closed also reports success.
    EXPECT_EQ(link.Close(), 1);
    CSerialLink other;
    EXPECT_EQ(other.Open(sim.Port(), 0, nullptr, 0, 0), 1);
    // Busy while the other link holds it.
    EXPECT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 0), 0);
}

// The modem configuration takes only the rate from the text: "m", 7 and 2 are ignored, and the
// line gets no parity, 8 data bits and one stop bit. The direct configuration refuses the same
// text, so the link is opened without one first and the text is put in the file afterwards.
TEST_F(SerialLinkTest, ModemLineSettings) {
    ASSERT_EQ(Reopen("38400,m,7,2"), 0);
    ASSERT_EQ(Reopen(std::nullopt), 1);
    SetSettings("38400,m,7,2");
    ASSERT_EQ(link.ConfigureModemPort(sim.Port()), 1);
    const platform::LineSettings& line = link.Port().Settings();
    EXPECT_EQ(line.baudRate, 38400U);
    EXPECT_EQ(line.byteSize, 8);
    EXPECT_EQ(line.parity, Parity::None);
    EXPECT_FALSE(line.parityCheck);
    EXPECT_EQ(line.stopBits, StopBits::One);
    EXPECT_EQ(line.dtr, LineControl::Enable);
    EXPECT_EQ(line.rts, LineControl::Enable);
    EXPECT_TRUE(link.Port().DtrOn());
    EXPECT_TRUE(line.dsrSensitivity);
    EXPECT_EQ(line.xonLimit, 100);
    EXPECT_EQ(line.xoffLimit, 100);
    // As the direct configuration left them.
    EXPECT_TRUE(line.abortOnError);
    EXPECT_EQ(link.RecordedBaudRate(), 38400U);

    // Without a text the modem configuration records its default of 9600, unlike a direct open,
    // which records 0.
    SetSettings(std::nullopt);
    ASSERT_EQ(link.ConfigureModemPort(sim.Port()), 1);
    EXPECT_EQ(link.RecordedBaudRate(), 9600U);
    // The rate must still be a supported one and be followed by further fields.
    for (const char* bad : {"14400,n,8,1", "9600"}) {
        SetSettings(bad);
        EXPECT_EQ(link.ConfigureModemPort(sim.Port()), 0) << bad;
    }
}

// The second argument of 1 asks for a modem connection, which needs a number to dial; an empty
// string and a null pointer are refused alike. The fixture's link is closed first, so that IsOpen
// tells about these attempts.
TEST_F(SerialLinkTest, ModemConnectionsWithoutANumberAreRefused) {
    link.Close();
    EXPECT_EQ(link.Open(sim.Port(), 1, "", 30, 3000), 0);
    EXPECT_EQ(link.Open(sim.Port(), 1, nullptr, 30, 3000), 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(sim.Frames(true).empty());
}

// ---- the bytes on the wire ----

TEST_F(SerialLinkTest, CommandExchangeBytesOnTheWire) {
    sim.State().SetCommandValue(0x10, 0x1234);
    uint16_t status = 9;
    uint32_t value = 0;
    ASSERT_EQ(link.SendCommand(1, 0x10, 0, &status, &value, 500), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 0x1234U);
    ASSERT_EQ(sim.Frames(false).size(), 1U);
    // Layout: 55 AA, device, command, a four-byte parameter, the carried value, the block index,
    // the length, and a checksum, with the low byte first. A command without data has block index
    // FFFF and length 0. The checksum is the sum of the bytes before it: 55 + AA + 01 + 10 + FF +
    // FF = 30E in hex, sent as 0E 03.
    EXPECT_EQ(sim.Frames(false)[0], (Bytes{0x55, 0xAA, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x03}));
    const auto toHost = sim.Frames(true);
    ASSERT_EQ(toHost.size(), 2U);
    EXPECT_EQ(toHost[0], (Bytes{0x5A, 0xA5, 0x01, 0x03, 0x00, 0x00}));
    // The reply holds the device, the status, the value and the same kind of checksum: AA + 55 +
    // 01 + 01 + 34 + 12 = 147 in hex, sent as 47 01.
    EXPECT_EQ(toHost[1], (Bytes{0xAA, 0x55, 0x01, 0x01, 0x34, 0x12, 0x00, 0x00, 0x47, 0x01}));

    // Without an in/out value the same packet leaves; only the low bytes of the numbers go.
    sim.Terminal().ClearWire();
    ASSERT_EQ(link.SendCommand(0x301, 0x210, 0xA1B2C3D4, &status, nullptr, 500), 1);
    const Bytes packet = sim.Frames(false).at(0);
    // Unlike the device and the command, the parameter goes out whole: 0xA1B2C3D4 leaves as D4 C3
    // B2 A1.
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + 8),
              (Bytes{0x01, 0x10, 0xD4, 0xC3, 0xB2, 0xA1}));
}

// A refusal is still a completed exchange: the call returns 1 and only the status tells. Code 2
// comes out as 0, so callers see just 0 or 1.
TEST_F(SerialLinkTest, AnyReplyStatusButOneIsARefusal) {
    for (uint8_t code : {0, 2}) {
        sim.State().SetFaults(Fault([&](auto& f) { f.status = code; }));
        uint16_t status = 7;
        uint32_t value = 5;
        ASSERT_EQ(link.SendCommand(1, 3, 0, &status, &value, 300), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(value, 5U);  // echoed
    }
}

// ---- faults: three attempts, then failure, within the time limits ----

struct FaultCase {
    const char* name;
    tmsim::Faults faults;
    bool succeeds;
    size_t commands;   // command packets sent
    // Only these attempts cost time; an attempt that fails for another reason is expected to be
    // repeated at once.
    int64_t silences;  // attempts that wait out their time-out
};

class CommandFaultTest : public SerialLinkTest, public ::testing::WithParamInterface<FaultCase> {};

// The outputs start with marker values, because a failed command must leave both as they were. On
// success the value is still 0xCAFE, since the terminal echoes the value it was sent.
TEST_P(CommandFaultTest, RetriesThenGivesUp) {
    const FaultCase& c = GetParam();
    constexpr uint32_t kWaitMs = 100;
    sim.State().SetFaults(c.faults);
    uint16_t status = 0xBEEF;
    uint32_t value = 0xCAFE;
    const auto start = Clock::now();
    EXPECT_EQ(link.SendCommand(1, 0x20, 0, &status, &value, kWaitMs), c.succeeds ? 1 : 0);
    const int64_t elapsed = MsSince(start);
    // The terminal may record the last packet after the call has returned. Waiting for at least
    // the expected number and then comparing exactly also catches a packet too many.
    Eventually([&] { return sim.Commands().size() >= c.commands; });
    EXPECT_EQ(sim.Commands().size(), c.commands);
    if (c.succeeds) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(value, 0xCAFEU);
    } else {
        EXPECT_EQ(status, 0xBEEF);
        EXPECT_EQ(value, 0xCAFEU);
    }
    // Three silent attempts must take at least 300 ms. For rows without silences the lower bound
    // is 0, and the upper bound does the work: it shows that no attempt waited for long.
    const int64_t waited = c.silences * kWaitMs;
    EXPECT_GE(elapsed, waited);
    EXPECT_LT(elapsed, waited + testsupport::Slack(250));
}

// Setting exchanges limits a fault to that many command packets; otherwise it lasts and uses up
// all three attempts. OneForeignAck spoils one packet, so the second succeeds. TwoSilences
// succeeds at the third after two waits of 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Faults, CommandFaultTest,
    ::testing::Values(
        FaultCase{"AckOfAnotherDevice", Fault([](auto& f) { f.ackDevice = 2; }), false, 3, 0},
        FaultCase{"NoAck", Fault([](auto& f) { f.noAck = true; }), false, 3, 0},
        FaultCase{"NoiseBeforeAck", Fault([](auto& f) {
                      f.noiseBeforeAck = {0x00, 0x5A};
                  }),
                  false, 3, 0},
        FaultCase{"BadReplyChecksum", Fault([](auto& f) { f.badReplyChecksum = true; }), false, 3,
                  0},
        FaultCase{"BrokenReplySync", Fault([](auto& f) { f.replyWithout55 = true; }), false, 3, 0},
        FaultCase{"SilentAfterAck", Fault([](auto& f) { f.silentAfterAck = true; }), false, 3, 3},
        FaultCase{"NoAnswer", Fault([](auto& f) { f.noReply = true; }), false, 3, 3},
        FaultCase{"OneForeignAck", Fault([](auto& f) {
                      f.ackDevice = 9;
                      f.exchanges = 1;
                  }),
                  true, 2, 0},
        FaultCase{"TwoBadChecksums", Fault([](auto& f) {
                      f.badReplyChecksum = true;
                      f.exchanges = 2;
                  }),
                  true, 3, 0},
        FaultCase{"OneNoisyLine", Fault([](auto& f) {
                      f.noiseBeforeAck = {0xFF, 0xFF, 0xFF};
                      f.exchanges = 1;
                  }),
                  true, 2, 0},
        FaultCase{"TwoSilences", Fault([](auto& f) {
                      f.noReply = true;
                      f.exchanges = 2;
                  }),
                  true, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialLinkTest, WaitsScaleTwiceWithTheFactor) {
    // Connect time-out 3001: factor 2; a silent terminal costs T x F x F per attempt.
    ASSERT_EQ(Reopen("115200,n,8,1", 3001), 1);
    sim.State().SetFaults(Fault([](auto& f) { f.silentAfterAck = true; }));
    uint16_t status = 0;
    const auto start = Clock::now();
    EXPECT_EQ(link.SendCommand(1, 1, 0, &status, nullptr, 50), 0);
    // 50 ms x 2 x 2 = 200 ms for each of the three attempts.
    EXPECT_GE(MsSince(start), 3 * 200);
    EXPECT_LT(MsSince(start), 3 * 200 + testsupport::Slack(250));
}

// ---- block transfers ----

TEST_F(SerialLinkTest, ReadsBlocksWithValueThreadingAndProgress) {
    const Bytes area = Pattern(1500, 3);
    sim.State().SetArea(kReadCommand, area);
    Bytes buffer(1500);
    ProgressRecorder progress;
    uint16_t status = 0;
    uint32_t value = 0xABCD1234;
    ASSERT_EQ(link.ReadData(buffer.data(), 1500, 1, kReadCommand, 7, &status, &value, 500, 1024,
                            &progress),
              1);
    EXPECT_EQ(buffer, area);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 1500U);  // the last reply's value: the area's size
    // Progress counts each block as a full 1024 bytes and rounds up: 1024 of 1500 is 68.3 %, given
    // as 69, and two blocks make 136.5 %, given as 137. A closing 100 follows, so a receiver must
    // cope with values above 100 before it.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{69, 137, 100}));
    const auto commands = sim.Commands();
    ASSERT_EQ(commands.size(), 2U);
    // Block index, length and carried value: the caller's low 16 bits first, then the reply's.
    EXPECT_EQ(Bytes(commands[0].begin() + 8, commands[0].begin() + 14),
              (Bytes{0x34, 0x12, 0x00, 0x00, 0x00, 0x04}));
    // The first reply's value, 1500 = 0x05DC, is carried in the second command, followed by block
    // index 1 and the remaining 476 = 0x01DC bytes.
    EXPECT_EQ(Bytes(commands[1].begin() + 8, commands[1].begin() + 14),
              (Bytes{0xDC, 0x05, 0x01, 0x00, 0xDC, 0x01}));
}

TEST_F(SerialLinkTest, DataChecksumOfFullBlockWrapsTo16Bits) {
    const Bytes ones(1024, 0xFF);
    sim.State().SetArea(kReadCommand, ones);
    Bytes buffer(1024);
    uint16_t status = 0;
    ASSERT_EQ(link.ReadData(buffer.data(), 1024, 1, kReadCommand, 0, &status, nullptr, 500, 1024,
                            nullptr),
              1);
    EXPECT_EQ(buffer, ones);
    const Bytes in = sim.Frames(true).back();
    ASSERT_EQ(in.size(), 1029U);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{0x55, 0xAA, 0x01}));
    // The header adds up to 0x100 and the 1024 bytes of FF to 0x3FC00. Of the sum 0x3FD00 the low
    // 16 bits, FD00, are sent low byte first. The 1029 bytes are 3 of header, 1024 of data and 2
    // of checksum.
    EXPECT_EQ(Bytes(in.end() - 2, in.end()), (Bytes{0x00, 0xFD}));

    sim.Terminal().ClearWire();
    // The area is emptied so that finding the data there afterwards proves the write put it there.
    sim.State().SetArea(kReadCommand, {});
    ASSERT_EQ(link.WriteData(ones.data(), 1024, 1, kWriteCommand, 0, &status, nullptr, 500, 1024,
                             nullptr),
              1);
    EXPECT_EQ(sim.State().Area(kReadCommand), ones);
    const Bytes out = sim.Frames(false).back();
    ASSERT_EQ(out.size(), 1029U);
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{0x00, 0xFD}));
}

class EarlyEndTest : public SerialLinkTest, public ::testing::WithParamInterface<bool> {};

// The terminal refuses block index 1, the second of three. The call still returns 1, with status 0
// and the refusing reply's value, and what the first block moved stays in place.
TEST_P(EarlyEndTest, TerminalEndsTheTransferAtABlock) {
    const bool write = GetParam();
    const Bytes data = Pattern(3000, 1);
    sim.State().SetArea(kReadCommand, write ? Bytes{} : data);
    // The filler shows where a read stopped: the byte after the first block must still be EE.
    Bytes buffer = write ? data : Bytes(3000, 0xEE);
    ProgressRecorder progress;
    uint16_t status = 1;
    uint32_t value = 0;
    sim.State().SetFaults(Fault([](auto& f) { f.refuseChunk = 1; }));
    ASSERT_EQ(write ? link.WriteData(buffer.data(), 3000, 1, kWriteCommand, 0, &status, &value, 500,
                                     1024, &progress)
                    : link.ReadData(buffer.data(), 3000, 1, kReadCommand, 0, &status, &value, 500,
                                    1024, &progress),
              1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 0xDEAD0001U);
    // Only the first block's progress: the closing 100 is not sent.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{35}));
    // The third block is not asked for once the second has been refused.
    EXPECT_EQ(sim.Commands().size(), 2U);
    const Bytes first(data.begin(), data.begin() + 1024);
    if (write) {
        EXPECT_EQ(sim.State().Area(kReadCommand), first);
    } else {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1024), first);
        EXPECT_EQ(buffer[1024], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, EarlyEndTest, ::testing::Bool());

TEST_F(SerialLinkTest, ReadRefusedAtOnceAwaitsNoData) {
    sim.State().SetArea(kReadCommand, Pattern(3000, 1));
    Bytes buffer(3000);
    ProgressRecorder progress;
    uint16_t status = 1;
    uint32_t value = 0;
    sim.State().SetFaults(Fault([](auto& f) { f.status = 0; }));
    ASSERT_EQ(link.ReadData(buffer.data(), 3000, 1, kReadCommand, 0, &status, &value, 500, 1024,
                            &progress),
              1);
    EXPECT_EQ(status, 0);
    // The value is taken from the refusing reply as well; here it is the size of the area.
    EXPECT_EQ(value, 3000U);
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(sim.Frames(true).size(), 2U);  // acknowledgement and reply
}

// A transfer of no bytes succeeds without using the line: status 1, the value untouched and a
// single progress of 100. Impossible arguments return 0, also before anything is sent.
TEST_F(SerialLinkTest, EmptyAndImpossibleTransfers) {
    ProgressRecorder progress;
    uint16_t status = 0;
    uint32_t value = 77;
    uint8_t byte = 0;
    EXPECT_EQ(link.ReadData(&byte, 0, 1, kReadCommand, 0, &status, &value, 500, 1024, &progress),
              1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 77U);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{100}));

    EXPECT_EQ(link.ReadData(nullptr, 10, 1, kReadCommand, 0, &status, &value, 500, 1024, nullptr),
              0);
    EXPECT_EQ(link.WriteData(nullptr, 10, 1, kWriteCommand, 0, &status, &value, 500, 1024, nullptr),
              0);
    // Blocks that do not fit the packet buffer, and lengths that would read as negative.
    EXPECT_EQ(link.ReadData(&byte, 1, 1, kReadCommand, 0, &status, &value, 500, 0, nullptr), 0);
    EXPECT_EQ(link.ReadData(&byte, 1, 1, kReadCommand, 0, &status, &value, 500, 10001, nullptr), 0);
    EXPECT_EQ(link.WriteData(&byte, 0x80000000U, 1, kWriteCommand, 0, &status, &value, 500, 1024,
                             nullptr),
              0);
    // Covers the calls above, so it has to stay ahead of the transfer below, which does send.
    EXPECT_TRUE(sim.Frames(false).empty());

    // The largest block goes through.
    const Bytes area = Pattern(10000, 9);
    sim.State().SetArea(kReadCommand, area);
    Bytes buffer(10000);
    ASSERT_EQ(link.ReadData(buffer.data(), 10000, 1, kReadCommand, 0, &status, &value, 500, 10000,
                            nullptr),
              1);
    EXPECT_EQ(buffer, area);
}

// A bad data packet makes the link repeat the whole exchange, command included. A read gives up
// after three attempts, without the further round that a failed write block gets.
TEST_F(SerialLinkTest, BadDataPacketsAreRetried) {
    const Bytes area = Pattern(1024, 5);
    sim.State().SetArea(kReadCommand, area);
    Bytes buffer(1024);
    uint16_t status = 0;
    sim.State().SetFaults(Fault([](auto& f) { f.badDataChecksum = true; }));
    EXPECT_EQ(link.ReadData(buffer.data(), 1024, 1, kReadCommand, 0, &status, nullptr, 300, 1024,
                            nullptr),
              0);
    EXPECT_EQ(sim.Commands().size(), 3U);

    sim.Terminal().ClearWire();
    // Cleared so that the data compared below must come from this second read.
    std::fill(buffer.begin(), buffer.end(), 0);
    sim.State().SetFaults(Fault([](auto& f) {
        f.badDataChecksum = true;
        f.exchanges = 2;
    }));
    EXPECT_EQ(link.ReadData(buffer.data(), 1024, 1, kReadCommand, 0, &status, nullptr, 300, 1024,
                            nullptr),
              1);
    EXPECT_EQ(buffer, area);
    EXPECT_EQ(sim.Commands().size(), 3U);
}

class WriteTest : public SerialLinkTest, public ::testing::WithParamInterface<int32_t> {};

// The setting of m_bSmallWrites must not change the result: both values have to give the same
// stored data, frames and progress.
TEST_P(WriteTest, WritesBlocksWithProgress) {
    link.m_bSmallWrites = GetParam();
    for (size_t size : {1500U, 251U, 255U}) {
        sim.Terminal().ClearWire();
        const Bytes data = Pattern(size, static_cast<uint8_t>(size));
        ProgressRecorder progress;
        uint16_t status = 0;
        uint32_t value = 0;
        ASSERT_EQ(link.WriteData(data.data(), static_cast<uint32_t>(size), 1, kWriteCommand, 0,
                                 &status, &value, 500, 1024, &progress),
                  1);
        EXPECT_EQ(sim.State().Area(kReadCommand), data);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(value, size);
        if (size == 1500) {
            EXPECT_EQ(progress.values, (std::vector<int32_t>{69, 137, 100}));
            const auto commands = sim.Commands();
            ASSERT_EQ(commands.size(), 2U);
            EXPECT_EQ(Bytes(commands[1].begin() + 10, commands[1].begin() + 14),
                      (Bytes{0x01, 0x00, 0xDC, 0x01}));
            const auto frames = sim.Frames(false);
            // Command and data packet for each of the two blocks; the last data packet is 476 + 5
            // = 481 bytes.
            ASSERT_EQ(frames.size(), 4U);
            EXPECT_EQ(frames[1].size(), 1029U);
            EXPECT_EQ(frames[3].size(), 481U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SmallWrites, WriteTest, ::testing::Values(0, 1));

// A write block that fails three times gets a recovery, which sets the line up again from the
// ports file, and then up to three more attempts. With three silent exchanges the fourth command
// succeeds, and the new rate of 19200 shows that the file was read again.
TEST_F(SerialLinkTest, FailedWriteBlockIsRetriedOnAFreshLine) {
    const Bytes data = Pattern(600, 4);
    uint16_t status = 0;
    // The settings change under the open link; only the recovery reads them again.
    SetSettings("19200,n,8,1");
    sim.State().SetFaults(Fault([](auto& f) {
        f.silentAfterAck = true;
        f.exchanges = 3;
    }));
    ASSERT_EQ(
        link.WriteData(data.data(), 600, 1, kWriteCommand, 0, &status, nullptr, 100, 1024, nullptr),
        1);
    EXPECT_EQ(sim.State().Area(kReadCommand), data);
    EXPECT_EQ(sim.Commands().size(), 4U);
    EXPECT_EQ(link.Port().CurrentBaudRate(), 19200U);

    // With a lasting fault both rounds fail, which makes 3 + 3 = 6 commands, and status and value
    // keep what the caller put in.
    sim.Terminal().ClearWire();
    sim.State().SetFaults(Fault([](auto& f) { f.silentAfterAck = true; }));
    uint32_t value = 42;
    status = 9;
    const auto start = Clock::now();
    EXPECT_EQ(
        link.WriteData(data.data(), 600, 1, kWriteCommand, 0, &status, &value, 100, 1024, nullptr),
        0);
    // Six attempts of 100 ms; before the recovery's first, the replies the three acknowledged
    // packets still owe are given the time an attempt gives them (100 ms for the acknowledgement,
    // 100 for the reply) from the last byte that came.
    EXPECT_LT(MsSince(start), 6 * 100 + 200 + testsupport::Slack(300));
    EXPECT_EQ(sim.Commands().size(), 6U);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(value, 42U);
}

// ---- wake-up and power-off ----

class WakeUpTest : public SerialLinkTest,
                   public ::testing::WithParamInterface<std::pair<const char*, uint32_t>> {};

// The burst is 20 packets up to 2400 baud, 25 at 4800 and 30 from 9600 on. The terminal sends
// nothing back, so its own count of wake-ups is what the test waits for.
TEST_P(WakeUpTest, BurstLengthFollowsTheRate) {
    const char* text = GetParam().first;
    const uint32_t repeat = GetParam().second;
    ASSERT_EQ(Reopen(text), 1);
    EXPECT_EQ(link.PowerOn(), 1);
    Eventually([&] { return sim.Terminal().WakeUps() >= repeat; });
    // The packet is 55, thirteen times AA, and the usual checksum: 0x55 + 13 x 0xAA = 0x8F7, sent
    // as F7 08.
    const Bytes wakeUp{0x55, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                       0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xF7, 0x08};
    const auto frames = sim.Frames(false);
    EXPECT_EQ(frames.size(), repeat);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame, wakeUp);
    }
    EXPECT_EQ(sim.Terminal().WakeUps(), repeat);
    EXPECT_TRUE(sim.Frames(true).empty());
}

INSTANTIATE_TEST_SUITE_P(Rates, WakeUpTest,
                         ::testing::Values(std::pair<const char*, uint32_t>{"1200,n,8,1", 20},
                                           std::pair<const char*, uint32_t>{"2400,n,8,1", 20},
                                           std::pair<const char*, uint32_t>{"4800,n,8,1", 25},
                                           std::pair<const char*, uint32_t>{"9600,n,8,1", 30},
                                           std::pair<const char*, uint32_t>{"115200,n,8,1", 30}));

// PowerOff does not wait for an answer, so the test has to wait for the terminal to fall asleep
// before it looks at the frames. Device 0x101 goes out as 01, like in any command.
TEST_F(SerialLinkTest, PowerOffSleepsTheTerminalUntilTheWakeUpBurst) {
    const auto start = Clock::now();
    EXPECT_EQ(link.PowerOff(0x101, kPowerOffCommand), 1);
    EXPECT_LT(MsSince(start), testsupport::Slack(200));
    ASSERT_TRUE(Eventually([&] { return sim.Terminal().Asleep(); }));
    ASSERT_EQ(sim.Frames(false).size(), 1U);
    EXPECT_EQ(sim.Frames(false)[0],
              (Bytes{0x55, 0xAA, 0x01, 0x77, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x75, 0x03}));

    uint16_t status = 0;
    // A sleeping terminal does not answer, so the command fails; after the burst the same command
    // goes through.
    EXPECT_EQ(link.SendCommand(1, 1, 0, &status, nullptr, 50), 0);
    EXPECT_EQ(link.PowerOn(), 1);
    EXPECT_EQ(link.SendCommand(1, 1, 0, &status, nullptr, 300), 1);
    EXPECT_EQ(sim.Terminal().WakeUps(), 30U);
    EXPECT_FALSE(sim.Terminal().Asleep());
}

}  // namespace

namespace {

// A terminal paced as a 115200-baud line: transfers take what the bytes need on the line.
TEST(PacedLine, TransfersTakeTheLineTime) {
    tmsim::SerialTerminal::Options options;
    options.baud = 115200;
    SerialSim sim("115200,n,8,1", options);
    sim.State().SetWriteCommand(kWriteCommand, kReadCommand);
    CSerialLink link;
    ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 3000), 1);
    const Bytes data = Pattern(4096, 6);
    // Per block: command 16, acknowledgement 6, data 1029, reply 10 bytes at 10 bits each.
    constexpr int64_t kLineMs = 4 * (16 + 6 + 1029 + 10) * 10 * 1000 / 115200;
    uint16_t status = 0;
    auto start = Clock::now();
    ASSERT_EQ(link.WriteData(data.data(), 4096, 1, kWriteCommand, 0, &status, nullptr, 1000, 1024,
                             nullptr),
              1);
    // 4 x 1061 bytes x 10 bits at 115200 baud is 368 ms. A shorter time would mean the simulated
    // line is not paced; a much longer one, that the link adds waits of its own between packets.
    EXPECT_GE(MsSince(start), kLineMs);
    EXPECT_LT(MsSince(start), kLineMs + testsupport::Slack(kLineMs / 2));
    EXPECT_EQ(sim.State().Area(kReadCommand), data);

    Bytes back(4096);
    start = Clock::now();
    ASSERT_EQ(
        link.ReadData(back.data(), 4096, 1, kReadCommand, 0, &status, nullptr, 1000, 1024, nullptr),
        1);
    // A read moves the same number of bytes as a write, only with the data packet going the other
    // way, so the same bounds hold.
    EXPECT_GE(MsSince(start), kLineMs);
    EXPECT_LT(MsSince(start), kLineMs + testsupport::Slack(kLineMs / 2));
    EXPECT_EQ(back, data);
}

}  // namespace

namespace {

// Works on a bare pseudo-terminal, with no simulated terminal to answer. The 300 bytes are more
// than one call may return, so at least two calls are needed to collect them.
TEST(ReadAvailable, TakesWhatWaitsUpTo256Bytes) {
    serialtest::Pty pty;
    testsupport::TempDir dir;
    // Must be in place before Open, which looks the port up in the file named by this variable.
    testsupport::ScopedEnv ports("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    serialtest::WritePorts(dir.File("ports.ini"), serialtest::kPort, pty.Slave(), std::nullopt);
    CSerialLink link;
    ASSERT_EQ(link.Open(serialtest::kPort, 0, nullptr, 0, 0), 1);
    uint8_t buffer[256] = {};
    // With nothing waiting the call returns 0.
    EXPECT_EQ(link.ReadAvailable(buffer), 0);
    const Bytes sent = Pattern(300, 1);
    pty.Send(sent);
    // The kernel hands the bytes to the tty's queue a moment later.
    Bytes got;
    // Stops when everything has arrived, or after 200 rounds of at least 1 ms, so lost bytes make
    // the comparison fail and do not hang the test.
    for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
        const int n = link.ReadAvailable(buffer);
        // Fatal on purpose: a larger count would make the insert below read past the end of the
        // buffer.
        ASSERT_LE(n, 256);
        got.insert(got.end(), buffer, buffer + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, sent);
}

}  // namespace
