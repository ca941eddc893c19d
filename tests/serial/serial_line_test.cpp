// The library on a line that carries bytes at its baud rate, as a UART does: every byte it writes
// arrives, also when the next packet or a disconnect follows at once, and the waits for an answer
// start once the request has left. Both kinds of port: one that reports no output queue (a
// pseudo-terminal as it is) and one that does.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>

#include "PacedLine.h"
#include "platform/SerialPort.h"
#include "serial/SerialLink.h"

namespace {

using serialtest::Bytes;
using serialtest::kLinePowerOff;
using serialtest::kLineWrite;
using serialtest::LineMs;
using serialtest::MsSince;
using serialtest::PacedLine;
using Clock = std::chrono::steady_clock;

const Bytes kWakeUp{0x55, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xF7, 0x08};

struct Kind {
    uint32_t baud;
    bool reportsQueue;
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return std::to_string(info.param.baud) + (info.param.reportsQueue ? "_Reported" : "_Unseen");
}

class OnAPacedLine : public ::testing::TestWithParam<Kind> {};

constexpr int32_t kPlainPowerOff = 204;  // answered; the terminal stays awake
constexpr uint32_t kPowerOffValue = 0xBEEF;

TEST_P(OnAPacedLine, AWakeUpBurstThenAPowerOffArriveWhole) {
    const Kind kind = GetParam();
    PacedLine line(kind.baud, kind.reportsQueue);
    ASSERT_EQ(line.Connect(), DX_OK);
    const uint32_t repeat = kind.baud <= 2400 ? 20 : 30;
    const int64_t burstMs = LineMs(repeat * kWakeUp.size(), kind.baud);
    const auto start = Clock::now();
    line.device.DX_PowerOnAllDevice();
    if (kind.reportsQueue) {
        // The burst is over once it has left the port.
        EXPECT_GE(MsSince(start), burstMs - 2);
    }
    EXPECT_EQ(line.device.DX_PowerOffDevice(1, kLinePowerOff), DX_OK);
    ASSERT_TRUE(PacedLine::WithinMs(2 * burstMs + 1000, [&] {
        return line.sim.Terminal().Asleep();
    })) << "the power-off never arrived";
    EXPECT_EQ(line.sim.Terminal().WakeUps(), repeat);
    const auto commands = line.sim.Commands();
    ASSERT_EQ(commands.size(), repeat + 1);
    EXPECT_EQ(commands.front(), kWakeUp);
    EXPECT_EQ(commands.back()[3], kLinePowerOff);
    EXPECT_EQ(line.sim.Terminal().TransmitFlushes(), 0U);
}

TEST_P(OnAPacedLine, BackToBackPowerOffsAndADisconnectLoseNothing) {
    const Kind kind = GetParam();
    PacedLine line(kind.baud, kind.reportsQueue);
    ASSERT_EQ(line.Connect(), DX_OK);
    // Answered, so that no power-off waits for the one before it to be answered by a terminal
    // that sleeps.
    for (int32_t device : {1, 2, 3}) {
        EXPECT_EQ(line.device.DX_PowerOffDevice(device, kPlainPowerOff), DX_OK);
    }
    line.device.DX_DisConnect();
    ASSERT_TRUE(PacedLine::WithinMs(LineMs(3 * kWakeUp.size(), kind.baud) + 1000,
                                    [&] { return line.sim.Commands().size() == 3; }));
    const auto commands = line.sim.Commands();
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(commands[i][2], i + 1);
        EXPECT_EQ(commands[i][3], kPlainPowerOff);
    }
    EXPECT_EQ(line.sim.Terminal().TransmitFlushes(), 0U);
}

// A power-off is answered like any command, and an answer that has not arrived when its
// exchange ends is still on its way: the next exchange must get its own answer, never that one.

TEST_P(OnAPacedLine, ACommandRightAfterAPowerOffGetsItsOwnAnswer) {
    const Kind kind = GetParam();
    PacedLine line(kind.baud, kind.reportsQueue);
    line.sim.State().SetCommandValue(kPlainPowerOff, kPowerOffValue);
    line.sim.State().SetCommandValue(16, 0x1234);
    ASSERT_EQ(line.Connect(), DX_OK);
    for (int round = 0; round < 2; ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(line.device.DX_PowerOffDevice(1, kPlainPowerOff), DX_OK);
        // Back as soon as the packet has left, not once its answer is in.
        EXPECT_LT(MsSince(start), LineMs(16 + 16, kind.baud) + testsupport::Slack(100));
        uint16_t status = 0;
        uint32_t value = 0;
        EXPECT_EQ(line.device.DX_SendCommandToTM(1, 16, 0, &status, &value, 0), DX_OK);
        EXPECT_EQ(value, 0x1234U) << "round " << round;
        EXPECT_EQ(status, 1);
    }
}

TEST_P(OnAPacedLine, ThreePowerOffsThenAWriteGetTheWritesOwnReply) {
    const Kind kind = GetParam();
    PacedLine line(kind.baud, kind.reportsQueue);
    line.sim.State().SetCommandValue(kPlainPowerOff, kPowerOffValue);
    ASSERT_EQ(line.Connect(), DX_OK);
    const struct {
        uint32_t size;
        bool refused;
    } rows[] = {{1024, false}, {100, true}};
    for (const auto& row : rows) {
        tmsim::Faults faults;
        if (row.refused) {
            faults.refuseChunk = 0;
        }
        line.sim.State().SetFaults(faults);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(line.device.DX_PowerOffDevice(1, kPlainPowerOff), DX_OK);
        }
        Bytes data = serialtest::Pattern(row.size, static_cast<uint8_t>(row.size));
        uint16_t status = 7;
        uint32_t value = 0;
        EXPECT_EQ(line.device.DX_WriteDataToTM(1, kLineWrite, data.data(), row.size, 0, &status,
                                               &value, 0, nullptr),
                  row.refused ? DX_ERR_REFUSED : DX_OK)
            << row.size;
        EXPECT_EQ(status, row.refused ? 0 : 1) << row.size;
        EXPECT_EQ(value, row.refused ? 0xDEAD0000U : row.size) << row.size;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, OnAPacedLine,
                         ::testing::Values(Kind{2400, false}, Kind{2400, true}, Kind{9600, false},
                                           Kind{9600, true}, Kind{115200, false},
                                           Kind{115200, true}),
                         KindName);

// A terminal that answers 300 ms after each command packet, against a limit of 200 ms: the
// first attempt runs out of time and the second takes the late answer, which is the same
// command's; the answer to the second packet is still due when the command is over.
class LateAnswers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LateAnswers, ALateReplyNeverReachesTheNextCommand) {
    const uint32_t baud = GetParam();
    PacedLine line(baud, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    const uint8_t commands[] = {16, 17, 18, 19};
    for (const uint8_t command : commands) {
        line.sim.State().SetCommandValue(command, 0x100U * command);
    }
    tmsim::Faults late;
    late.replyDelayMs = 300;
    line.sim.State().SetFaults(late);
    for (const uint8_t command : commands) {
        uint16_t status = 0;
        uint32_t value = 0;
        const int32_t rc = line.device.DX_SendCommandToTM(1, command, 0, &status, &value, 200);
        EXPECT_EQ(rc, DX_OK) << int(command);
        if (rc == DX_OK) {
            EXPECT_EQ(value, 0x100U * command)
                << "command " << int(command) << " got " << std::hex << value;
        }
    }
}

// One answer so late that all three attempts ran out of time: it and the answers to the other
// two attempts arrive after the command gave up, and the next command still gets its own. The
// late answer is aimed at the middle of the time the next command gives such answers: from when
// the last attempt gave up (its packet's acknowledgement limit after it left) to the
// acknowledgement and reply limits after it left.
TEST_P(LateAnswers, AnAnswerAfterTheCommandGaveUpIsNotTheNextOnes) {
    const uint32_t baud = GetParam();
    PacedLine line(baud, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    line.sim.State().SetCommandValue(16, 0x1616);
    line.sim.State().SetCommandValue(17, 0x1717);
    constexpr int64_t kLimit = 500;
    const int64_t perByte = 19200 / baud;
    // An attempt: the packet's line time, the pauses, the acknowledgement's limit.
    const int64_t attempt = LineMs(16, baud) + 4 + kLimit + 6 * perByte;
    const int64_t replyLimit = kLimit + 10 * perByte;
    tmsim::Faults late;
    late.replyDelayMs = static_cast<uint32_t>(3 * attempt + replyLimit / 2 - LineMs(16 + 6, baud));
    late.exchanges = 1;
    line.sim.State().SetFaults(late);
    uint16_t status = 0;
    uint32_t value = 0;
    EXPECT_EQ(line.device.DX_SendCommandToTM(1, 16, 0, &status, &value, kLimit), DX_ERR_SEND);
    EXPECT_EQ(line.device.DX_SendCommandToTM(1, 17, 0, &status, &value, kLimit), DX_OK);
    EXPECT_EQ(value, 0x1717U) << std::hex << value;
}

INSTANTIATE_TEST_SUITE_P(Rates, LateAnswers, ::testing::Values(2400U, 9600U, 115200U));

// 1029 bytes of data packet take 1.07 s at 9600 baud; the reply is awaited for 300 ms plus its
// bytes' allowance once they have left, not from when they were queued.
TEST(ReportedQueue, TheReplyWaitStartsWhenTheDataHasLeft) {
    PacedLine line(9600, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    const Bytes data = serialtest::Pattern(1024, 3);
    Bytes copy = data;
    uint16_t status = 0;
    uint32_t value = 0;
    const auto start = Clock::now();
    ASSERT_EQ(line.device.DX_WriteDataToTM(1, kLineWrite, copy.data(), 1024, 0, &status, &value,
                                           300, nullptr),
              DX_OK);
    EXPECT_GE(MsSince(start), LineMs(16 + 6 + 1029 + 10, 9600));
    EXPECT_EQ(line.sim.State().Area(serialtest::kLineRead), data);
    // One exchange: no attempt timed out.
    EXPECT_EQ(line.sim.Commands().size(), 1U);
}

// What the port hands the kernel for each settings text: a pseudo-terminal forces 8 data bits
// without parity, so only the request itself shows parity, data and stop bits.
struct Framing {
    const char* text;
    tcflag_t cflag;  // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    bool parityCheck;
    bool modem;
};

TEST(LineSettings, ParityDataAndStopBitsReachTheKernel) {
    constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    const Framing cases[] = {
        {"9600,n,8,1", CS8, false, false},
        {"19200,e,8,2", CS8 | PARENB | CSTOPB, true, false},
        {"4800,o,7,1", CS8 | PARENB | PARODD, true, false},
        {"4800,o,8,2", CS8 | PARENB | PARODD | CSTOPB, true, false},
        {"9600,m,8,1", CS8, false, true},
        {"38400,e,7,2", CS8, false, true},
    };
    for (const Framing& c : cases) {
        serialtest::SerialSim sim(c.text);
        drivershim::ScopedDriver driver(sim.Terminal().SlavePath(), {});
        CSerialLink link;
        if (c.modem) {
            // Opened as a direct line without a text, then set as a modem's.
            serialtest::WritePorts(sim.PortsFile(), sim.Port(), sim.Terminal().SlavePath(),
                                   std::nullopt);
            ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 0), 1);
            serialtest::WritePorts(sim.PortsFile(), sim.Port(), sim.Terminal().SlavePath(),
                                   std::string(c.text));
            ASSERT_EQ(link.ConfigureModemPort(sim.Port()), 1) << c.text;
        } else {
            ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 0), 1) << c.text;
        }
        const auto set = driver.LastSet();
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->cflag & kFraming, c.cflag) << c.text;
        EXPECT_EQ((set->iflag & INPCK) != 0, c.parityCheck) << c.text;
        EXPECT_EQ(set->speed, static_cast<uint32_t>(std::stoul(c.text))) << c.text;
    }
}

// The simulator's line: what the host flushes before it has crossed is lost, as on a UART, and
// the queue it reports shrinks at the line's pace. Without this the tests above prove nothing.
TEST(LineModel, AFlushLosesWhatHasNotCrossedYet) {
    PacedLine line(2400, false);
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(line.sim.Terminal().SlavePath()));
    Bytes burst;
    for (int i = 0; i < 6; ++i) {
        burst.insert(burst.end(), kWakeUp.begin(), kWakeUp.end());
    }
    // 96 bytes: 400 ms at 2400 baud.
    ASSERT_EQ(port.Write(burst.data(), static_cast<uint32_t>(burst.size()), 100), burst.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint32_t backlog = line.sim.Terminal().LineBacklog();
    EXPECT_GT(backlog, 40U);
    EXPECT_LT(backlog, 96U);
    ASSERT_TRUE(port.PurgeTransmit());
    ASSERT_TRUE(
        PacedLine::WithinMs(1000, [&] { return line.sim.Terminal().TransmitFlushes() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(line.sim.Terminal().WakeUps(), 2U);
    EXPECT_EQ(line.sim.Terminal().LineBacklog(), 0U);

    const uint32_t before = line.sim.Terminal().WakeUps();
    ASSERT_EQ(port.Write(burst.data(), static_cast<uint32_t>(burst.size()), 100), burst.size());
    EXPECT_TRUE(
        PacedLine::WithinMs(1000, [&] { return line.sim.Terminal().WakeUps() == before + 6; }));
    EXPECT_EQ(line.sim.Terminal().LineBacklog(), 0U);
}

}  // namespace
