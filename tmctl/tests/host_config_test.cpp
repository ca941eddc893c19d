// tmctl --config and the library read a host configuration file alike: the same settings, also
// from values outside their limits, and tmctl acts on the link the library really opened.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <tuple>

#include "BuiltFile.h"
#include "Places.h"
#include "SimProcess.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "TmctlRun.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::SimProcess;
using testsupport::TempDir;
using testsupport::WriteFile;
using tmctltest::ParseJson;
using tmctltest::SharedDir;
using tmctltest::Tmctl;
using tmctltest::ToolRun;

// The connection type has no output of the dialog export; a derived class reads it.
class Device : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::m_nCallType;
};

struct Settings {
    int32_t deviceId = 0;
    int32_t commPort = 0;
    int32_t baudRate = 0;
    std::string address;
    int32_t netPort = 0;
    int32_t netPassword = 0;
    int32_t timeout = 0;
    int32_t callType = 0;

    auto Tied() const {
        return std::tie(deviceId, commPort, baudRate, address, netPort, netPassword, timeout,
                        callType);
    }
    bool operator==(const Settings& other) const { return Tied() == other.Tied(); }
};

std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << "DEVICEID=" << s.deviceId << " COMMPORT=" << s.commPort
               << " BAUDRATE=" << s.baudRate << " IPADDRESS=" << s.address
               << " NETPORTNUM=" << s.netPort << " NETPASSWORD=" << s.netPassword
               << " TIMEOUT=" << s.timeout << " CALLTYPE=" << s.callType;
}

// What the device object built on `file` holds. It writes the file back when it goes.
Settings ByLibrary(const std::string& file) {
    Device dev(file.c_str());
    Settings s;
    char address[256] = {};
    int32_t reserved = 0;
    s.deviceId = dev.TM_ShowComPropertyDlgWindow(0, nullptr, &s.commPort, &s.baudRate, address,
                                                 &s.netPort, &s.netPassword, &s.timeout, &reserved);
    s.address = address;
    s.callType = dev.m_nCallType;
    return s;
}

// What tmctl's configuration reader takes from `file`.
Settings ByTool(const std::string& file) {
    const auto config = cli::ReadHostConfig(file);
    EXPECT_TRUE(config.has_value()) << file;
    if (!config) {
        return {};
    }
    return {config->m_nDeviceId, config->m_nCommPort,    config->m_nBaudRate, config->m_szIpAddress,
            config->m_nNetPort,  config->m_nNetPassword, config->m_nTimeout,  config->m_nCallType};
}

TEST(HostConfig, TheToolReadsAFileAsTheLibraryDoes) {
    const std::string longAddress(300, 'a');
    const char* const files[] = {
        // Every limited key out of range.
        "[TYPE]\nCOMMPORT=42\nBAUDRATE=1\nTIMEOUT=100\nCALLTYPE=101\n",
        "[TYPE]\nDEVICEID=-3\nCOMMPORT=0\nBAUDRATE=115201\nTIMEOUT=-1\nCALLTYPE=0\n",
        "[TYPE]\nCOMMPORT=11\nBAUDRATE=9599\nCALLTYPE=-7\nNETPORTNUM=70000\nNETPASSWORD=-9\n",
        // The edges stay.
        "[TYPE]\nCOMMPORT=10\nBAUDRATE=9600\nTIMEOUT=5000\nCALLTYPE=100\n",
        "[TYPE]\nCOMMPORT=1\nBAUDRATE=115200\nIPADDRESS=terminal.example\n",
        // Values that are not numbers, and no keys at all.
        "[TYPE]\nCOMMPORT=x\nBAUDRATE=57600 baud\nTIMEOUT=\n",
        "[TYPE]\n",
    };
    TempDir dir;
    const std::string file = dir.File("host.ini");
    for (const char* text : files) {
        SCOPED_TRACE(text);
        WriteFile(file, text);
        const Settings tool = ByTool(file);
        EXPECT_EQ(tool, ByLibrary(file));
    }
    // An address longer than the object holds is cut alike.
    WriteFile(file, "[TYPE]\nIPADDRESS=" + longAddress + "\n");
    const Settings tool = ByTool(file);
    EXPECT_EQ(tool.address.size(), 255U);
    EXPECT_EQ(tool, ByLibrary(file));
}

// The limits did apply: COM42 is COM1 to both, and type 101 a serial line.
TEST(HostConfig, OutOfRangeValuesAreReplacedForTheTool) {
    TempDir dir;
    const std::string file = dir.File("host.ini");
    WriteFile(file, "[TYPE]\nCOMMPORT=42\nBAUDRATE=1\nTIMEOUT=100\nCALLTYPE=101\n");
    const Settings tool = ByTool(file);
    EXPECT_EQ(tool.commPort, 1);
    EXPECT_EQ(tool.baudRate, 38400);
    EXPECT_EQ(tool.timeout, 5000);
    EXPECT_EQ(tool.callType, CALL_SERIAL);
}

// tmctl itself, on a terminal at COM1 and a file that names COM42 and type 101: the library
// connects to COM1 over the serial line, and tmctl reports the wake-up that line got.
TEST(HostConfig, TmctlActsOnTheLinkTheLibraryOpened) {
    SharedDir dir;
    const ScopedEnv ports{"DEVLINK_PORTS_FILE", dir.File("ports.ini")};
    SimProcess sim{testsupport::BuiltFile(TMSIM_PROGRAM), {"serial", "--port", "1"}};
    ASSERT_EQ(sim.ReadyLine().rfind("ready serial COM1 ", 0), 0U) << sim.ReadyLine();
    const std::string file = dir.File("host.ini");
    const std::string outOfRange = "[TYPE]\nCOMMPORT=42\nBAUDRATE=1\nTIMEOUT=100\nCALLTYPE=101\n";

    // The library writes the settings back on exit: each run starts from the same file.
    WriteFile(file, outOfRange);
    ToolRun run = Tmctl({"--config", file, "--json", "command", "129"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ParseJson(run)["status"], 1);

    WriteFile(file, outOfRange);
    run = Tmctl({"--config", file, "--json", "wake"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ParseJson(run)["wake_up_sent"], true);
}

}  // namespace
