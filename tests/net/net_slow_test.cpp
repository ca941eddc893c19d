// Network waits that take seconds by design: the cost of a long reply wait and a connect to a
// terminal that never answers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "NetSim.h"
#include "TR750ViaDev.h"

namespace {

using nettest::Clock;
using nettest::MsSince;

double ThreadCpuSeconds() {
    return testsupport::CpuSeconds(RUSAGE_THREAD);
}

TEST(NetSlowTest, ThreeSecondReplyWaitCostsLittleAndKeepsPumping) {
    nettest::NetSim sim;
    sim.Script([](tmsim::Faults& f) { f.noReply = true; });
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", sim.Port(), 0, 5000), DX_OK);
    size_t pumps = 0;
    const nettest::ScopedPump pump([&] { ++pumps; });
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    // Two attempts of 1.5 s each.
    EXPECT_EQ(dev.DX_SendCommandToTM(1, 7, 0, nullptr, nullptr, 1500), DX_ERR_SEND);
    const int64_t elapsed = MsSince(start);
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    dev.DX_DisConnect();
    EXPECT_GE(elapsed, 3000);
    EXPECT_LT(cpu, 0.1 * static_cast<double>(elapsed) / 1000.0);
    EXPECT_GE(pumps, static_cast<size_t>(elapsed / testsupport::Slack(20)));
}

// The default reply waits of a host without a message pump end on their limits: 6000 ms for a
// command, where a reply a second after the limit is refused (a second, not less: a thread that
// wakes late on a loaded machine finds a reply that came meanwhile, and rightly takes it)...
TEST(NetSlowTest, DefaultCommandWaitRefusesALateReply) {
    nettest::NetSim sim;
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", sim.Port(), 0, 5000), DX_OK);

    // The first attempt's wait runs out; its late reply, which carries the older sequence
    // number, arrives during the second attempt and starts that attempt's second receive.
    constexpr int64_t kCommandWait = 6000;
    constexpr int64_t kLate = 1000;
    sim.Script(
        [](tmsim::Faults& f) { f.replyDelayMs = static_cast<uint32_t>(kCommandWait + kLate); });
    uint16_t status = 99;
    const testsupport::Stopwatch watch;
    EXPECT_EQ(dev.DX_SendCommandToTM(1, 7, 0, &status, nullptr, 0), DX_ERR_SEND);
    EXPECT_EQ(status, 99);
    EXPECT_GE(watch.Ms(), 2 * kCommandWait + kLate);
    EXPECT_LE(watch.UnqueuedMs(), 2 * kCommandWait + kLate + 2 * nettest::WaitSlackMs());
    EXPECT_EQ(sim.State().Log().size(), 2u);
    dev.DX_DisConnect();
}

// ...and 9000 ms for a block of a read.
TEST(NetSlowTest, DefaultBlockWaitEndsOnItsLimit) {
    nettest::NetSim sim;
    sim.Script([](tmsim::Faults& f) { f.noReply = true; });
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", sim.Port(), 0, 5000), DX_OK);
    uint8_t block[1024];
    const testsupport::Stopwatch watch;
    EXPECT_EQ(dev.DX_ReadDataFromTM(1, 200, block, sizeof block, 0, nullptr, nullptr, 0, nullptr),
              DX_ERR_READ);
    constexpr int64_t kBlockWait = 9000;
    EXPECT_GE(watch.Ms(), 2 * kBlockWait);
    EXPECT_LE(watch.UnqueuedMs(), 2 * (kBlockWait + nettest::WaitSlackMs()));
    dev.DX_DisConnect();
}

TEST(NetSlowTest, ConnectToASilentTerminalEndsWithTheOpenTimeOut) {
    const nettest::SilentListener silent;
    CTR750ViaDev dev;
    const auto start = Clock::now();
    EXPECT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", silent.Port(), 0, 1000), DX_ERR_CONNECT);
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 5000);  // a time-out below 5000 counts as 5000
    EXPECT_LT(elapsed, 5000 + testsupport::Slack(1500));
}

}  // namespace
