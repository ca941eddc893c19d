// The host's configuration file as the device object leaves it: the eight keys of "TYPE" change,
// every other byte, the mode, the owner and symbolic links stay, and a file that could not be
// read whole is never written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "TestSupport.h"

using testsupport::InChild;
using testsupport::InChildAs;
using testsupport::InChildWithTmpfs;
using testsupport::kNoMountNamespace;
using testsupport::kOtherUser;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class FileDevice : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;
    using CTR750ViaDev::m_nDeviceId;
    using CTR750ViaDev::m_szIpAddress;
};

constexpr int32_t kNewDeviceId = 12;

// Reads the file through a device object, changes the terminal number and destroys the object;
// returns the terminal number read.
int32_t RoundTrip(const std::string& file) {
    FileDevice dev(file.c_str());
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

// What the object meets in the file's bytes and mode: a UTF-8 byte-order mark is read past and
// kept; a UTF-16 file is not read and never written; a NUL inside a value leaves that line as
// it is; a file without write permission stays as it is, for root too.
TEST(ConfigurationFile, EncodingsBytesAndMode) {
    const std::string bom = "\xEF\xBB\xBF";
    const auto utf16le = [](const std::string& ascii) {
        std::string wide = "\xFF\xFE";
        for (const char c : ascii) {
            wide += c;
            wide += '\0';
        }
        return wide;
    };
    const auto utf16be = [](const std::string& ascii) {
        std::string wide = "\xFE\xFF";
        for (const char c : ascii) {
            wide += '\0';
            wide += c;
        }
        return wide;
    };
    const std::string nulAddress = std::string("IPADDRESS=10.0.0.5\0 spare\n", 26);
    const std::string nulPort = std::string("NETPORTNUM=4370\0x\n", 18);
    const std::string tail = "NETPASSWORD=0\nTIMEOUT=5000\nCALLTYPE=5\n";
    struct Case {
        const char* name;
        std::string before;
        mode_t mode;
        int32_t deviceIdRead;
        const char* addressRead;
        std::string after;  // empty: as before
    } cases[] = {
        {"UTF-8 byte-order mark", bom + "[TYPE]\nDEVICEID=3\n", 0644, 3, "192.168.0.9",
         bom + "[TYPE]\n" + AddedKeys("\n")},
        {"UTF-16 LE", utf16le("[TYPE]\r\nDEVICEID=3\r\n"), 0644, 1, "192.168.0.9", ""},
        {"UTF-16 BE", utf16be("[TYPE]\r\nDEVICEID=3\r\n"), 0644, 1, "192.168.0.9", ""},
        {"UTF-16 LE without a byte-order mark", utf16le("[TYPE]\r\nDEVICEID=3\r\n").substr(2), 0644,
         1, "192.168.0.9", ""},
        {"NUL inside values",
         "[TYPE]\nDEVICEID=3\nCOMMPORT=1\nBAUDRATE=38400\n" + nulAddress + nulPort, 0644, 3,
         "10.0.0.5",
         "[TYPE]\nDEVICEID=12\nCOMMPORT=1\nBAUDRATE=38400\n" + nulAddress + nulPort + tail},
        {"no write permission", "[TYPE]\nDEVICEID=3\n", 0444, 3, "192.168.0.9", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("host.ini");
        std::filesystem::remove(file);
        WriteFile(file, c.before);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        {
            FileDevice dev(file.c_str());
            EXPECT_EQ(dev.m_nDeviceId, c.deviceIdRead);
            EXPECT_STREQ(dev.m_szIpAddress, c.addressRead);
            dev.m_nDeviceId = kNewDeviceId;
        }
        EXPECT_EQ(ReadFile(file), c.after.empty() ? c.before : c.after);
    }
}

// A new file holds the network password: only its owner may read it, whatever the umask.
TEST(ConfigurationFile, NewFileIsTheOwnersAlone) {
    TempDir dir;
    const std::string file = dir.File("new/host.ini");
    const mode_t old = umask(0);
    RoundTrip(file);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(ReadFile(file), "[TYPE]\n" + AddedKeys("\n"));
}

// The in-place rewrite (the folder takes no new file from this user) on a file system with no
// room for the longer text: the file stays byte for byte as it was, never cut in a line.
TEST(ConfigurationFile, InPlaceRewriteOnAFullFileSystemKeepsTheFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs and act as a second user";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string mountPoint = dir.File("fs");
    std::filesystem::create_directories(mountPoint);
    // 8 KiB exactly, two whole pages; the object's keys make it longer.
    std::string before = "[TYPE]\r\nDEVICEID=5\r\n[Log]\r\n";
    for (int i = 0; before.size() < 8192 - 40; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "Entry%04d=%020d\r\n", i, i);
        before += line;
    }
    before += "Last=" + std::string(8192 - before.size() - 7, 'x') + "\r\n";
    ASSERT_EQ(before.size(), 8192U);
    const int status = InChildWithTmpfs(mountPoint, "size=64k,mode=0755", [&] {
        const std::string file = mountPoint + "/host.ini";
        WriteFile(file, before);
        if (chown(file.c_str(), kOtherUser, kOtherUser) != 0) {
            return 10;
        }
        testsupport::FillFileSystem(mountPoint);
        const int rewritten = InChildAs(kOtherUser, [&] { return RoundTrip(file) == 5 ? 0 : 1; });
        if (rewritten != 0) {
            return 20 + rewritten;
        }
        return ReadFile(file) == before ? 0 : 2;
    });
    if (status == kNoMountNamespace) {
        GTEST_SKIP() << "unshare(CLONE_NEWNS) or the tmpfs mount was refused";
    }
    EXPECT_EQ(status, 0) << "2: the file changed";
}

// Two processes destroying device objects for as long as a host program edits its own section
// by the README's rule: every update of the host is kept, and the section "TYPE" stays one.
TEST(ConfigurationFile, HostEditingTheFileLosesNoUpdate) {
    TempDir dir("/dev/shm");  // tmpfs: the many syncs cost nothing
    const std::string file = dir.File("host.ini");
    const std::string hostDone = dir.File("host-done");
    WriteFile(file, "[TYPE]\nDEVICEID=1\n[Host]\n");
    constexpr int kUpdates = 1000;
    constexpr int kMostObjects = 100000;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < 3; ++writer) {
        const pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            if (writer == 2) {
                for (int i = 0; i < kUpdates && ok; ++i) {
                    ok = testsupport::AppendLineAsHost(
                        file, "K" + std::to_string(i) + "=" + std::to_string(i));
                }
                WriteFile(hostDone, "");
            } else {
                for (int i = 0; i < kMostObjects && !std::filesystem::exists(hostDone); ++i) {
                    FileDevice dev(file.c_str());
                    dev.m_nDeviceId = 1000000 * (writer + 1) + i;
                }
            }
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string after = ReadFile(file);
    int kept = 0;
    for (int i = 0; i < kUpdates; ++i) {
        const std::string line = "\nK" + std::to_string(i) + "=" + std::to_string(i) + "\n";
        kept += after.find(line) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(kept, kUpdates) << "updates of the host kept";
    EXPECT_EQ(after.find("[TYPE]"), after.rfind("[TYPE]"));
    EXPECT_NE(after.find("\nDEVICEID="), std::string::npos);
}

// In a sticky folder everyone may write (/tmp), a link that another user planted, before the
// object read the file or while it was absent, is not followed by root: the file counts as
// unreadable and nothing is written where the link points. Links that the folder's owner or the
// caller made are followed, as the kernel's protected_symlinks rule has it.
TEST(ConfigurationFile, LinkPlantedInAStickyFolderIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, and a second user (uid " << kOtherUser << ") to plant links";
    }
    struct Case {
        const char* name;
        uid_t folderOwner;
        uid_t planter;
        bool beforeReading;
        bool followed;
    } cases[] = {
        {"another user's link, planted before", 0, kOtherUser, true, false},
        {"another user's link, planted while the file is absent", 0, kOtherUser, false, false},
        {"the caller's own link", 0, 0, true, true},
        {"the folder owner's link", kOtherUser, kOtherUser, true, true},
    };
    const std::string secretText = "[Other]\nA=1\n[TYPE]\nDEVICEID=4\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir shared;
        ASSERT_EQ(chown(shared.Path().c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
        TempDir elsewhere;
        const std::string secret = elsewhere.File("secret");
        WriteFile(secret, secretText);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        // Absent until the link is planted: no folder, no file may appear there.
        const std::string target = c.beforeReading ? secret : elsewhere.File("made/new.ini");
        const std::string link = shared.File("host.ini");
        const auto plant = [&] {
            if (c.planter == 0) {
                return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1;
            }
            return InChildAs(c.planter,
                             [&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; });
        };
        if (c.beforeReading) {
            ASSERT_EQ(plant(), 0);
        }
        {
            FileDevice dev(link.c_str());
            EXPECT_EQ(dev.m_nDeviceId, c.followed ? 4 : 1);
            dev.m_nDeviceId = kNewDeviceId;
            if (!c.beforeReading) {
                ASSERT_EQ(plant(), 0);
            }
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (c.followed) {
            EXPECT_EQ(ReadFile(secret),
                      "[Other]\nA=1\n[TYPE]\nDEVICEID=12\n" + WithoutFirstLine(AddedKeys("\n")));
        } else {
            EXPECT_EQ(ReadFile(secret), secretText);
            EXPECT_FALSE(std::filesystem::exists(elsewhere.File("made")));
        }
    }
}

// A writer killed while it writes (here by the file size limit, in the middle of its temporary
// file) leaves that file behind; the next write removes it. A live writer's file stays.
TEST(ConfigurationFile, NextWriteRemovesWhatAKilledWriterLeft) {
    TempDir dir;
    const std::string file = dir.File("host.ini");
    WriteFile(file, LargeFile(6));
    const std::string live = dir.File("host.ini.1-7.tmp");  // process 1 does not die
    WriteFile(live, "x");
    const int status = InChild([&] {
        const rlimit noCore{0, 0};
        const rlimit oneMegabyte{1 << 20, 1 << 20};
        setrlimit(RLIMIT_CORE, &noCore);
        setrlimit(RLIMIT_FSIZE, &oneMegabyte);
        RoundTrip(file);
        return 0;
    });
    EXPECT_EQ(status, -1) << "the writer was not killed";
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name != "host.ini" && entry.path().string() != live) {
                names.push_back(name);
            }
        }
        return names;
    };
    ASSERT_EQ(leftovers().size(), 1U) << "the killed writer left no file";
    EXPECT_EQ(ReadFile(file), LargeFile(6));

    EXPECT_EQ(RoundTrip(file), 6);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(ReadFile(file), LargeFile(kNewDeviceId) + WithoutFirstLine(AddedKeys("\n")));
}
