// The udev probe against disk images, checked against what the library itself accepts, and the
// rules' USB IDs against the library's list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct ProbeResult {
    int code = -1;  // -1: killed after hanging, or did not start
    std::string out;
};

// Runs the probe with `args`; a probe still running after two seconds is killed.
ProbeResult RunProbe(const std::vector<std::string>& args) {
    ProbeResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{PROBE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PROBE_PROGRAM, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            hung = true;
            break;
        }
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (hung) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What the library makes of the image as drive 1.
int32_t LibraryConnects(const std::string& image) {
    ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
    CTR750ViaDev device;
    const int32_t result = device.DX_ConnectUMS(1);
    device.DX_DisConnect();
    return result;
}

void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

constexpr uint64_t kSignatureOffset = 0x100000;

struct ImageCase {
    const char* name;
    void (*make)(const std::string& path);
    bool terminal;
};

const ImageCase kImages[] = {
    {"terminal", [](const std::string& p) { ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p)); },
     true},
    {"last signature byte differs",
     [](const std::string& p) {
         ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(p));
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
         ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(kSignatureOffset + 511)), 0);
     },
     false},
};

TEST(UdevProbe, AgreesWithTheLibraryAndLeavesTheDiskAsItWas) {
    TempDir dir;
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File("disk.img");
        std::remove(image.c_str());
        c.make(image);
        // Read-only, as udev may meet a write-protected disk.
        ASSERT_EQ(chmod(image.c_str(), 0444), 0);
        const std::string before = ReadFile(image);

        const ProbeResult probe = RunProbe({image});
        EXPECT_EQ(probe.code, 0);
        EXPECT_EQ(probe.out, c.terminal ? "TR750VIADEV_UMS=1\n" : "");
        EXPECT_EQ(ReadFile(image), before);

        ASSERT_EQ(chmod(image.c_str(), 0644), 0);
        EXPECT_EQ(LibraryConnects(image) == DX_OK, c.terminal);
    }
}

TEST(UdevProbe, RefusesWhatIsNotADiskWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         {fifo, std::string("/dev/null"), dir.Path().string(), dir.File("missing")}) {
        SCOPED_TRACE(path);
        const ProbeResult probe = RunProbe({path});
        EXPECT_EQ(probe.code, 1);
        EXPECT_EQ(probe.out, "");
    }
}

TEST(UdevProbe, UsageAndVersion) {
    EXPECT_EQ(RunProbe({}).code, 2);
    EXPECT_EQ(RunProbe({"a", "b"}).code, 2);
    EXPECT_EQ(RunProbe({"--bogus"}).code, 2);
    const ProbeResult version = RunProbe({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("tr750viadev-probe ") + TR750VIADEV_VERSION + "\n");
}

// Exposes the library's own match of a hardware ID.
class UsbIdMatcher : public CTR750ViaDev {
public:
    using CTR750ViaDev::FindOfUSBSerialDevice;
};

TEST(UdevRules, NameExactlyTheLibrarysUsbSerialDevices) {
    const std::string rules = ReadFile(RULES_TEMPLATE);
    const std::regex idPair(
        R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})")re");
    UsbIdMatcher matcher;
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), idPair);
         it != std::sregex_iterator(); ++it) {
        std::string id = "USB\\VID_" + (*it)[1].str() + "&PID_" + (*it)[2].str();
        for (char& ch : id) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_GE(matcher.FindOfUSBSerialDevice(id.c_str()), 1) << id;
        ids.insert(id);
    }
    // The library knows three; none is left out.
    EXPECT_EQ(ids.size(), 3U);
    EXPECT_NE(rules.find("IMPORT{program}=\"@PROBE@ $devnode\""), std::string::npos);
}

}  // namespace
