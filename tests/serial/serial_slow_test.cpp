// Serial waits that take seconds by design.
#include <gtest/gtest.h>

#include "PacedLine.h"
#include "SerialSupport.h"
#include "serial/SerialLink.h"

namespace {

using serialtest::MsSince;
using serialtest::SerialSim;

TEST(SerialSlow, ReadBlockWaitsForItsAcknowledgementWhateverTheTimeout) {
    SerialSim sim;
    CSerialLink link;
    ASSERT_EQ(link.Open(sim.Port(), 0, nullptr, 0, 3000), 1);
    sim.State().SetFaults(testsupport::Fault([](auto& f) { f.noReply = true; }));
    uint8_t buffer[16] = {};
    uint16_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    // A caller's time-out of 100 ms; the acknowledgement is given 3000 ms each attempt.
    EXPECT_EQ(link.ReadData(buffer, sizeof buffer, 1, 50, 0, &status, nullptr, 100, 1024, nullptr),
              0);
    EXPECT_GE(MsSince(start), 3 * 3000);
    EXPECT_LT(MsSince(start), 3 * 3000 + testsupport::Slack(300));
    EXPECT_EQ(sim.Commands().size(), 3U);
}

// A data packet of 1029 bytes needs 4.3 s at 2400 baud, more than the 3000 ms the caller gives
// the reply: the wait may only start once the packet has left.
TEST(SerialSlow, AKilobyteWriteAt2400BaudWithinThreeSeconds) {
    serialtest::PacedLine line(2400, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    const serialtest::Bytes data = serialtest::Pattern(1024, 9);
    serialtest::Bytes copy = data;
    uint16_t status = 0;
    uint32_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(line.device.DX_WriteDataToTM(1, serialtest::kLineWrite, copy.data(), 1024, 0, &status,
                                           &value, 3000, nullptr),
              DX_OK);
    EXPECT_GE(MsSince(start), serialtest::LineMs(16 + 6 + 1029 + 10, 2400));
    EXPECT_EQ(line.sim.State().Area(serialtest::kLineRead), data);
    EXPECT_EQ(line.sim.Commands().size(), 1U);
}

// A port whose device stopped taking bytes: the power-off has not left within its write limit
// (1000 ms at factor 1, plus 2 ms a byte), so it failed, and it is flushed at once: nothing the
// caller was told failed reaches the terminal later. The disconnect has nothing left to wait for.
TEST(SerialSlow, APowerOffThatCannotLeaveFails) {
    serialtest::PacedLine line(9600, true, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.device.DX_PowerOffDevice(1, serialtest::kLinePowerOff), DX_ERR_SEND);
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_LT(MsSince(start), 1000 + 32 + testsupport::Slack(400));
    EXPECT_TRUE(serialtest::PacedLine::WithinMs(
        200, [&] { return line.sim.Terminal().TransmitFlushes() == 1; }));
    EXPECT_EQ(line.sim.Terminal().LineBacklog(), 0U);
    start = std::chrono::steady_clock::now();
    line.device.DX_DisConnect();
    EXPECT_LT(MsSince(start), testsupport::Slack(400));
}

// Lines that stop taking bytes (flow control held, an adapter whose far side is gone), as a
// driver that reports its queue shows them.
class StalledLine : public ::testing::TestWithParam<uint32_t> {};

// The line stops in the middle of the data packet: the packet has not left within its write
// limit (3000 ms plus 2 ms a byte), the write fails, and none of it stays queued to reach the
// terminal after the failure was reported.
TEST_P(StalledLine, AWriteThatRanOutOfTimeLeavesNothingQueued) {
    const uint32_t baud = GetParam();
    serialtest::PacedLine line(baud, true, false, 16 + 300);
    ASSERT_EQ(line.Connect(), DX_OK);
    const serialtest::Bytes before = line.sim.State().Area(serialtest::kLineRead);
    serialtest::Bytes data = serialtest::Pattern(1024, 4);
    uint16_t status = 0;
    uint32_t value = 0;
    EXPECT_EQ(line.device.DX_WriteDataToTM(1, serialtest::kLineWrite, data.data(), 1024, 0, &status,
                                           &value, 200, nullptr),
              DX_ERR_SEND);
    // The terminal learns of the flush a moment later (packet mode).
    EXPECT_TRUE(serialtest::PacedLine::WithinMs(
        200, [&] { return line.sim.Terminal().LineBacklog() == 0; }));
    EXPECT_GE(line.sim.Terminal().TransmitFlushes(), 1U);
    EXPECT_EQ(line.sim.State().Area(serialtest::kLineRead), before);
}

// The wake-up burst ends once one packet has not left within its write limit (1032 ms), and the
// command after it fails within its own.
TEST_P(StalledLine, TheWakeUpBurstEndsWithinOnePacketsLimit) {
    const uint32_t baud = GetParam();
    serialtest::PacedLine line(baud, true, true);
    ASSERT_EQ(line.Connect(), DX_OK);
    auto start = std::chrono::steady_clock::now();
    line.device.DX_PowerOnAllDevice();
    EXPECT_LT(MsSince(start), 1032 + testsupport::Slack(400));
    EXPECT_TRUE(serialtest::PacedLine::WithinMs(
        200, [&] { return line.sim.Terminal().LineBacklog() == 0; }));
    start = std::chrono::steady_clock::now();
    uint16_t status = 0;
    EXPECT_EQ(line.device.DX_SendCommandToTM(1, 16, 0, &status, nullptr, 200), DX_ERR_SEND);
    EXPECT_LT(MsSince(start), 1032 + testsupport::Slack(400));
}

INSTANTIATE_TEST_SUITE_P(Rates, StalledLine, ::testing::Values(2400U, 9600U, 115200U));

}  // namespace
