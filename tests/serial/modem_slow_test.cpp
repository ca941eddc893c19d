// Modem connections that must wait out their fixed seconds: 1 s per set-up line, the dial wait,
// the pause after the dial and the 3 seconds a call lasts at least.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "BuiltFile.h"
#include "DriverShim.h"
#include "ModemSupport.h"
#include "SimProcess.h"
#include "serial/SerialLink.h"

namespace {

using modemtest::DialSequence;
using modemtest::ModemBank;
using modemtest::ModemOptions;
using modemtest::Replying;
using modemtest::ThreadCount;
using modemtest::ThreadCountSettledAt;
using serialtest::Eventually;
using serialtest::kReadCommand;
using serialtest::kWriteCommand;
using serialtest::MsSince;
using serialtest::Pattern;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(ModemCall, DialsCarriesPacketsAndHoldsTheCallThreeSeconds) {
    ModemBank bank({ModemOptions()});
    // When DTR went up and down, as the port asked the kernel.
    std::vector<std::pair<bool, int64_t>> dtr;
    drivershim::ScopedDriver shim(bank.Terminal(0).SlavePath(), {});
    shim.OnDtr([&](bool on) { dtr.emplace_back(on, NowNs()); });
    CSerialLink link;
    const auto start = Clock::now();
    ASSERT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 60, 3000), 1);
    const int64_t connectedNs = NowNs();
    // The pause after the dial.
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_LT(MsSince(start), 1000 + testsupport::Slack(800));
    EXPECT_EQ(bank.Lines(0), DialSequence("5551234"));
    EXPECT_EQ(link.DialWait(), 60);
    EXPECT_TRUE(link.Port().DtrOn());
    EXPECT_TRUE(link.Port().RtsOn());

    // The packet protocol runs unchanged over the call.
    bank.State(0).SetWriteCommand(kWriteCommand, kReadCommand);
    const auto data = Pattern(3000, 5);
    uint16_t status = 0;
    uint32_t value = 0;
    ASSERT_EQ(link.WriteData(data.data(), 3000, 1, kWriteCommand, 0, &status, &value, 3000, 1024,
                             nullptr),
              1);
    serialtest::Bytes back(3000);
    ASSERT_EQ(
        link.ReadData(back.data(), 3000, 1, kReadCommand, 0, &status, &value, 3000, 1024, nullptr),
        1);
    EXPECT_EQ(back, data);

    ASSERT_FALSE(dtr.empty());
    EXPECT_TRUE(dtr.back().first);  // up since the line was set for the modem
    const int64_t closingNs = NowNs();
    EXPECT_EQ(link.Close(), 1);
    const int64_t callMs = (NowNs() - connectedNs) / 1'000'000;
    EXPECT_GE(callMs, 3000);
    EXPECT_LT(callMs, 3000 + testsupport::Slack(1200));
    EXPECT_FALSE(link.Port().DtrOn());
    // DTR went down as the close began, before the wait.
    ASSERT_FALSE(dtr.empty());
    EXPECT_FALSE(dtr.back().first);
    EXPECT_LT(dtr.back().second - closingNs, testsupport::Slack(100) * 1'000'000);
    // The modem lost the line when the port was let go, 3 s after the call was made and well
    // after DTR was down.
    ASSERT_TRUE(Eventually([&] { return bank.Terminal(0).HangUps() == 1; }));
    EXPECT_GE(bank.Terminal(0).LastHangUpNs() - connectedNs, 3'000'000'000);
    EXPECT_GE(bank.Terminal(0).LastHangUpNs() - dtr.back().second,
              3'000'000'000 - (closingNs - connectedNs) - 100'000'000);

    // A call right away works: the modem is back in command mode. Closed 1.2 s after the dial:
    // one whole second has passed, two more are waited.
    ASSERT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 10, 3000), 1);
    EXPECT_EQ(link.DialWait(), 10);
    EXPECT_EQ(link.SendCommand(1, 9, 0, &status, &value, 3000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto closing = Clock::now();
    EXPECT_EQ(link.Close(), 1);
    EXPECT_GE(MsSince(closing), 1950);
    EXPECT_LT(MsSince(closing), 1950 + testsupport::Slack(450));
}

TEST(ModemCall, WaitsForTheCarriageReturnAndForASlowConnect) {
    tmsim::HayesModem::Options modem;
    modem.okBeforeCrMs = 300;
    modem.connectDelayMs = 2500;
    ModemBank bank({ModemOptions(modem)});
    CSerialLink link;
    const auto start = Clock::now();
    ASSERT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 0, 3000), 1);
    // Five OKs that waited for their carriage return, a dial past 1 s, the pause.
    EXPECT_GE(MsSince(start), 5 * 300 + 2500 + 1000);
    EXPECT_LT(MsSince(start), 5 * 300 + 2500 + 1000 + testsupport::Slack(1000));
    EXPECT_EQ(link.DialWait(), 10);
}

struct FailureCase {
    const char* name;
    tmsim::HayesModem::Options modem;
    int32_t dialWait;
    int64_t failsAfterMs;           // at least
    std::string lastLine;           // the last line the modem got
    bool viaLibrary = false;        // DX_ConnectComm rather than the link itself
    int32_t cause = DX_CAUSE_NONE;  // through the library: the cause its failure record names
};

// Who dials: a link, or the library's device object (then a failure must be -2).
class Caller {
public:
    explicit Caller(bool viaLibrary) {
        if (viaLibrary) {
            m_device = std::make_unique<CTR750ViaDev>();
        } else {
            m_link = std::make_unique<CSerialLink>();
        }
    }
    // 1 connected, 0 failed as it should, -1 anything else.
    int Dial(int port, int32_t dialWait) {
        if (m_link) {
            return m_link->Open(port, 1, "5551234", dialWait, 3000) == 1 ? 1 : 0;
        }
        const int32_t rc = m_device->DX_ConnectComm(1, port, 115200, "5551234", dialWait, 3000);
        return rc == DX_OK ? 1 : (rc == DX_ERR_CONNECT ? 0 : -1);
    }
    bool LinkOpen() const { return m_link && m_link->IsOpen(); }
    // The cause of the device object's failure record; DX_CAUSE_NONE for a link.
    int32_t Cause() const {
        return m_device ? m_device->DX_GetLastFailure(nullptr) : DX_CAUSE_NONE;
    }
    // Let go without the 3-second hold: the next caller takes the same modem.
    void LetGo() {
        m_link.reset();
        m_device.reset();
    }

private:
    std::unique_ptr<CSerialLink> m_link;
    std::unique_ptr<CTR750ViaDev> m_device;
};

// Failures run side by side, one modem each; every one ends in its time, closed, and leaves no
// thread behind, and the same link or device object then makes a call.
void ExpectFailures(const std::vector<FailureCase>& cases) {
    std::vector<tmsim::SerialTerminal::Options> options;
    options.reserve(cases.size() + 1);
    for (const auto& c : cases) {
        options.push_back(ModemOptions(c.modem));
    }
    options.push_back(ModemOptions());  // the good line
    ModemBank bank(options);
    const size_t good = cases.size();
    std::vector<Caller> callers;
    callers.reserve(cases.size());
    for (const auto& c : cases) {
        callers.emplace_back(c.viaLibrary);
    }
    std::vector<int> results(cases.size(), -1);
    std::vector<int64_t> elapsed(cases.size(), 0);
    const size_t threadsBefore = ThreadCount();
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < cases.size(); ++i) {
            threads.emplace_back([&, i] {
                const auto start = Clock::now();
                results[i] = callers[i].Dial(ModemBank::Port(i), cases[i].dialWait);
                elapsed[i] = MsSince(start);
                EXPECT_FALSE(callers[i].LinkOpen()) << cases[i].name;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(ThreadCountSettledAt(threadsBefore), threadsBefore);
    for (size_t i = 0; i < cases.size(); ++i) {
        const FailureCase& c = cases[i];
        EXPECT_EQ(results[i], 0) << c.name;
        EXPECT_GE(elapsed[i], c.failsAfterMs) << c.name;
        EXPECT_LT(elapsed[i], c.failsAfterMs + testsupport::Slack(700)) << c.name;
        const auto lines = bank.Lines(i);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back(), c.lastLine) << c.name;
        EXPECT_EQ(callers[i].Cause(), c.cause) << c.name;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(callers[i].Dial(ModemBank::Port(good), 10), 1) << cases[i].name;
        EXPECT_LT(MsSince(start), 1000 + testsupport::Slack(800)) << cases[i].name;
        callers[i].LetGo();
        ASSERT_TRUE(Eventually([&] { return bank.Terminal(good).HangUps() == i + 1; }));
    }
}

TEST(ModemCall, SetUpLinesThatAreNotConfirmedFailAfterASecond) {
    tmsim::HayesModem::Options slowOk;
    slowOk.okBeforeCrMs = 1300;
    ExpectFailures({
        {"error", Replying("ATN1", "ERROR"), 30, 1000, "ATN1"},
        {"silence", Replying("ATH0", ""), 30, 1000, "ATH0"},
        {"no carriage return in time", slowOk, 30, 1000, "AT&F"},
        {"error, through the library", Replying("ATS0=1", "ERROR"), 30, 1000, "ATS0=1", true,
         DX_CAUSE_MODEM_ERROR},
    });
}

// Each then holds DTR down for a second, so that the modem hangs up.
TEST(ModemCall, DialsThatFailEndAfterTheirDialWait) {
    ExpectFailures({
        {"no carrier, wait 0", Replying("ATD", "NO CARRIER"), 0, 11000, "ATD5551234"},
        {"busy, wait 61", Replying("ATD", "BUSY"), 61, 11000, "ATD5551234"},
        {"silence, wait 5", Replying("ATD", ""), 5, 11000, "ATD5551234"},
        {"no carrier, wait 12", Replying("ATD", "NO CARRIER"), 12, 13000, "ATD5551234"},
        {"busy, through the library", Replying("ATD", "BUSY"), 10, 11000, "ATD5551234", true,
         DX_CAUSE_MODEM_BUSY},
        {"no carrier, through the library", Replying("ATD", "NO CARRIER"), 10, 11000, "ATD5551234",
         true, DX_CAUSE_MODEM_NO_CARRIER},
        {"no dialtone, through the library", Replying("ATD", "NO DIALTONE"), 10, 11000,
         "ATD5551234", true, DX_CAUSE_MODEM_NO_DIALTONE},
        {"no answer, through the library", Replying("ATD", "NO ANSWER"), 10, 11000, "ATD5551234",
         true, DX_CAUSE_MODEM_NO_ANSWER},
        {"silence, through the library", Replying("ATD", ""), 10, 11000, "ATD5551234", true,
         DX_CAUSE_NO_ANSWER},
    });
}

// A modem still dialling stays off-hook until it sees DTR drop for its detect time: the failed
// dial holds DTR down at least a second before the redial raises it again.
TEST(ModemCall, AFailedDialHoldsDtrDownBeforeTheRedial) {
    ModemBank bank({ModemOptions(Replying("ATD", "NO CARRIER"))});
    std::vector<std::pair<bool, int64_t>> dtr;
    std::mutex mutex;
    drivershim::ScopedDriver shim(bank.Terminal(0).SlavePath(), {});
    shim.OnDtr([&](bool on) {
        std::lock_guard lock(mutex);
        dtr.emplace_back(on, NowNs());
    });
    CSerialLink link;
    ASSERT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 10, 3000), 0);
    EXPECT_TRUE(link.Port().Settings().hangUpOnClose);
    // The redial raises DTR as it sets the line; the modem is then stopped so that the redial
    // fails at its first line instead of dialling 10 s more.
    std::thread redial(
        [&] { EXPECT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 10, 3000), 0); });
    const bool raisedAgain = Eventually(
        [&] {
            std::lock_guard lock(mutex);
            return dtr.size() >= 3;
        },
        3000);
    bank.Terminal(0).Stop();
    redial.join();
    EXPECT_TRUE(raisedAgain);
    std::lock_guard lock(mutex);
    ASSERT_GE(dtr.size(), 3U);
    EXPECT_TRUE(dtr[0].first);
    EXPECT_FALSE(dtr[1].first);
    EXPECT_TRUE(dtr[2].first);
    EXPECT_GE(dtr[2].second - dtr[1].second, 1'000'000'000);
}

// The recovery of a failed write block sets the line again: the modem's settings, DTR kept up,
// the call kept.
TEST(ModemCall, RecoveryOfAWriteKeepsDtrUp) {
    ModemBank bank({ModemOptions()});
    bank.State(0).SetWriteCommand(kWriteCommand, kReadCommand);
    std::vector<bool> dtr;
    std::mutex mutex;
    drivershim::ScopedDriver shim(bank.Terminal(0).SlavePath(), {});
    CSerialLink link;
    ASSERT_EQ(link.Open(ModemBank::Port(0), 1, "5551234", 10, 3000), 1);
    shim.OnDtr([&](bool on) {
        std::lock_guard lock(mutex);
        dtr.push_back(on);
    });
    // The first block's three attempts get no answer; the recovery's first goes through.
    tmsim::Faults silent;
    silent.noReply = true;
    silent.exchanges = 3;
    bank.State(0).SetFaults(silent);
    const auto data = Pattern(1024, 8);
    uint16_t status = 0;
    uint32_t value = 0;
    EXPECT_EQ(
        link.WriteData(data.data(), 1024, 1, kWriteCommand, 0, &status, &value, 100, 1024, nullptr),
        1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(bank.State(0).Area(kReadCommand), data);
    EXPECT_TRUE(link.Port().DtrOn());
    EXPECT_EQ(link.Port().Settings().dtr, platform::LineControl::Enable);
    EXPECT_EQ(bank.Terminal(0).HangUps(), 0U);
    {
        std::lock_guard lock(mutex);
        for (const bool on : dtr) {
            EXPECT_TRUE(on);
        }
    }
    link.Close();
}

// Replies as real modems send them: the line feed that ends OK after the next line has gone, one
// byte every 15 ms, a NUL byte ahead of OK. Each dials.
TEST(ModemCall, RepliesWithALateLineFeedSplitOrANulConnect) {
    tmsim::HayesModem::Options lateLineFeed;
    lateLineFeed.lateLineFeedMs = 20;
    tmsim::HayesModem::Options split;
    split.byteGapMs = 15;
    tmsim::HayesModem::Options nul;
    nul.nulBeforeOk = true;
    const std::vector<tmsim::HayesModem::Options> modems = {lateLineFeed, split, nul};
    std::vector<tmsim::SerialTerminal::Options> options;
    for (const auto& modem : modems) {
        options.push_back(ModemOptions(modem, 9600));
    }
    ModemBank bank(options, "9600,n,8,1");
    std::vector<int> results(modems.size(), -1);
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < modems.size(); ++i) {
            threads.emplace_back([&, i] {
                CSerialLink link;
                results[i] = link.Open(ModemBank::Port(i), 1, "5551234", 10, 3000);
                uint16_t status = 0;
                if (results[i] == 1 && link.SendCommand(1, 9, 0, &status, nullptr, 1000) != 1) {
                    results[i] = 2;
                }
                // Let go without the 3-second hold.
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const char* names[] = {"late line feed", "one byte every 15 ms", "NUL before OK"};
    for (size_t i = 0; i < modems.size(); ++i) {
        EXPECT_EQ(results[i], 1) << names[i];
        // The dialogue, then the command packet of the call.
        auto lines = bank.Lines(i);
        ASSERT_EQ(lines.size(), 7U) << names[i];
        lines.pop_back();
        EXPECT_EQ(lines, DialSequence("5551234")) << names[i];
    }
}

// The library as a host uses it, against the tmsim program.
TEST(ModemCall, TheLibraryDialsTmsim) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv ports("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    testsupport::SimProcess sim(
        testsupport::BuiltFile(TMSIM_PROGRAM),
        {"--value", "16:77", "serial", "--baud", "115200", "--modem", "--connect-delay", "200"});
    char port[16] = {};
    char path[128] = {};
    ASSERT_EQ(std::sscanf(sim.ReadyLine().c_str(), "ready serial COM%15s %127s", port, path), 2)
        << sim.ReadyLine();
    CTR750ViaDev device;
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(device.DX_ConnectComm(1, std::atoi(port), 115200, "0,5551234", 45, 1000), DX_OK);
        const auto connected = Clock::now();
        uint16_t status = 0;
        uint32_t value = 0;
        EXPECT_EQ(device.DX_SendCommandToTM(1, 16, 0, &status, &value, 0), DX_OK);
        EXPECT_EQ(value, 77U);
        const auto data = Pattern(252, static_cast<uint8_t>(9 + call));
        EXPECT_EQ(device.DX_WriteDataToTM(1, 134, const_cast<uint8_t*>(data.data()), 252, 0,
                                          &status, &value, 0, nullptr),
                  DX_OK);
        serialtest::Bytes back(252);
        EXPECT_EQ(
            device.DX_ReadDataFromTM(1, 133, back.data(), 252, 0, &status, &value, 0, nullptr),
            DX_OK);
        EXPECT_EQ(back, data);
        device.DX_DisConnect();
        EXPECT_GE(MsSince(connected), 3000);
    }
    EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
