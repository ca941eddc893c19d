// The simulator as a program: readiness line, answering the library, keeping its state in a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// tmsim in a process of its own, with its "ready" line read.
class Simulator : public testsupport::SimProcess {
public:
    explicit Simulator(const std::vector<std::string>& args) : SimProcess(TMSIM_PROGRAM, args) {}
};

}  // namespace

TEST(TmsimProgram, KeepsTheTerminalStateAcrossRuns) {
    TempDir dir;
    const std::string image = dir.File("t.img");
    const std::string state = dir.File("state.json");
    ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
    std::vector<uint8_t> name(252);
    {
        Simulator sim({"--state", state, "ums", "--image", image, "--create"});
        ASSERT_EQ(sim.ReadyLine(), "ready ums " + image);
        CTR750ViaDev dev;
        ASSERT_EQ(dev.DX_ConnectUMS(1), DX_OK);
        ASSERT_EQ(
            dev.DX_ReadDataFromTM(1, 133, name.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        std::memcpy(name.data() + 188, "Back door", 10);
        ASSERT_EQ(
            dev.DX_WriteDataToTM(1, 134, name.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        dev.DX_DisConnect();
        EXPECT_EQ(sim.Stop(), 0);
    }
    {
        Simulator sim({"--state", state, "ums", "--image", image});
        ASSERT_EQ(sim.ReadyLine(), "ready ums " + image);
        CTR750ViaDev dev;
        ASSERT_EQ(dev.DX_ConnectUMS(1), DX_OK);
        std::vector<uint8_t> back(252);
        ASSERT_EQ(
            dev.DX_ReadDataFromTM(1, 133, back.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        EXPECT_EQ(back, name);
        dev.DX_DisConnect();
    }
}

TEST(TmsimProgram, RefusesABrokenStateFile) {
    TempDir dir;
    const std::string state = dir.File("state.json");
    // Hex digits come in pairs, without blanks or signs.
    for (const char* text :
         {"{", "[1,2]", "{\"areas\":{\"133\":\"abc\"}}", "{\"areas\":{\"133\":\" 1\"}}",
          "{\"areas\":{\"133\":\"-1\"}}", "{\"areas\":{\"133\":\"+f\"}}",
          "{\"areas\":{\"999\":\"00\"}}", "{\"values\":{\"1\":-5}}"}) {
        WriteFile(state, text);
        tmsim::TerminalState terminal;
        EXPECT_FALSE(terminal.Load(state)) << text;
        EXPECT_EQ(terminal.Area(133), tmsim::DefaultDeviceInfo()) << text;
    }
    Simulator sim({"--state", state, "ums", "--image", dir.File("t.img"), "--create"});
    EXPECT_EQ(sim.ReadyLine(), "");
    EXPECT_EQ(sim.Stop(), 2);
}

// Each pair of digits is read on its own: a scan that looked at the rest of the text took minutes
// over a file with an area of a few megabytes.
TEST(TmsimProgram, LoadsALargeAreaQuickly) {
    TempDir dir;
    const std::string state = dir.File("state.json");
    const std::vector<uint8_t> area(size_t{2} << 20, 0xA5);
    tmsim::TerminalState saved;
    saved.SetArea(50, area);
    ASSERT_TRUE(saved.Save(state));
    tmsim::TerminalState loaded;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loaded.Load(state));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(loaded.Area(50), area);
}
