// Waits of several seconds that cannot be shortened: the default time-outs, and the cost of a
// long wait for a reply that never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "HeldFile.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "ums/UmsLink.h"

using testsupport::CpuSeconds;
using testsupport::Fault;
using testsupport::HeldFile;
using testsupport::TempDir;
using testsupport::UmsSim;

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs `call` and returns its result with the seconds it took.
template <typename Call>
std::pair<int32_t, double> Timed(Call call) {
    const auto begin = std::chrono::steady_clock::now();
    const int32_t result = call();
    return {result, Seconds(std::chrono::steady_clock::now() - begin)};
}

}  // namespace

// Waiting sleeps between polls instead of spinning. The image lies in memory (tmpfs, which takes
// uncached I/O too) so that the figure is the wait's own cost, not the virtual disk's.
TEST(SlowWait, ThreeSecondsWithoutReplyCostLittleCpu) {
    UmsSim sim("/dev/shm");
    CUmsLink link;
    ASSERT_EQ(link.Open(), 1);
    sim.State().SetFaults(Fault([](auto& f) { f.noReply = true; }));
    const double cpuBefore = CpuSeconds();
    const auto [ok, wall] =
        Timed([&] { return link.SendCommand(1, 129, 0, nullptr, nullptr, 3000); });
    const double used = CpuSeconds() - cpuBefore;
    EXPECT_EQ(ok, 0);
    EXPECT_GE(wall, 3.0);
    EXPECT_LT(wall, (3000 + testsupport::Slack(1500)) / 1000.0);
    EXPECT_LT(used / wall, 0.10) << "cpu " << used << " s over " << wall << " s";
}

// Time-out 0 selects 6000 polls for a command, 9000 for a transfer's chunk and 3000 for
// power-off: run side by side on three objects against three silent terminals.
TEST(SlowWait, DefaultTimeoutsOfTheExchanges) {
    UmsSim a("/dev/shm");
    UmsSim b("/dev/shm");
    UmsSim c("/dev/shm");
    a.SetDrives(a.Image() + ":" + b.Image() + ":" + c.Image());
    for (UmsSim* sim : {&a, &b, &c}) {
        sim->State().SetFaults(Fault([](auto& f) { f.noReply = true; }));
    }
    CTR750ViaDev command;
    CTR750ViaDev read;
    CTR750ViaDev powerOff;
    ASSERT_EQ(command.DX_ConnectUMS(1), DX_OK);
    ASSERT_EQ(read.DX_ConnectUMS(1), DX_OK);
    ASSERT_EQ(powerOff.DX_ConnectUMS(1), DX_OK);

    auto commandRun = std::async(std::launch::async, [&] {
        return Timed([&] { return command.DX_SendCommandToTM(1, 129, 0, nullptr, nullptr, 0); });
    });
    auto readRun = std::async(std::launch::async, [&] {
        uint8_t data[16];
        return Timed([&] {
            return read.DX_ReadDataFromTM(1, 133, data, sizeof data, 0, nullptr, nullptr, 0,
                                          nullptr);
        });
    });
    auto powerOffRun = std::async(std::launch::async, [&] {
        return Timed([&] { return powerOff.DX_PowerOffDevice(1, 5); });
    });
    const auto [commandResult, commandSeconds] = commandRun.get();
    const auto [readResult, readSeconds] = readRun.get();
    const auto [powerOffResult, powerOffSeconds] = powerOffRun.get();
    EXPECT_EQ(commandResult, DX_ERR_SEND);
    EXPECT_EQ(readResult, DX_ERR_READ);
    EXPECT_EQ(powerOffResult, DX_ERR_SEND);
    // One poll a millisecond tick: the count, plus a little for the reads themselves.
    EXPECT_GE(commandSeconds, 6.0);
    EXPECT_LT(commandSeconds, (6000 + testsupport::Slack(1500)) / 1000.0);
    EXPECT_GE(readSeconds, 9.0);
    EXPECT_LT(readSeconds, (9000 + testsupport::Slack(2000)) / 1000.0);
    EXPECT_GE(powerOffSeconds, 3.0);
    EXPECT_LT(powerOffSeconds, (3000 + testsupport::Slack(1000)) / 1000.0);
    for (CTR750ViaDev* dev : {&command, &read, &powerOff}) {
        dev->DX_DisConnect();
    }
}

// A terminal's drive that has stopped answering: its signature read fails after 3000 ms, the
// drive is skipped, and the next one is found.
TEST(SlowWait, OpenSkipsADriveThatCannotBeReadWithinThreeSeconds) {
    UmsSim sim;
    TempDir disk("/var/tmp");  // not tmpfs, where a file cannot be held
    const std::string hung = disk.File("hung.img");
    ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(hung));
    std::string why;
    auto held = HeldFile::Hold(hung, 0, &why);
    if (!held) {
        GTEST_SKIP() << why;
    }
    sim.SetDrives(hung + ":" + sim.Image());
    CUmsLink link;
    const auto [ok, wall] = Timed([&] { return link.Open(); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(link.DriveNumber(), 2);
    EXPECT_GE(wall, 3.0);
    EXPECT_LT(wall, (3000 + testsupport::Slack(1000)) / 1000.0);
    EXPECT_EQ(link.SendCommand(1, 129, 0, nullptr, nullptr, 2000), 1);
    held->Release();
}
