// The settings records and .tot files, without a terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "SetnodeTestSupport.h"
#include "TotFile.h"

namespace {

using setnodetest::Bytes;
using setnodetest::FromBytes;
using setnodetest::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Copies count bytes starting at offset from. Nothing is checked here, so from + count must not
// pass the end of the vector.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return {bytes.begin() + static_cast<ptrdiff_t>(from),
            bytes.begin() + static_cast<ptrdiff_t>(from + count)};
}

// The braces zero both blocks, so a byte that the conversion does not write reads as 0 in the
// tests that start from a fresh pair.
struct Blocks {
    DeviceInfoBlock info{};
    NetConfigBlock cfg{};
};

// Takes the blocks by value: BlocksFromWindow writes over the copy, and the caller's originals
// stay available for a before-and-after comparison. Without a second argument the conversion
// starts from zeros.
Blocks Convert(const SetnodeValues& values, Blocks blocks = {}) {
    BlocksFromWindow(values, blocks.info, blocks.cfg);
    return blocks;
}

SetnodeValues Shown(const Blocks& blocks) {
    SetnodeValues values;
    WindowFromBlocks(blocks.info, blocks.cfg, values);
    return values;
}

TEST(Records, WorkedExampleGivesTheNetworkBytesAndChecksums) {
    SetnodeValues values;
    values.m_strIPAddress = "192.168.0.100";
    values.m_strMACAddress = "00-80-10-30-10-00";
    values.m_strSubnetMask = "255.255.255.0";
    values.m_strGateway = "192.168.0.1";
    values.m_strServerIP = "192.168.0.2";
    values.m_lServerPort = 80;
    values.m_bOffline = 1;
    const auto cfg = Bytes(Convert(values).cfg);
    // Offsets 32 to 63 of the network block: the IP address at 32, six bytes that stay 0, the MAC
    // address at 42, then mask, gateway and server IP at 48, 52 and 56, the port at 60 and the
    // offline switch at 62. Addresses are stored last number first, the MAC address in written
    // order, and port 80 as 50 00.
    const std::vector<uint8_t> expected = {0x64, 0x00, 0xA8, 0xC0, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x80, 0x10, 0x30, 0x10, 0x00,
                                           0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xA8, 0xC0,
                                           0x02, 0x00, 0xA8, 0xC0, 0x50, 0x00, 0x01, 0x00};
    EXPECT_EQ(Slice(cfg, 32, 32), expected);
    // The bytes from 1 to 63 add up to 2237, and 2237 mod 256 is 189, or 0xBD. The second half
    // holds only zeros, so its checksum at offset 64 is 0.
    EXPECT_EQ(cfg[0], 0xBD);
    EXPECT_EQ(cfg[64], 0x00);
}

// A text typed into a field, the bytes it is stored as, and the text shown for them again.
struct TextCase {
    const char* text;
    // Four bytes for an address, six for a MAC address. Comparing vectors also compares lengths,
    // so a case with the wrong number of bytes fails.
    std::vector<uint8_t> stored;
    const char* shown;
};

class AddressTexts : public ::testing::TestWithParam<TextCase> {};

// Puts the same text in two fields because they live in different blocks: the IP address at offset
// 32 of the network block, the NTP address at offset 152 of the device block. Both have to follow
// the same rules.
TEST_P(AddressTexts, AreStoredLastNumberFirstAndShownAgain) {
    const TextCase& c = GetParam();
    SetnodeValues values;
    values.m_strIPAddress = c.text;
    values.m_strNTPAddress = c.text;
    const Blocks blocks = Convert(values);
    EXPECT_EQ(Slice(Bytes(blocks.cfg), 32, 4), c.stored);
    EXPECT_EQ(Slice(Bytes(blocks.info), 152, 4), c.stored);
    EXPECT_EQ(Shown(blocks).m_strIPAddress, c.shown);
    EXPECT_EQ(Shown(blocks).m_strNTPAddress, c.shown);
}

// Each number keeps only its low byte: 300 is 0x12C, so 0x2C or 44 remains, and -1 becomes 255.
// 999999999999 also gives 255, which is the low byte of the full number and of the largest 32-bit
// integer alike. Spaces before a number are skipped, and a fifth number is dropped.
INSTANTIATE_TEST_SUITE_P(
    Records, AddressTexts,
    ::testing::Values(TextCase{"192.168.0.100", {0x64, 0x00, 0xA8, 0xC0}, "192.168.0.100"},
                      TextCase{"255.255.255.0", {0x00, 0xFF, 0xFF, 0xFF}, "255.255.255.0"},
                      TextCase{"300.1.2.3", {0x03, 0x02, 0x01, 0x2C}, "44.1.2.3"},
                      TextCase{" 10. 1.2.3", {0x03, 0x02, 0x01, 0x0A}, "10.1.2.3"},
                      TextCase{"-1.0.0.0", {0x00, 0x00, 0x00, 0xFF}, "255.0.0.0"},
                      TextCase{"999999999999.0.0.1", {0x01, 0x00, 0x00, 0xFF}, "255.0.0.1"},
                      // Numbers the text does not supply are 0.
                      TextCase{"10.1", {0x00, 0x00, 0x01, 0x0A}, "10.1.0.0"},
                      TextCase{"", {0x00, 0x00, 0x00, 0x00}, "0.0.0.0"},
                      TextCase{"1.2.3.4.5", {0x04, 0x03, 0x02, 0x01}, "1.2.3.4"}));

class MacTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(MacTexts, AreStoredInWrittenOrderAndShownInLowerCase) {
    const TextCase& c = GetParam();
    SetnodeValues values;
    values.m_strMACAddress = c.text;
    const Blocks blocks = Convert(values);
    EXPECT_EQ(Slice(Bytes(blocks.cfg), 42, 6), c.stored);
    EXPECT_EQ(Shown(blocks).m_strMACAddress, c.shown);
}

// A group takes at most two hex digits, and one digit is enough: e is stored as 0x0E and shown as
// 0e. In 123-45-67-89-ab-cd the 3 stands where a dash is expected, so reading ends after 0x12 and
// the other five bytes are 0.
INSTANTIATE_TEST_SUITE_P(
    Records, MacTexts,
    ::testing::Values(
        TextCase{"00-80-10-30-10-00", {0x00, 0x80, 0x10, 0x30, 0x10, 0x00}, "00-80-10-30-10-00"},
        TextCase{"AA-BB-cc-0D-e-F", {0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}, "aa-bb-cc-0d-0e-0f"},
        TextCase{"12-34", {0x12, 0x34, 0, 0, 0, 0}, "12-34-00-00-00-00"},
        TextCase{"123-45-67-89-ab-cd", {0x12, 0, 0, 0, 0, 0}, "12-00-00-00-00-00"},
        TextCase{"", {0, 0, 0, 0, 0, 0}, "00-00-00-00-00-00"}));

TEST(Records, PortKeepsItsLow16BitsAndSwitchesTheirLow8) {
    SetnodeValues values;
    values.m_lServerPort = 80;
    Blocks blocks = Convert(values);
    EXPECT_EQ(Slice(Bytes(blocks.cfg), 60, 2), (std::vector<uint8_t>{0x50, 0x00}));

    // 70000 is 0x11170. Its low 16 bits are 0x1170, stored as 70 11 and shown as 4464. The switch
    // value 0x101 likewise keeps only 0x01, while the waiting time keeps all 32 bits, low byte
    // first.
    values.m_lServerPort = 70000;
    values.m_bDHCP = 1;
    values.m_bDNS = 0x101;
    values.m_nResWaitTime = 0x01020304;
    blocks = Convert(values);
    EXPECT_EQ(Slice(Bytes(blocks.cfg), 60, 2), (std::vector<uint8_t>{0x70, 0x11}));
    EXPECT_EQ(Slice(Bytes(blocks.info), 3, 2), (std::vector<uint8_t>{0x01, 0x01}));
    EXPECT_EQ(Slice(Bytes(blocks.info), 20, 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(Shown(blocks).m_lServerPort, 4464);
    EXPECT_EQ(Shown(blocks).m_nResWaitTime, 0x01020304U);
}

// Starts from noise instead of zeros, because a conversion that cleared the uninterpreted bytes
// could not be told from a correct one on zeroed blocks.
TEST(Records, BytesTheToolDoesNotInterpretTravelUnchanged) {
    Blocks noise;
    noise.info = FromBytes<DeviceInfoBlock>(Noise(252, 1));
    noise.cfg = FromBytes<NetConfigBlock>(Noise(128, 2));
    SetnodeValues values = DefaultValues();
    // An empty text still writes its NUL, so the checks below expect a 0 at offset 220 with the
    // noise behind it intact.
    values.m_strHomepage = "";
    const Blocks blocks = Convert(values, noise);
    const auto info = Bytes(blocks.info);
    const auto cfg = Bytes(blocks.cfg);
    const auto infoBefore = Bytes(noise.info);
    const auto cfgBefore = Bytes(noise.cfg);

    EXPECT_EQ(info[2], infoBefore[2]);
    EXPECT_EQ(Slice(info, 5, 15), Slice(infoBefore, 5, 15));
    EXPECT_EQ(Slice(cfg, 1, 31), Slice(cfgBefore, 1, 31));
    EXPECT_EQ(Slice(cfg, 36, 6), Slice(cfgBefore, 36, 6));
    EXPECT_EQ(cfg[63], cfgBefore[63]);
    EXPECT_EQ(Slice(cfg, 65, 63), Slice(cfgBefore, 65, 63));
    // A text puts its characters and one NUL; the rest of the field stays as it was.
    EXPECT_EQ(info[220], 0);
    EXPECT_EQ(Slice(info, 221, 31), Slice(infoBefore, 221, 31));
    EXPECT_EQ(Slice(info, 156, 4), (std::vector<uint8_t>{'a', 'a', 'a', 0}));
    EXPECT_EQ(Slice(info, 160, 28), Slice(infoBefore, 160, 28));
    // The conversion writes the signature itself, over whatever the block held before. ReadTotFile
    // refuses a file without these two bytes.
    EXPECT_EQ(Slice(info, 0, 2), (std::vector<uint8_t>{0x98, 0x32}));

    // Each half of the network block starts with the sum of its other 63 bytes, modulo 256.
    // Uninterpreted bytes count too, so the sums have to be taken over the finished block, noise
    // included.
    unsigned sum1 = 0;
    unsigned sum2 = 0;
    for (size_t i = 1; i < 64; ++i) {
        sum1 += cfg[i];
        sum2 += cfg[64 + i];
    }
    EXPECT_EQ(cfg[0], sum1 % 256);
    EXPECT_EQ(cfg[64], sum2 % 256);
}

// Storing reserves the last byte of a field for the NUL: 31 of 40 characters fit the 32-byte
// device name, and 127 of 200 the server name. Showing has no such reserve and can return all 32
// bytes.
TEST(Records, TextsAreCutToTheirFieldsBothWays) {
    SetnodeValues values;
    values.m_strDeviceName = std::string(40, 'N');
    values.m_strServerName = std::string(200, 'S');
    Blocks blocks = Convert(values);
    EXPECT_EQ(Shown(blocks).m_strDeviceName, std::string(31, 'N'));
    EXPECT_EQ(Shown(blocks).m_strServerName, std::string(127, 'S'));

    // A field without a NUL is shown whole, and nothing after it is read into it.
    std::memset(blocks.info.szDeviceName, 'D', sizeof blocks.info.szDeviceName);
    // The count of 5 includes the NUL, so the homepage is terminated while the device name is not.
    std::memcpy(blocks.info.szHomepage, "home", 5);
    EXPECT_EQ(Shown(blocks).m_strDeviceName, std::string(32, 'D'));
    std::memset(blocks.info.szHomepage, 'H', sizeof blocks.info.szHomepage);
    EXPECT_EQ(Shown(blocks).m_strHomepage, std::string(32, 'H'));
}

TEST(Records, WindowValuesSurviveTheRoundTripAndTheStatusIsLeftAlone) {
    SetnodeValues values = DefaultValues();
    values.m_strHomepage = "http://a.example/";
    values.m_bDNS = 1;
    values.m_bOffline = 0;
    SetnodeValues shown;
    shown.m_strStatus = " Load  file  success...";
    const Blocks blocks = Convert(values);
    WindowFromBlocks(blocks.info, blocks.cfg, shown);
    EXPECT_EQ(shown.m_strStatus, " Load  file  success...");
    // The blocks carry no status text, so it is cleared before the settings are compared as a
    // whole.
    shown.m_strStatus.clear();
    EXPECT_EQ(shown, values);
}

// Only a dot after the last slash starts an extension, so the one in the folder name v1.2 stays. A
// name already ending in .tot does not get a second one.
TEST(TotFileName, DropsTheLastExtensionOfTheFileNameOnly) {
    EXPECT_EQ(TotFileName("/data/conf.txt"), "/data/conf.tot");
    EXPECT_EQ(TotFileName("/data/conf"), "/data/conf.tot");
    EXPECT_EQ(TotFileName("a.b.c"), "a.b.tot");
    EXPECT_EQ(TotFileName("x.tot"), "x.tot");
    EXPECT_EQ(TotFileName("/srv/v1.2/conf"), "/srv/v1.2/conf.tot");
}

class TotFile : public ::testing::Test {
protected:
    // Noise fills both blocks so that a shifted or swapped byte shows up in a comparison. The
    // signature is set on top because reading depends on it.
    TotFile() {
        info = FromBytes<DeviceInfoBlock>(Noise(252, 3));
        cfg = FromBytes<NetConfigBlock>(Noise(128, 4));
        info.abSignature[0] = 0x98;
        info.abSignature[1] = 0x32;
    }
    // What a good file holds: the network block, then the device block.
    std::string Contents() const {
        // 128 bytes of network block and 252 of device block make 380, which puts the signature at
        // offsets 128 and 129 of the file.
        auto bytes = Bytes(cfg);
        const auto infoBytes = Bytes(info);
        bytes.insert(bytes.end(), infoBytes.begin(), infoBytes.end());
        return {bytes.begin(), bytes.end()};
    }
    // Reads into blocks that start as markers, so a refused file provably left them alone.
    bool Read(const std::string& path) {
        readInfo = FromBytes<DeviceInfoBlock>(Noise(252, 9));
        readCfg = FromBytes<NetConfigBlock>(Noise(128, 10));
        const bool ok = ReadTotFile(path, readInfo, readCfg, &error);
        if (!ok) {
            // The seeds 9 and 10 must match those used above, and differ from the constructor's 3
            // and 4 so that markers cannot be mistaken for file contents.
            EXPECT_EQ(Bytes(readInfo), Noise(252, 9));
            EXPECT_EQ(Bytes(readCfg), Noise(128, 10));
            EXPECT_FALSE(error.empty());
        }
        return ok;
    }
    // Sorted because a directory is listed in no fixed order. Tests compare the result with the
    // exact names they expect, which also exposes a leftover temporary file.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    DeviceInfoBlock info{};
    NetConfigBlock cfg{};
    DeviceInfoBlock readInfo{};
    NetConfigBlock readCfg{};
    std::string error;
};

TEST_F(TotFile, WritesTheNetworkBlockThenTheDeviceBlockAndReadsThemBack) {
    const std::string path = dir.File("conf.tot");
    ASSERT_TRUE(WriteTotFile(path, info, cfg, &error)) << error;
    EXPECT_EQ(ReadFile(path), Contents());
    ASSERT_TRUE(Read(path)) << error;
    EXPECT_EQ(Bytes(readInfo), Bytes(info));
    EXPECT_EQ(Bytes(readCfg), Bytes(cfg));
    EXPECT_EQ(Listing(), std::vector<std::string>{"conf.tot"});
}

TEST_F(TotFile, AcceptsWrongChecksumsAndIgnoresBytesAfter380) {
    // XOR with a nonzero value changes the checksum whatever the noise made it. The read must
    // return the wrong values as stored, not corrected ones.
    cfg.byChecksum1 ^= 0xFF;
    cfg.byChecksum2 ^= 0x55;
    WriteFile(dir.File("a.tot"), Contents() + "trailing bytes");
    ASSERT_TRUE(Read(dir.File("a.tot"))) << error;
    EXPECT_EQ(Bytes(readCfg), Bytes(cfg));
}

TEST_F(TotFile, RefusesFilesWithoutSignatureOrFullLength) {
    std::string noSignature = Contents();
    // Both signature bytes are present but in the wrong order. The next file is a single byte
    // short of 380, and missing.tot is never created.
    noSignature[128] = 0x32;
    noSignature[129] = static_cast<char>(0x98);
    WriteFile(dir.File("swapped.tot"), noSignature);
    WriteFile(dir.File("short.tot"), Contents().substr(0, 379));
    WriteFile(dir.File("empty.tot"), "");
    for (const char* name : {"swapped.tot", "short.tot", "empty.tot", "missing.tot"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Read(dir.File(name)));
    }
}

TEST_F(TotFile, RefusesWhatIsNotAReadableRegularFileWithoutBlocking) {
    std::filesystem::create_directory(dir.File("folder.tot"));
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang the test. /dev/zero is readable but is not a regular file.
    ASSERT_EQ(::mkfifo(dir.File("fifo.tot").c_str(), 0600), 0);
    for (const char* name : {"folder.tot", "fifo.tot", "/dev/zero"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Read(name[0] == '/' ? name : dir.File(name)));
    }
    // Loading only reads: a read-only file loads, one this user may not read does not (root
    // reads every file).
    WriteFile(dir.File("readonly.tot"), Contents());
    ::chmod(dir.File("readonly.tot").c_str(), 0444);
    EXPECT_TRUE(Read(dir.File("readonly.tot")));
    if (::geteuid() != 0) {
        WriteFile(dir.File("closed.tot"), Contents());
        ::chmod(dir.File("closed.tot").c_str(), 0);
        EXPECT_FALSE(Read(dir.File("closed.tot")));
    }
}

TEST_F(TotFile, ReplacesAnExistingFileKeepingItsPermissions) {
    const std::string path = dir.File("conf.tot");
    WriteFile(path, "old contents");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(WriteTotFile(path, info, cfg, &error)) << error;
    EXPECT_EQ(ReadFile(path), Contents());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(Listing(), std::vector<std::string>{"conf.tot"});
}

TEST_F(TotFile, WritesThroughASymbolicLink) {
    std::filesystem::create_directory(dir.File("real"));
    // The target does not exist yet, so the write has to create the file the link names and leave
    // the link itself in place.
    std::filesystem::create_symlink(dir.File("real/conf.tot"), dir.File("link.tot"));
    ASSERT_TRUE(WriteTotFile(dir.File("link.tot"), info, cfg, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.tot")));
    EXPECT_EQ(ReadFile(dir.File("real/conf.tot")), Contents());
    // A relative link names a file next to the link.
    std::filesystem::create_symlink("real/other.tot", dir.File("relative.tot"));
    ASSERT_TRUE(WriteTotFile(dir.File("relative.tot"), info, cfg, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("relative.tot")));
    EXPECT_EQ(ReadFile(dir.File("real/other.tot")), Contents());
}

TEST_F(TotFile, AFailedWriteLeavesNoFileAndTheOldOneIntact) {
    EXPECT_FALSE(WriteTotFile(dir.File("no/such/folder/x.tot"), info, cfg, &error));
    EXPECT_FALSE(error.empty());
    std::filesystem::create_directory(dir.File("x.tot"));
    EXPECT_FALSE(WriteTotFile(dir.File("x.tot"), info, cfg, &error));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("x.tot")));
    // Root may write to a read-only file, so this part runs for other users only. Replacing a file
    // by renaming needs write permission on the folder alone, so the refusal shows that the file's
    // own permission counts.
    if (::geteuid() != 0) {
        WriteFile(dir.File("locked.tot"), "keep me");
        ::chmod(dir.File("locked.tot").c_str(), 0444);
        EXPECT_FALSE(WriteTotFile(dir.File("locked.tot"), info, cfg, &error));
        EXPECT_EQ(ReadFile(dir.File("locked.tot")), "keep me");
    }
    for (const auto& name : Listing()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST_F(TotFile, AWriteCutShortByTheFileSizeLimitLeavesTheOldFile) {
    const std::string path = dir.File("conf.tot");
    WriteFile(path, "previous settings");
    // In a child: the limit lets 200 of the 380 bytes through, then the write fails.
    const auto writeCutShort = [&] {
        // Exceeding the limit raises SIGXFSZ, which would kill the process by default. With the
        // signal ignored, the write returns an error that WriteTotFile can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200, 200};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit code 3 stands for a refused write, 0 for one that claimed success. A null error
        // pointer is passed since the parent could not see the message anyway.
        std::_Exit(WriteTotFile(path, info, cfg, nullptr) ? 0 : 3);
    };
    EXPECT_EXIT(writeCutShort(), ::testing::ExitedWithCode(3), "");
    // The child worked in the same folder on disk, so the parent can check here what it left
    // behind.
    EXPECT_EQ(ReadFile(path), "previous settings");
    EXPECT_EQ(Listing(), std::vector<std::string>{"conf.tot"});
}

}  // namespace
