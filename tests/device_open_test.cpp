// The opens the links and the tools share: a probe says what the link's own open would meet.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "SerialSupport.h"
#include "TestSupport.h"
#include "platform/DeviceOpen.h"
#include "platform/RawDrive.h"
#include "platform/SerialPort.h"

namespace {

using serialtest::Pty;
using testsupport::TempDir;

TEST(DeviceOpen, DriveProbeSaysWhyTheLinkCouldNotOpen) {
    TempDir dir;
    const std::string image = dir.File("disk.img");
    testsupport::WriteFile(image, std::string(8192, '\0'));
    EXPECT_EQ(platform::ProbeDrive(image), 0);
    EXPECT_EQ(platform::ProbeDrive(dir.File("missing.img")), ENOENT);

    // Another program holds the image, as the link would: the probe and the link both fail busy.
    const int holder = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(platform::ProbeDrive(image), EWOULDBLOCK);
    EXPECT_EQ(platform::RawDrive::Open(image), nullptr);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(holder);
    EXPECT_EQ(platform::ProbeDrive(image), 0);
    // The probe keeps nothing open: the link opens the image after it.
    EXPECT_NE(platform::RawDrive::Open(image), nullptr);
}

TEST(DeviceOpen, DriveBytesAtAnyOffset) {
    TempDir dir;
    const std::string image = dir.File("disk.img");
    std::string bytes(3 * 4096 + 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    testsupport::WriteFile(image, bytes);
    const platform::OpenedDrive drive = platform::OpenDriveExclusive(image);
    ASSERT_GE(drive.fd, 0);
    struct Case {
        uint64_t offset;
        size_t length;
        bool read;
    } cases[] = {
        {0, 16, true},
        {4096, 4096, true},
        {4090, 12, true},
        {3 * 4096, 512, true},
        {3 * 4096 + 500, 12, true},
        {3 * 4096 + 500, 13, false},  // one byte past the end
        {5 * 4096, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        std::string out(c.length, '\x55');
        ASSERT_EQ(platform::ReadDriveBytes(drive, c.offset, out.data(), c.length), c.read);
        if (c.read) {
            EXPECT_EQ(out, bytes.substr(c.offset, c.length));
        }
    }
    close(drive.fd);
}

TEST(DeviceOpen, SerialProbeSaysWhyTheLinkCouldNotOpen) {
    const Pty pty;
    EXPECT_EQ(platform::ProbeSerialNode(pty.Slave()), 0);
    EXPECT_EQ(platform::ProbeSerialNode("/dev/devlink-no-such-tty"), ENOENT);

    // Held by a program that locks it, as the link does: busy for the probe and for the port.
    const int holder = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(platform::ProbeSerialNode(pty.Slave()), EWOULDBLOCK);
    platform::SerialPort port;
    EXPECT_FALSE(port.Open(pty.Slave()));
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(holder);

    // A probe gives its exclusive use up: the port opens after it.
    EXPECT_EQ(platform::ProbeSerialNode(pty.Slave()), 0);
    EXPECT_TRUE(port.Open(pty.Slave()));
    // While the port holds the node, the probe meets what a second link would: its lock, or
    // for a user other than root the exclusive flag before it.
    const int held = platform::ProbeSerialNode(pty.Slave());
    EXPECT_TRUE(held == EWOULDBLOCK || held == EBUSY) << held;
    EXPECT_TRUE(port.Close());
}

}  // namespace
