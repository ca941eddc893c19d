// The udev probe against disk images, checked against what the library itself accepts, and the
// rules' USB IDs against the library's list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "BuiltFile.h"
#include "ProgramRun.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using ProbeResult = testsupport::ProgramRun;

// Runs the probe with `args`; a probe still running after two seconds is killed.
ProbeResult RunProbe(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.limitMs = 2000;
    return testsupport::RunProgram(testsupport::BuiltFile(PROBE_PROGRAM), args, options);
}

// What the library makes of the image as drive 1.
int32_t LibraryConnects(const std::string& image) {
    // The drive list comes from the environment, so the image path is put there before the device
    // object is made and asked for drive 1.
    ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
    CTR750ViaDev device;
    const int32_t result = device.DX_ConnectUMS(1);
    device.DX_DisConnect();
    return result;
}

// Overwrites bytes in place: without O_CREAT or O_TRUNC the file must already exist, and the bytes
// around the write stay as they were. It returns void because the ASSERT macros need that.
void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// 1 MiB, written out instead of taken from the constant the probe uses, so the cases below do not
// move along with that constant.
constexpr uint64_t kSignatureOffset = 0x100000;

struct ImageCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*make)(const std::string& path);
    // The answer expected from both the probe and the library.
    bool terminal;
};

const ImageCase kImages[] = {
    {"terminal", [](const std::string& p) { ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p)); },
     true},
    {"last signature byte differs",
     [](const std::string& p) {
         ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p));
         // Offset 4 is the fifth and last signature byte, so "FPxxx" becomes "FPxxy" and a
         // comparison of only four bytes would wrongly match.
         WriteAt(p, kSignatureOffset + 4, "y");
     },
     false},
    {"signature one byte late",
     [](const std::string& p) {
         ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p, 0x110000, ""));
         WriteAt(p, kSignatureOffset + 1, "FPxxx");
     },
     false},
    {"signature at the start of the disk",
     [](const std::string& p) {
         ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p, 0x110000, ""));
         WriteAt(p, 0, "FPxxx");
     },
     false},
    {"disk ends inside the signature sector",
     [](const std::string& p) {
         ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p));
         // The file is 1049087 bytes long, one short of the 1049088 the probe wants, so it reports
         // no terminal before reading, although the five signature bytes lie within the file.
         ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(kSignatureOffset + 511)), 0);
     },
     false},
};

TEST(UdevProbe, AgreesWithTheLibraryAndLeavesTheDiskAsItWas) {
    TempDir dir;
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File("disk.img");
        // Every case uses the same file name, so the image of the case before is deleted first; on
        // the first pass there is nothing to delete and the result is ignored.
        std::remove(image.c_str());
        c.make(image);
        // Read-only, as udev may meet a write-protected disk.
        ASSERT_EQ(chmod(image.c_str(), 0444), 0);
        const std::string before = ReadFile(image);

        const ProbeResult probe = RunProbe({image});
        // Exit status 0 means only that the disk was checked; the verdict is in the output, which
        // stays empty for other disks.
        EXPECT_EQ(probe.exit, 0);
        EXPECT_EQ(probe.out, c.terminal ? "TR750VIADEV_UMS=1\n" : "");
        EXPECT_EQ(ReadFile(image), before);

        // The bytes were compared before this point, so that check covers the probe's run alone
        // and not the library's.
        ASSERT_EQ(chmod(image.c_str(), 0644), 0);
        EXPECT_EQ(LibraryConnects(image) == DX_OK, c.terminal);
    }
}

TEST(UdevProbe, RefusesWhatIsNotADiskWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    // Nobody opens the FIFO for writing, so a blocking open in the probe would hang until the time
    // limit.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The missing path fails in open; the other three open but are refused by DiskSize, being
    // neither regular files nor block devices.
    for (const std::string& path :
         {fifo, std::string("/dev/null"), dir.Path().string(), dir.File("missing")}) {
        SCOPED_TRACE(path);
        const ProbeResult probe = RunProbe({path});
        EXPECT_EQ(probe.exit, 1);
        EXPECT_EQ(probe.out, "");
    }
}

TEST(UdevProbe, UsageAndVersion) {
    EXPECT_EQ(RunProbe({}).exit, 2);
    EXPECT_EQ(RunProbe({"a", "b"}).exit, 2);
    // A single argument with a leading dash is refused as an unknown option, not opened as a path.
    EXPECT_EQ(RunProbe({"--bogus"}).exit, 2);
    const ProbeResult version = RunProbe({"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out, std::string("tr750viadev-probe ") + TR750VIADEV_VERSION + "\n");
}

// Exposes the library's own match of a hardware ID.
class UsbIdMatcher : public CTR750ViaDev {
public:
    using CTR750ViaDev::FindOfUSBSerialDevice;
};

TEST(UdevRules, NameExactlyTheLibrarysUsbSerialDevices) {
    const std::string rules = ReadFile(testsupport::BuiltFile(RULES_TEMPLATE));
    // Matches only lowercase hex with the vendor directly before the product; a pair written
    // otherwise is not collected and the count below comes out short.
    const std::regex idPair(
        R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})")re");
    UsbIdMatcher matcher;
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), idPair);
         it != std::sregex_iterator(); ++it) {
        // For example, 1a2b and 3c4d become USB\VID_1A2B&PID_3C4D once the loop has raised the
        // case.
        std::string id = "USB\\VID_" + (*it)[1].str() + "&PID_" + (*it)[2].str();
        for (char& ch : id) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_GE(matcher.FindOfUSBSerialDevice(id.c_str()), 1) << id;
        // A set, so a pair that several rules repeat counts once.
        ids.insert(id);
    }
    // The library knows three; none is left out.
    EXPECT_EQ(ids.size(), 3U);
    // The template is read unfilled, so the placeholder is still there; udev's IMPORT{program}
    // takes the KEY=value line the probe prints as a device property.
    EXPECT_NE(rules.find("IMPORT{program}=\"@PROBE@ $devnode\""), std::string::npos);
}

}  // namespace
