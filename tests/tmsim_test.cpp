// The simulator as a program: readiness line, answering the library, keeping its state in a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BuiltFile.h"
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
    explicit Simulator(const std::vector<std::string>& args)
        : SimProcess(testsupport::BuiltFile(TMSIM_PROGRAM), args) {}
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
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(testsupport::Slack(10000)));
    EXPECT_EQ(loaded.Area(50), area);
}

// A write block's data is data, whatever its bytes, also for a command the terminal does not
// know as a write and when it answers slowly: data that starts like a request (0x55 0xAA and a
// header) is written, and zero data, whose block would read as a request with sequence number 0
// (which matches any request), draws no answer of its own that the next command could take.
TEST(TmsimProgram, ReadsAWriteBlocksDataAsData) {
    Simulator sim({"--delay", "300", "net", "--tcp", "--port", "0"});
    const std::string ready = sim.ReadyLine();
    ASSERT_EQ(ready.rfind("ready net ", 0), 0U) << ready;
    const int port = std::stoi(ready.substr(std::strlen("ready net ")));
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", port, 0, 5000), DX_OK);

    std::vector<uint8_t> requestLike(1024);
    for (size_t i = 0; i < requestLike.size(); ++i) {
        requestLike[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const uint8_t header[16] = {0x55, 0xAA, 1, 134, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 2, 0};
    std::memcpy(requestLike.data(), header, sizeof header);
    std::vector<uint8_t> zeros(1024, 0);
    uint16_t status = 0;
    ASSERT_EQ(
        dev.DX_WriteDataToTM(1, 200, requestLike.data(), 1024, 0, &status, nullptr, 2000, nullptr),
        DX_OK);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(dev.DX_WriteDataToTM(1, 202, zeros.data(), 1024, 0, &status, nullptr, 2000, nullptr),
              DX_OK);
    EXPECT_EQ(status, 1);
    uint32_t value = 0x1234;  // the terminal answers a command with the value it was sent
    ASSERT_EQ(dev.DX_SendCommandToTM(1, 7, 0, &status, &value, 2000), DX_OK);
    EXPECT_EQ(value, 0x1234U);

    std::vector<uint8_t> back(1024);
    ASSERT_EQ(dev.DX_ReadDataFromTM(1, 200, back.data(), 1024, 0, &status, nullptr, 2000, nullptr),
              DX_OK);
    EXPECT_EQ(back, requestLike);
    ASSERT_EQ(dev.DX_ReadDataFromTM(1, 202, back.data(), 1024, 0, &status, nullptr, 2000, nullptr),
              DX_OK);
    EXPECT_EQ(back, zeros);
    dev.DX_DisConnect();
}
