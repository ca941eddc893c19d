// CTrans against the simulated terminal's USB disk, through the real library.
#include <gtest/gtest.h>

#include "RequestChecks.h"
#include "SetnodeTestSupport.h"
#include "Trans.h"

namespace {

using setnodetest::IsolatedSerialSearch;
using setnodetest::NoTerminal;
using setnodetest::RecordingView;
using testsupport::ExpectCommand;
using tmsim::Request;

// Google Test builds a new fixture for each test, so log, warnings and faults start afresh. The
// members are built in the order written: view has to come before trans, which is constructed with
// it, and trans is destroyed first.
class TransWithTerminal : public ::testing::Test {
protected:
    IsolatedSerialSearch serial;
    testsupport::UmsSim sim;
    RecordingView view;
    CTrans trans{view};
};

TEST_F(TransWithTerminal, SendsParameterAndReplyValueAndStoresTheReplyBack) {
    sim.State().SetCommandValue(129, 0x12345678);
    const uint32_t param = 1;
    // The reply variable works in both directions: its 0xABCD goes out with the command, as the
    // log shows further down, and the terminal's 0x12345678 replaces it.
    uint32_t reply = 0xABCD;
    EXPECT_EQ(trans.SendCommand(129, &param, &reply), DX_OK);
    EXPECT_EQ(reply, 0x12345678U);
    EXPECT_EQ(trans.DevNo(), 1);

    // Null pointers send 0 and receive nothing.
    EXPECT_EQ(trans.SendCommand(12, nullptr, nullptr), DX_OK);
    const auto log = sim.State().Log();
    ASSERT_EQ(log.size(), 2U);
    ExpectCommand(log[0], 1, 129, 1U, 0xABCD);
    EXPECT_EQ(log[1].command, 12);
    EXPECT_EQ(log[1].param, 0U);
    EXPECT_EQ(log[1].value, 0);
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(TransWithTerminal, ReadsAndWritesDataAreas) {
    uint8_t info[252] = {};
    uint32_t reply = 0;
    ASSERT_EQ(trans.ReadData(133, nullptr, &reply, info, sizeof info), DX_OK);
    // Comparing vectors checks the length as well, so the area must be exactly the 252 bytes asked
    // for.
    EXPECT_EQ(std::vector<uint8_t>(info, info + sizeof info), sim.State().Area(133));

    const auto written = setnodetest::Noise(128, 7);
    // WriteData gets a copy, so the comparison below is against bytes the call could not have
    // touched.
    std::vector<uint8_t> buffer = written;
    ASSERT_EQ(trans.WriteData(25, nullptr, &reply, buffer.data(), 128), DX_OK);
    // Data written with command 25 ends up in area 11, so the two numbers differ on purpose.
    EXPECT_EQ(sim.State().Area(11), written);
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(TransWithTerminal, AFailedCallWarnsWhileConnectedThenStoresTheReplyAndCloses) {
    tmsim::Faults refuse;
    // With this status in its answers the terminal is reached but turns the command down, which
    // gives DX_ERR_REFUSED and not DX_ERR_CONNECT.
    refuse.status = 0;
    sim.State().SetFaults(refuse);
    sim.State().SetCommandValue(129, 77);
    bool driveWasHeld = false;
    // The callback runs while SendCommand is still on its way, the one moment at which the test
    // can see whether the connection is still open.
    view.onWarning = [&] {
        // The drive is opened exclusively: another device object cannot have it yet.
        CTR750ViaDev other;
        driveWasHeld = other.DX_ConnectUMS(1) != DX_OK;
        other.DX_DisConnect();
    };
    uint32_t reply = 5;
    EXPECT_EQ(trans.SendCommand(129, nullptr, &reply), DX_ERR_REFUSED);
    EXPECT_EQ(view.warnings, std::vector<std::string>{"Conect erro..."});
    EXPECT_TRUE(driveWasHeld);
    // The reply is stored in spite of the failure: 5 went in, 77 came back.
    EXPECT_EQ(reply, 77U);

    CTR750ViaDev other;
    // The same connect that failed during the warning now works, so the drive was released before
    // SendCommand returned.
    EXPECT_EQ(other.DX_ConnectUMS(1), DX_OK);
    other.DX_DisConnect();
}

TEST(TransWithoutTerminal, WarnsOnceAndReturnsMinusTwoWithoutCallingTheLibrary) {
    NoTerminal none;
    RecordingView view;
    CTrans trans(view);
    uint32_t reply = 42;
    EXPECT_EQ(trans.SendCommand(129, nullptr, &reply), DX_ERR_CONNECT);
    EXPECT_EQ(view.warnings, std::vector<std::string>{"Conect erro..."});
    // Without a connection the caller's variable keeps its 42, unlike after a refused command,
    // where the reply is stored.
    EXPECT_EQ(reply, 42U);
    EXPECT_EQ(trans.DevNo(), 0);
    uint8_t buffer[128] = {};
    EXPECT_EQ(trans.ReadData(11, nullptr, nullptr, buffer, sizeof buffer), DX_ERR_CONNECT);
    EXPECT_EQ(trans.WriteData(25, nullptr, nullptr, buffer, sizeof buffer), DX_ERR_CONNECT);
    // Each of the three calls tries to connect anew and warns once for itself.
    EXPECT_EQ(view.warnings.size(), 3U);
}

TEST(TransDeviceNumber, IsOneFromTheFirstConnectOnEvenAfterAFailedOne) {
    IsolatedSerialSearch serial;
    RecordingView view;
    // The simulator is held by pointer so that the terminal can vanish in the middle of the test
    // while trans lives on.
    auto sim = std::make_unique<testsupport::UmsSim>();
    CTrans trans(view);
    EXPECT_EQ(trans.DevNo(), 0);
    EXPECT_EQ(trans.SendCommand(129, nullptr, nullptr), DX_OK);
    EXPECT_EQ(trans.DevNo(), 1);
    sim.reset();
    testsupport::TempDir dir;
    // The drive list now names an image that was never created, so the next connect has nothing to
    // open.
    testsupport::ScopedEnv drives("DEVLINK_UMS_DRIVES", dir.File("gone.img"));
    EXPECT_EQ(trans.Connect(), DX_ERR_CONNECT);
    EXPECT_EQ(trans.DevNo(), 1);
}

}  // namespace
