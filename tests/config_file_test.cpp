// The host's configuration file as the device object leaves it: the eight keys of "TYPE" change,
// every other byte, the mode, the owner and symbolic links stay, and a file that could not be
// read whole is never written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "TR750ViaDev.h"
#include "TestSupport.h"

using testsupport::InChildAs;
using testsupport::kOtherUser;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class Device : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::m_nDeviceId;
};

constexpr int32_t kNewDeviceId = 12;

// Reads the file through a device object, changes the terminal number and destroys the object;
// returns the terminal number read.
int32_t RoundTrip(const std::string& file) {
    Device dev(file.c_str());
    const int32_t read = dev.m_nDeviceId;
    dev.m_nDeviceId = kNewDeviceId;
    return read;
}

// The "TYPE" keys a device object adds to a file that lacks them, with the terminal number set.
std::string AddedKeys(const std::string& eol) {
    std::string text;
    for (const char* line : {"DEVICEID=12", "COMMPORT=1", "BAUDRATE=38400", "IPADDRESS=192.168.0.9",
                             "NETPORTNUM=5005", "NETPASSWORD=0", "TIMEOUT=5000", "CALLTYPE=5"}) {
        text += line + eol;
    }
    return text;
}

// About 2 MB of another section's keys, then "TYPE" with one key.
std::string LargeFile(int32_t deviceId) {
    std::string text = "[Log]\n";
    char line[80];
    for (int i = 0; i < 40000; ++i) {
        std::snprintf(line, sizeof line, "Entry%05d=%040d\n", i, i);
        text += line;
    }
    return text + "[TYPE]\nDEVICEID=" + std::to_string(deviceId) + "\n";
}

std::string WithoutFirstLine(const std::string& text) {
    return text.substr(text.find('\n') + 1);
}

}  // namespace

TEST(ConfigurationFile, OnlyTheEightKeysChange) {
    const std::string full =
        "COMMPORT=2\nBAUDRATE=19200\nIPADDRESS=10.0.0.5\nNETPORTNUM=4370\nNETPASSWORD=77\n"
        "TIMEOUT=8000\nCALLTYPE=2\n";
    const std::string fullCrLf =
        "COMMPORT=2\r\nBAUDRATE=19200\r\nIPADDRESS=10.0.0.5\r\nNETPORTNUM=4370\r\n"
        "NETPASSWORD=77\r\nTIMEOUT=8000\r\n";
    struct Case {
        const char* name;
        std::string before;
        int32_t deviceIdRead;
        std::string after;
    } cases[] = {
        {"comments, blank lines and other sections",
         "; host settings\n[Host]\nName=front ; kept as it is\n\n[TYPE]\n; the terminal\n"
         "DEVICEID = 3\n" +
             full + "\n[Other]\nDEVICEID=99\n",
         3,
         "; host settings\n[Host]\nName=front ; kept as it is\n\n[TYPE]\n; the terminal\n"
         "DEVICEID = 12\n" +
             full + "\n[Other]\nDEVICEID=99\n"},
        {"CRLF line endings, a key in other case, a missing key",
         "[Host]\r\nName=front\r\n\r\n[type]\r\n  deviceid=3  \r\n" + fullCrLf + "\r\n", 3,
         "[Host]\r\nName=front\r\n\r\n[type]\r\n  deviceid=12\r\n" + fullCrLf +
             "CALLTYPE=5\r\n\r\n"},
        {"duplicate keys: the first counts and is the one changed",
         "[TYPE]\nDEVICEID=4\nDEVICEID=8\nCOMMPORT=3\nCOMMPORT=4\n", 4,
         "[TYPE]\nDEVICEID=12\nDEVICEID=8\nCOMMPORT=3\nCOMMPORT=4\n" +
             WithoutFirstLine(WithoutFirstLine(AddedKeys("\n")))},
        {"no section TYPE, no line break at the end", "[Host]\nName=x", 1,
         "[Host]\nName=x\n[TYPE]\n" + AddedKeys("\n")},
        {"missing keys go after the section's last key, in table order",
         "[TYPE]\nTIMEOUT=7000\n\n; next\n[Next]\nA=1\n", 1,
         "[TYPE]\nTIMEOUT=7000\nDEVICEID=12\nCOMMPORT=1\nBAUDRATE=38400\nIPADDRESS=192.168.0.9\n"
         "NETPORTNUM=5005\nNETPASSWORD=0\nCALLTYPE=5\n\n; next\n[Next]\nA=1\n"},
        {"empty file", "", 1, "[TYPE]\n" + AddedKeys("\n")},
        {"2 MB file", LargeFile(6), 6, LargeFile(kNewDeviceId) + WithoutFirstLine(AddedKeys("\n"))},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("host.ini");
        WriteFile(file, c.before);
        EXPECT_EQ(RoundTrip(file), c.deviceIdRead);
        const std::string after = ReadFile(file);
        if (after.size() > 4096) {
            EXPECT_TRUE(after == c.after) << after.size() << " bytes, expected " << c.after.size();
        } else {
            EXPECT_EQ(after, c.after);
        }
    }
}

TEST(ConfigurationFile, KeepsModeOwnerAndSymbolicLinks) {
    TempDir dir;
    const std::string before = "[TYPE]\nNETPASSWORD=4711\nDEVICEID=2\n";
    // The password stays where it was; the rest of the table follows the last key.
    const std::string expected =
        "[TYPE]\nNETPASSWORD=4711\nDEVICEID=12\nCOMMPORT=1\nBAUDRATE=38400\n"
        "IPADDRESS=192.168.0.9\nNETPORTNUM=5005\nTIMEOUT=5000\nCALLTYPE=5\n";

    const std::string secret = dir.File("secret.ini");
    WriteFile(secret, before);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(secret.c_str(), kOtherUser, kOtherUser), 0);
    }
    EXPECT_EQ(RoundTrip(secret), 2);
    EXPECT_EQ(ReadFile(secret), expected);
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    if (root) {
        EXPECT_EQ(st.st_uid, kOtherUser);
        EXPECT_EQ(st.st_gid, kOtherUser);
    }

    // The write goes to the link's target; the link stays a link.
    std::filesystem::create_directories(dir.File("real"));
    const std::string target = dir.File("real/host.ini");
    const std::string link = dir.File("host.ini");
    WriteFile(target, before);
    std::filesystem::create_symlink("real/host.ini", link);
    EXPECT_EQ(RoundTrip(link), 2);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(target), expected);
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("real")),
                            std::filesystem::directory_iterator()),
              1);
}

// A folder, a FIFO or a file that cannot be read is not a configuration file to rewrite: the
// object reads defaults and leaves the path as it was. (A FIFO opened for reading would block.)
TEST(ConfigurationFile, NeverWritesWhatItCouldNotReadWhole) {
    TempDir dir;
    const std::string folder = dir.File("folder.ini");
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/inside", "x");
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    EXPECT_EQ(RoundTrip(folder), 1);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(ReadFile(folder + "/inside"), "x");

    EXPECT_EQ(RoundTrip(fifo), 1);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// What a user who is not root meets: a file it may write in a folder it may not (rewritten in
// place), and a file it may write but not read (left alone).
TEST(ConfigurationFile, AsAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user (uid " << kOtherUser << ")";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);

    const std::string locked = dir.File("locked");
    const std::string inLocked = locked + "/host.ini";
    std::filesystem::create_directories(locked);
    WriteFile(inLocked, "; mine\r\n[TYPE]\r\nDEVICEID=5\r\n");
    ASSERT_EQ(chown(inLocked.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(locked.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat(inLocked.c_str(), &before), 0);

    const std::string writeOnly = dir.File("write-only.ini");
    const std::string secret = "[Host]\nKey=1\n[TYPE]\nDEVICEID=5\n";
    WriteFile(writeOnly, secret);
    ASSERT_EQ(chown(writeOnly.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(writeOnly.c_str(), 0200), 0);

    EXPECT_EQ(InChildAs(kOtherUser, [&] { return RoundTrip(inLocked) == 5 ? 0 : 1; }), 0);
    EXPECT_EQ(ReadFile(inLocked),
              "; mine\r\n[TYPE]\r\nDEVICEID=12\r\n" + WithoutFirstLine(AddedKeys("\r\n")));
    struct stat after {};
    ASSERT_EQ(stat(inLocked.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten in place

    EXPECT_EQ(InChildAs(kOtherUser, [&] { return RoundTrip(writeOnly) == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(ReadFile(writeOnly), secret);
}
