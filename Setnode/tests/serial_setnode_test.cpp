// The setup tool's wrapper and a terminal that offers its USB serial port: mass storage is tried
// first, the USB serial port is found and used when the disk does not answer.
#include <gtest/gtest.h>

#include "SerialSupport.h"
#include "Trans.h"

namespace {

using serialtest::SerialSim;

// Keeps the warnings instead of showing them, so a test can assert that there were none.
class RecordingSink : public CMessageSink {
public:
    void ShowWarning(const std::string& text) override { warnings.push_back(text); }
    std::vector<std::string> warnings;
};

class SetnodeOverUsbSerial : public ::testing::Test {
protected:
    // Describes a USB serial device whose port is the simulator's terminal. Members are built in
    // declaration order, so serial and dir must stay declared before tree, which needs the
    // folder's path.
    SetnodeOverUsbSerial() : tree(dir.Path()) {
        tree.Add(
            {"3-1", "0624", "2188", "0100", "ttyACM0", "cdc_acm", serial.Terminal().SlavePath()});
        // A recognisable value, so the reply to command 129 can be traced to the serial port.
        serial.State().SetCommandValue(129, 0x55);
    }

    SerialSim serial;
    testsupport::TempDir dir;
    serialtest::SysfsTree tree;
    RecordingSink sink;
};

TEST_F(SetnodeOverUsbSerial, TheDiskAnswersFirstWhenThereIsOne) {
    // While this simulated disk exists it takes the command, and the serial port must receive
    // nothing.
    testsupport::UmsSim disk;
    CTrans trans(sink);
    const uint32_t param = 1;
    uint32_t reply = 0;
    EXPECT_EQ(trans.SendCommand(129, &param, &reply), DX_OK);
    EXPECT_EQ(disk.State().Log().size(), 1U);
    EXPECT_TRUE(serial.Commands().empty());
    EXPECT_TRUE(sink.warnings.empty());
}

TEST_F(SetnodeOverUsbSerial, OnlyTheUsbSerialPortAnswers) {
    // Names an image that is never created, so no disk answers.
    testsupport::ScopedEnv drives("DEVLINK_UMS_DRIVES", dir.File("no-disk.img"));
    CTrans trans(sink);
    uint8_t info[252] = {};
    uint32_t reply = 0;
    ASSERT_EQ(trans.ReadData(133, nullptr, &reply, info, sizeof info), DX_OK);
    EXPECT_EQ(serialtest::Bytes(info, info + sizeof info), serial.State().Area(133));
    const uint32_t param = 1;
    EXPECT_EQ(trans.SendCommand(129, &param, &reply), DX_OK);
    EXPECT_EQ(reply, 0x55U);
    const auto log = serial.State().Log();
    // Exactly two entries: each call reached the port once, without extra commands.
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].command, 133);
    EXPECT_EQ(log[1].command, 129);
    EXPECT_EQ(log[1].param, 1U);
    EXPECT_TRUE(sink.warnings.empty());
}

}  // namespace
