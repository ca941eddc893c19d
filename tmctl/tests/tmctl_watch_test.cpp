// tmctl list --watch and tmctl wait, run as a user runs them. No device can be plugged in here:
// the terminal's disk is a disk image named by DEVLINK_UMS_DRIVES and the USB serial device a
// FAKE sysfs tree (DEVLINK_SYSFS_ROOT, DEVLINK_DEV_ROOT), so tmctl watches by its once-a-second
// look, as it does wherever no udev daemon runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BuiltFile.h"
#include "SerialSupport.h"
#include "TestSupport.h"
#include "TmctlRun.h"
#include "UmsTerminal.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::MsSince;
using testsupport::ScopedEnv;
using tmctltest::ParseJson;
using tmctltest::SharedDir;
using tmctltest::Tmctl;
using tmctltest::ToolRun;
using Clock = std::chrono::steady_clock;

// tmctl running in the background, its standard output read line by line as it comes.
class RunningTmctl {
public:
    // Forks, then runs tmctl with its standard output on a pipe. When no pipe can be made it
    // returns early with both members at -1, so the destructor has nothing to kill or close.
    explicit RunningTmctl(const std::vector<std::string>& args) {
        // Built before the fork: the child must not allocate.
        std::vector<std::string> words =
            testsupport::ProgramWords(testsupport::BuiltFile(TMCTL_PROGRAM), args);
        std::vector<char*> argv = testsupport::ExecArgs(words);
        int out[2];
        // O_CLOEXEC closes both pipe ends in the child at exec; the copy dup2 makes does not carry
        // the flag, so standard output stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit skips the exit handlers and buffered output that the
            // child copied from the test process.
            _exit(127);
        }
        // While the parent held the write end, read would never report the end of the output.
        close(out[1]);
        m_out = out[0];
    }
    // Kills a tmctl that still runs, as a watch with time left does, and reaps it so no zombie
    // stays behind.
    ~RunningTmctl() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    RunningTmctl(const RunningTmctl&) = delete;
    RunningTmctl& operator=(const RunningTmctl&) = delete;

    // The next whole line, or nothing when none came within `limit` or the output ended.
    std::optional<std::string> NextLine(milliseconds limit) {
        // Fixed once, so output that trickles in without a newline cannot stretch the limit.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // One read may bring two lines: of "a\nb\n" the first call returns "a", and the next
            // returns "b" from the buffer without polling.
            if (const size_t end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd readable{m_out, POLLIN, 0};
            // The test for zero or less also keeps a negative timeout from poll, which would wait
            // without end.
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[1024];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            // Zero is the end of the output. Text after the last newline stays in the buffer and
            // is not returned.
            if (n <= 0) {
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Its exit status; -1 when it did not exit by itself within `limit`.
    int Exit(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        // With WNOHANG, 0 means that the child is still running, so this looks again every 20 ms.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                // m_pid is kept, so the destructor still kills and reaps the process.
                return -1;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        // The process is reaped and its number may be used again; -1 keeps the destructor from
        // signalling a stranger.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    // Bytes already read but not yet returned by NextLine.
    std::string m_buffer;
};

// Drives a.img and b.img in a folder any user may enter, and an empty USB tree.
class TmctlWatch : public ::testing::Test {
protected:
    std::string Image(const char* name) const { return m_dir.File(name); }
    // A failed ASSERT leaves this helper but not the test that called it.
    void MakeTerminalDisk(const char* name) const {
        ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(Image(name)));
    }
    // An ordinary file stands in for the serial line. The vendor and product numbers come back in
    // the expected hardware_id, and ports.ini ties COM 2 to the node.
    void AddUsbSerial() {
        testsupport::WriteFile(m_dir.File("line"), "");
        m_tree.Add({"1-4", "0624", "2188", "0100", "ttyACM0", "cdc_acm", m_dir.File("line")});
        serialtest::WritePorts(m_dir.File("ports.ini"), 2, m_tree.Node("ttyACM0"), std::nullopt);
    }

    // Declared first because the initializers below build their paths from it, and members are
    // initialized in declaration order.
    SharedDir m_dir;
    // Neither image exists yet; each test creates the ones it wants tmctl to find. The variables
    // are set before tmctl starts, so it inherits them.
    ScopedEnv m_drives{"DEVLINK_UMS_DRIVES", Image("a.img") + ":" + Image("b.img")};
    ScopedEnv m_ports{"DEVLINK_PORTS_FILE", m_dir.File("ports.ini")};
    serialtest::SysfsTree m_tree{m_dir.Path()};
};

TEST_F(TmctlWatch, ListWatchPrintsALinePerTerminalThatIsThereComesOrGoes) {
    MakeTerminalDisk("a.img");
    AddUsbSerial();
    // The waits below add up to at most 2 * 5000 + 2 * 3000 + 1200 = 17200 ms, so the watch does
    // not run out of time first. The destructor ends it.
    RunningTmctl watch({"--timeout", "20000", "list", "--watch"});
    std::vector<json> lines;
    for (int i = 0; i < 2; ++i) {
        const auto line = watch.NextLine(milliseconds(5000));
        ASSERT_TRUE(line) << "no present line";
        lines.push_back(json::parse(*line));
    }
    // The disk is expected ahead of the serial device. Comparing parsed JSON leaves the order of
    // the keys open.
    EXPECT_EQ(
        lines[0],
        json({{"event", "present"}, {"kind", "ums"}, {"path", Image("a.img")}, {"access", "ok"}}));
    EXPECT_EQ(lines[1], json({{"event", "present"},
                              {"kind", "usb"},
                              {"path", m_tree.Node("ttyACM0")},
                              {"hardware_id", "USB\\VID_0624&PID_2188"},
                              {"com", 2},
                              {"access", "ok"}}));

    // Each change comes on the next look, within a second.
    const auto start = Clock::now();
    // b.img is created before a.img is removed, yet the line for the terminal that went is
    // expected first.
    MakeTerminalDisk("b.img");
    std::filesystem::remove(Image("a.img"));
    std::vector<std::string> changes;
    for (int i = 0; i < 2; ++i) {
        const auto line = watch.NextLine(milliseconds(3000));
        ASSERT_TRUE(line) << "no line for a change";
        const json change = json::parse(*line);
        changes.push_back(change["event"].get<std::string>() + " " +
                          change["path"].get<std::string>());
    }
    // Leaves room for the one-second look and for a slow machine.
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_EQ(changes,
              (std::vector<std::string>{"went " + Image("a.img"), "appeared " + Image("b.img")}));
    // A plain disk is no terminal's: nothing until the end.
    ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(Image("a.img"), 0x200000, "NOSIG"));
    // 1200 ms is longer than the second between looks, so a look falls inside it.
    EXPECT_FALSE(watch.NextLine(milliseconds(1200)));
}

// Running out of time is a normal end for a watch, with status 0, whereas wait reports 3.
TEST_F(TmctlWatch, ListWatchEndsWhenItsTimeRunsOut) {
    MakeTerminalDisk("b.img");
    const auto start = Clock::now();
    const ToolRun run = Tmctl({"--timeout", "300", "list", "--watch"});
    EXPECT_EQ(run.exit, 0) << run.err;
    // The terminal is there from the start, but a watch still uses up its whole time.
    EXPECT_GE(MsSince(start), 300);
    // Compared as raw text, which also fixes the key order and the one-line form that scripts
    // read.
    EXPECT_EQ(run.out, R"({"event":"present","kind":"ums","path":")" + Image("b.img") +
                           R"(","access":"ok"})" + "\n");
}

// With both kinds of terminal present, wait picks the disk unless --link usb asks for the serial
// device.
TEST_F(TmctlWatch, WaitReturnsAtOnceWhenATerminalIsThere) {
    MakeTerminalDisk("b.img");
    AddUsbSerial();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {{"--timeout", "10000", "wait"}, "terminal: ums " + Image("b.img") + "\n"},
             {{"wait"}, "terminal: ums " + Image("b.img") + "\n"},
             {{"--link", "usb", "--timeout", "10000", "wait"},
              "terminal: usb " + m_tree.Node("ttyACM0") + " (COM2)\n"},
         }) {
        const auto start = Clock::now();
        const ToolRun run = Tmctl(c.args);
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        // Far below the 10000 ms limit, so a wait that slept until its limit would fail here.
        EXPECT_LT(MsSince(start), 2000);
    }
    const ToolRun run = Tmctl({"--link", "ums", "--json", "wait"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ParseJson(run), json({{"link", "ums"},
                                    {"reachable", true},
                                    {"kind", "ums"},
                                    {"path", Image("b.img")},
                                    {"access", "ok"}}));
}

TEST_F(TmctlWatch, WaitEndsWhenATerminalComes) {
    RunningTmctl wait({"--timeout", "10000", "wait"});
    // Gives tmctl time to start and look once while there is no disk, so that the wait itself is
    // tried.
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = Clock::now();
    MakeTerminalDisk("b.img");
    const auto line = wait.NextLine(milliseconds(5000));
    ASSERT_TRUE(line);
    // NextLine strips the newline, so the expected text has none.
    EXPECT_EQ(*line, "terminal: ums " + Image("b.img"));
    EXPECT_EQ(wait.Exit(milliseconds(2000)), 0);
    EXPECT_LT(MsSince(start), 2500);
}

TEST_F(TmctlWatch, WaitTimesOutWithTheCause) {
    MakeTerminalDisk("a.img");  // a disk only: no USB serial port comes
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    // Status 3 means the time ran out; 2 means the arguments were refused. The err text need only
    // occur somewhere in the message.
    for (const Case& c : std::vector<Case>{
             {{"--timeout", "300", "--link", "usb", "wait"},
              3,
              "tmctl: terminal not reachable: absent (none came within 300 ms)\n"},
             {{"--link", "tcp:127.0.0.1", "wait"},
              2,
              "tmctl: wait watches the USB links only: --link ums or --link usb\n"},
             {{"--link", "com:1", "--timeout", "300", "wait"}, 2, "USB links only"},
             {{"--timeout", "600001", "wait"}, 2, "600001"},
         }) {
        SCOPED_TRACE(testsupport::CommandText(c.args));
        const auto start = Clock::now();
        const ToolRun run = Tmctl(c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_LT(MsSince(start), 3000);
        // Just the case that really waits must have used its 300 ms; refused arguments may end at
        // once.
        if (c.exit == 3) {
            EXPECT_GE(MsSince(start), 300);
        }
    }
    const ToolRun run = Tmctl({"--json", "--timeout", "200", "--link", "usb", "wait"});
    EXPECT_EQ(run.exit, 3);
    // The keys of every failure tmctl reports, then why the terminal was not reached.
    EXPECT_EQ(ParseJson(run),
              json({{"link", "usb"},
                    {"result", -2},
                    {"result_name", "DX_ERR_CONNECT"},
                    {"error", "terminal not reachable: absent (none came within 200 ms)"},
                    {"reachable", false},
                    {"cause", "absent"},
                    {"detail", "none came within 200 ms"}}));
}

// A disk that is present but closed to the user must be reported as a permission problem, not as
// an absent terminal.
TEST_F(TmctlWatch, WaitNamesADiskThisUserMayNotRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    MakeTerminalDisk("a.img");
    // Mode 0600 leaves the image to its owner, root, so the second user is refused.
    chmod(Image("a.img").c_str(), 0600);
    const ToolRun run = Tmctl({"--timeout", "300", "wait"}, true);
    // Tells a missing second account apart from a wrong exit status of tmctl.
    ASSERT_NE(run.exit, testsupport::kNoSuchUser);
    EXPECT_EQ(run.exit, 3);
    EXPECT_NE(run.err.find("tmctl: terminal not reachable: permission denied: " + Image("a.img")),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("this user may not open it"), std::string::npos) << run.err;
}

}  // namespace
