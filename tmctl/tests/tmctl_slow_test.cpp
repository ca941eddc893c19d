// tmctl over a dialled call: tmsim behind a Hayes modem on a pseudo-terminal. Every call is held
// at least three seconds and a failed dial waits out its dial time, hence a test of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "BuiltFile.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "TmctlRun.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::SimProcess;
using tmctltest::ParseJson;
using tmctltest::RunTable;
using tmctltest::SharedDir;
using tmctltest::Tmctl;
using tmctltest::ToolRun;

// tmsim behind a modem, registered in a port database of its own; `com` is its COM number.
struct ModemTerminal {
    explicit ModemTerminal(std::vector<std::string> options)
        : sim(testsupport::BuiltFile(TMSIM_PROGRAM), Args(std::move(options))) {
        const std::string& ready = sim.ReadyLine();
        if (ready.rfind("ready serial COM", 0) == 0) {
            com = ready.substr(16, ready.find(' ', 16) - 16);
        }
    }
    static std::vector<std::string> Args(std::vector<std::string> options) {
        options.insert(options.begin(), "serial");
        options.emplace_back("--modem");
        return options;
    }

    SharedDir dir;
    ScopedEnv ports{"DEVLINK_PORTS_FILE", dir.File("ports.ini")};
    SimProcess sim;
    std::string com;
};

TEST(TmctlDial, InvocationsOverADialledCall) {
    ModemTerminal modem({"--baud", "115200"});
    ASSERT_FALSE(modem.com.empty()) << modem.sim.ReadyLine();
    const std::string dial = "dial:COM" + modem.com + ",115200,5551234";
    const std::string info = modem.dir.File("info.bin");
    RunTable({
        {{"--link", dial, "command", "129"}, 0, "result: DX_OK (1)\nstatus: 1\n", ""},
        {{"--link", dial, "read", "133", "252", "-o", info}, 0, "wrote 252 bytes", ""},
        {{"--link", "dial:COM99,115200,5551234", "command", "129"}, 3, "", "absent: /dev/ttyS98"},
    });
    EXPECT_EQ(ReadFile(info).size(), 252U);

    const ToolRun run = Tmctl({"--json", "--link", dial, "command", "129"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const auto j = ParseJson(run);
    EXPECT_EQ(j["link"], dial);
    EXPECT_EQ(j["result_name"], "DX_OK");
    EXPECT_EQ(j["status"], 1);
}

// The line is busy: the modem's BUSY ends the call's wait only when the dial wait (shortened by
// --timeout to ten seconds) runs out; the cause is busy, with the port and the modem's word.
TEST(TmctlDial, ABusyLineIsBusyWithTheModemsWord) {
    ModemTerminal modem({"--modem-reply", "ATD=BUSY"});
    ASSERT_FALSE(modem.com.empty()) << modem.sim.ReadyLine();
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = Tmctl({"--json", "--timeout", "10000", "--link",
                               "dial:COM" + modem.com + ",9600,5551234", "command", "129"});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_LT(seconds, 20);
    const auto j = ParseJson(run);
    EXPECT_EQ(j["cause"], "busy");
    EXPECT_NE(j["detail"].get<std::string>().find("the modem said BUSY"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("not reachable: busy: "), std::string::npos) << run.err;
}

}  // namespace
