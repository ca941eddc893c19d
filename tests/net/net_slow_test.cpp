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
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    EXPECT_GE(pumps, static_cast<size_t>(elapsed / 20));
}

TEST(NetSlowTest, ConnectToASilentTerminalEndsWithTheOpenTimeOut) {
    const nettest::SilentListener silent;
    CTR750ViaDev dev;
    const auto start = Clock::now();
    EXPECT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", silent.Port(), 0, 1000), DX_ERR_CONNECT);
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 5000);  // a time-out below 5000 counts as 5000
    EXPECT_LT(elapsed, 6500);
}

}  // namespace
