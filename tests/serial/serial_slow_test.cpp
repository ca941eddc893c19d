// Serial waits that take seconds by design.
#include <gtest/gtest.h>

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
    EXPECT_LT(MsSince(start), 3 * 3000 + 300);
    EXPECT_EQ(sim.Commands().size(), 3U);
}

}  // namespace
