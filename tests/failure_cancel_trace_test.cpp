// Why a call failed, stopping a call and seeing the wire: the failure record, the cancel and the
// trace hook of a device object, against the simulated terminal on a pseudo-terminal, on
// 127.0.0.1 over TCP and UDP, and on a disk image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverShim.h"
#include "ModemSupport.h"
#include "NetSim.h"
#include "SerialSupport.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "serial/SerialLink.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::UmsSim;

// A cancel must end the running operation within this; the slack is a loaded machine's wake-up.
constexpr int64_t kCancelLimitMs = 50;
constexpr int64_t kCancelSlackMs = 30;

// Returns a copy of the record, so a test can go on using the device while it still checks the
// earlier failure. The cause that DX_GetLastFailure also returns is dropped here; tests that want
// only the cause pass null instead.
dx_failure FailureOf(const CTR750ViaDev& dev) {
    dx_failure failure{};
    dev.DX_GetLastFailure(&failure);
    return failure;
}

// Puts the whole record into one line of text for the message of a failed expectation, so a wrong
// cause is shown together with the errno, place and message that came with it.
std::string Describe(const dx_failure& f) {
    return "result " + std::to_string(f.result) + ", cause " + std::to_string(f.cause) +
           ", errno " + std::to_string(f.error_number) + ", where '" + f.where + "', '" +
           f.message + "'";
}

// A port of 127.0.0.1 on which nothing listens.
int32_t ClosedTcpPort() {
    // Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
    // again, so a connect to the returned number is answered with a reset, which the caller sees
    // as ECONNREFUSED.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = tmsim::LoopbackAddress(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A fatal gtest assertion compiles only in a function that returns void, so a failed
        // set-up ends the process here.
        std::abort();
    }
    const int32_t port = tmsim::LocalPort(fd);
    close(fd);
    return port;
}

std::string NetWhere(int32_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// ---- the failure record ----

struct CauseCase {
    const char* name;
    std::function<int32_t(CTR750ViaDev&)> call;  // the failing operation
    // Expected twice: as the return value of the call and as the result stored in the record.
    int32_t result;
    dx_cause cause;
    // Compared whenever it is not negative, so 0 is a real expectation: the record must hold no
    // system error.
    int error;          // -1: any
    std::string where;  // exact
};

// Runs each case on a device of its own, so no record of an earlier case can satisfy a later one.
// The return value, the record and the cause must all tell the same story.
void RunCauses(const std::vector<CauseCase>& cases) {
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTR750ViaDev dev;
        EXPECT_EQ(c.call(dev), c.result);
        const dx_failure f = FailureOf(dev);
        // Asked after FailureOf has already fetched the record, so this also shows that reading a
        // failure does not clear it.
        EXPECT_EQ(dev.DX_GetLastFailure(nullptr), c.cause) << Describe(f);
        EXPECT_EQ(f.result, c.result);
        if (c.error >= 0) {
            EXPECT_EQ(f.error_number, c.error) << Describe(f);
        }
        EXPECT_EQ(std::string(f.where), c.where) << Describe(f);
        EXPECT_GT(std::strlen(f.message), 0U);
        // The message must be a single line, fit to be put into a log line as it is.
        EXPECT_EQ(std::strchr(f.message, '\n'), nullptr);
        dev.DX_DisConnect();
    }
}

// Covers failures that arise before any exchange can take place. The table mixes kinds on purpose:
// a system error with its errno, a bad argument, and cases where no system call failed, which
// expect errno 0 and an empty place.
TEST(FailureRecord, EachLinkNamesWhyItsConnectFailed) {
    serialtest::SerialSim serial;
    UmsSim ums;
    const std::string pty = serial.Terminal().SlavePath();
    const int32_t closed = ClosedTcpPort();
    // Another program's hold on the line and on the disk.
    const int lineHolder = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An open descriptor alone blocks nobody. The hold begins with flock in the two busy cases, so
    // the cases before them run with the line and the disk free.
    const int diskHolder = open(ums.Image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lineHolder, 0);
    ASSERT_GE(diskHolder, 0);
    const std::string missing = ums.Dir().File("missing.img");
    // The expected place is the path the device tried, not the argument it was given: serial port
    // number 99 must show up as /dev/ttyS98, one lower. The lambdas capture by reference, so the
    // simulators and both holder descriptors have to stay alive until RunCauses returns.
    RunCauses({
        {"refused TCP port",
         [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", closed, 0, 5000); },
         DX_ERR_CONNECT, DX_CAUSE_REFUSED, ECONNREFUSED, NetWhere(closed)},
        {"address that is no IPv4 address",
         [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "terminal.invalid", 5005, 0, 5000); },
         DX_ERR_CONNECT, DX_CAUSE_BAD_ARGUMENT, -1, "terminal.invalid:5005"},
        {"missing serial port",
         [&](CTR750ViaDev& d) { return d.DX_ConnectComm(1, 99, 115200, nullptr, 0, 3000); },
         DX_ERR_CONNECT, DX_CAUSE_ABSENT, ENOENT, "/dev/ttyS98"},
        {"missing disk",
         [&](CTR750ViaDev& d) {
             // Replaces the drive list for this one call. The scope ends with the lambda, which
             // matters because the busy-disk case further down expects the simulator's own image
             // to be found again.
             const ScopedEnv drives("DEVLINK_UMS_DRIVES", missing);
             return d.DX_ConnectUMS(1);
         },
         DX_ERR_CONNECT, DX_CAUSE_ABSENT, ENOENT, missing},
        {"no USB serial device",
         [&](CTR750ViaDev& d) {
             // An empty directory stands in for the sysfs tree, so the search finds no device.
             // There is then no path to name and no errno to report, hence the 0 and the empty
             // place in the expectation.
             TempDir dir;
             const serialtest::SysfsTree tree(dir.Path());
             return d.DX_ConnectUSB(1);
         },
         DX_ERR_CONNECT, DX_CAUSE_ABSENT, 0, ""},
        {"exchange before a connect",
         [](CTR750ViaDev& d) { return d.DX_SendCommandToTM(1, 129, 0, nullptr, nullptr, 0); },
         DX_ERR_CONNECT, DX_CAUSE_NOT_CONNECTED, 0, ""},
        {"busy serial port",
         [&](CTR750ViaDev& d) {
             // A flock belongs to the open file description, not to the process, so this
             // descriptor conflicts with the one the device opens even though both live in the
             // same process.
             flock(lineHolder, LOCK_EX | LOCK_NB);
             // The result is kept in a variable so that the lock is released before the lambda
             // returns; otherwise the line would stay held after this case.
             const int32_t result = d.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 3000);
             flock(lineHolder, LOCK_UN);
             return result;
         },
         DX_ERR_CONNECT, DX_CAUSE_BUSY, EWOULDBLOCK, pty},
        {"busy disk",
         [&](CTR750ViaDev& d) {
             flock(diskHolder, LOCK_EX | LOCK_NB);
             const int32_t result = d.DX_ConnectUMS(1);
             flock(diskHolder, LOCK_UN);
             return result;
         },
         DX_ERR_CONNECT, DX_CAUSE_BUSY, EWOULDBLOCK, ums.Image()},
    });
    // Closed only after the table has run, since the busy cases lock through these two
    // descriptors.
    close(lineHolder);
    close(diskHolder);
}

// Takes one connection per link through three exchanges: no answer, a refusal, then a success.
// That the later two get their answers also shows that a time-out leaves the connection usable.
TEST(FailureRecord, ExchangesNameASilentTerminalARefusalAndASuccessClearsIt) {
    nettest::NetSim net;
    serialtest::SerialSim serial;
    UmsSim ums;
    const auto silent = testsupport::Fault([](tmsim::Faults& f) { f.noReply = true; });
    // Status 0 in the reply is the terminal's refusal, which must come back as DX_ERR_REFUSED,
    // distinct from the DX_ERR_SEND of a terminal that stays silent.
    const auto refuse = testsupport::Fault([](tmsim::Faults& f) { f.status = 0; });
    struct Link {
        const char* name;
        std::function<int32_t(CTR750ViaDev&)> connect;
        // A reference to the simulator behind the link. The tcp and udp rows share one state, so
        // each pass must leave it without faults for the next.
        tmsim::TerminalState& state;
        // The silent exchange waits this long in full, so it is kept short. The refused and the
        // successful exchange end with their answer and pass 0 instead.
        uint32_t timeout;
        std::string where;
    };
    const std::vector<Link> links = {
        {"tcp", [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 0, 0); },
         net.State(), 200, NetWhere(net.Port())},
        {"udp", [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 1, 0); },
         net.State(), 200, NetWhere(net.Port())},
        {"serial",
         [&](CTR750ViaDev& d) { return d.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0); },
         serial.State(), 100, serial.Terminal().SlavePath()},
        {"mass storage", [](CTR750ViaDev& d) { return d.DX_ConnectUMS(1); }, ums.State(), 100,
         ums.Image()},
    };
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        CTR750ViaDev dev;
        ASSERT_EQ(link.connect(dev), DX_OK);
        // A successful connect leaves no failure behind, so whatever the record holds next comes
        // from the silent exchange.
        EXPECT_EQ(dev.DX_GetLastFailure(nullptr), DX_CAUSE_NONE);

        link.state.SetFaults(silent);
        // An arbitrary mark. With no answer the caller's status must stay as it was, so 7 is
        // expected again below.
        uint16_t status = 7;
        EXPECT_EQ(dev.DX_SendCommandToTM(1, 129, 0, &status, nullptr, link.timeout), DX_ERR_SEND);
        dx_failure f = FailureOf(dev);
        EXPECT_EQ(f.cause, DX_CAUSE_NO_ANSWER) << Describe(f);
        EXPECT_EQ(f.result, DX_ERR_SEND);
        EXPECT_EQ(std::string(f.where), link.where);
        EXPECT_EQ(status, 7);

        link.state.SetFaults(refuse);
        EXPECT_EQ(dev.DX_SendCommandToTM(1, 129, 0, &status, nullptr, 0), DX_ERR_REFUSED);
        f = FailureOf(dev);
        EXPECT_EQ(f.cause, DX_CAUSE_TERMINAL_REFUSED) << Describe(f);
        EXPECT_EQ(f.result, DX_ERR_REFUSED);

        // Default faults make the terminal answer normally again. The success must then empty
        // every field of the record, not just the cause, and the next link starts from a clean
        // state.
        link.state.SetFaults({});
        EXPECT_EQ(dev.DX_SendCommandToTM(1, 129, 0, &status, nullptr, 0), DX_OK);
        f = FailureOf(dev);
        EXPECT_EQ(f.cause, DX_CAUSE_NONE);
        EXPECT_EQ(f.result, DX_OK);
        EXPECT_EQ(f.error_number, 0);
        EXPECT_STREQ(f.where, "");
        EXPECT_STREQ(f.message, "");
        dev.DX_DisConnect();
    }
}

// The image and the tty belong to root with mode 0600; another user is refused, and the record
// says so with the path, not "absent".
TEST(FailureRecord, PermissionDeniedNamesTheImageAndTheTty) {
    // Root passes the permission checks of the file system whatever the mode says, so the connects
    // below have to run in a child under another user, and only root can switch to one.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    testsupport::TempDir shared;
    // The directories and the ports file are opened up to other users so that the only obstacles
    // left are the 0600 modes of the image and the tty. Without this the child could be stopped on
    // the way there, and the record would name the wrong thing.
    chmod(shared.Path().c_str(), 0755);
    serialtest::SerialSim serial;
    chmod(serial.Dir().Path().c_str(), 0755);
    chmod(serial.PortsFile().c_str(), 0644);
    const std::string pty = serial.Terminal().SlavePath();
    ASSERT_EQ(chmod(pty.c_str(), 0600), 0);
    const std::string image = shared.File("terminal.img");
    ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(image));
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    // Set before the child is started, so the child's connect sees the image as its drive.
    const ScopedEnv drives("DEVLINK_UMS_DRIVES", image);

    struct Case {
        const char* name;
        std::function<int32_t(CTR750ViaDev&)> connect;
        std::string where;
    };
    const std::vector<Case> cases = {
        {"image", [](CTR750ViaDev& d) { return d.DX_ConnectUMS(1); }, image},
        // The port's rate is the one asked for, so the port database is only read.
        {"tty",
         [&](CTR750ViaDev& d) { return d.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0); },
         pty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child's exit status: 0 when every expectation held, else which one failed.
        const int status = testsupport::InChildAs(testsupport::kOtherUser, [&] {
            // The device is created in the child, so its opens are made with the other user's
            // rights. Expectations recorded in a child process would not reach the parent's test
            // result, so each check is turned into a return code.
            CTR750ViaDev dev;
            if (c.connect(dev) != DX_ERR_CONNECT) {
                return 1;
            }
            const dx_failure f = FailureOf(dev);
            if (f.cause != DX_CAUSE_PERMISSION_DENIED) {
                // The offset keeps a wrong cause apart from the codes 1 to 3: the status shown by
                // the failing test, less 10, is the cause that was recorded.
                return 10 + f.cause;
            }
            if (f.error_number != EACCES) {
                return 2;
            }
            // Compares contents, since c.where is a std::string; 0 is the one code the parent
            // accepts.
            return c.where == f.where ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
    }
}

// The words of a modem that did not connect the call.
TEST(FailureRecord, ModemRepliesNameTheirCause) {
    // Most replies begin with the echo of the line that was sent, so the result word has to be
    // found behind it. An echo alone, or no text at all, is not a failure yet and must give
    // DX_CAUSE_NONE.
    const struct {
        const char* reply;
        int32_t cause;
    } cases[] = {
        {"ATD5551234\r\r\nNO CARRIER\r\n", DX_CAUSE_MODEM_NO_CARRIER},
        {"ATD5551234\r\r\nBUSY\r\n", DX_CAUSE_MODEM_BUSY},
        {"ATD5551234\r\r\nNO DIALTONE\r\n", DX_CAUSE_MODEM_NO_DIALTONE},
        {"ATD5551234\r\r\nNO ANSWER\r\n", DX_CAUSE_MODEM_NO_ANSWER},
        {"AT&F\r\r\nERROR\r\n", DX_CAUSE_MODEM_ERROR},
        {"ATD5551234\r", DX_CAUSE_NONE},
        {"", DX_CAUSE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CModem::ModemFailureCause(c.reply), c.cause) << c.reply;
    }
}

// A set-up line that the modem refuses: the open fails after that line's second with the modem's
// word in the record.
TEST(FailureRecord, AModemThatSaysErrorIsNamed) {
    // ATE1 is the second set-up line, after AT&F, so the connect has to fail before the number is
    // dialled.
    modemtest::ModemBank bank({modemtest::ModemOptions(modemtest::Replying("ATE1", "ERROR"))});
    CTR750ViaDev dev;
    EXPECT_EQ(dev.DX_ConnectComm(1, modemtest::ModemBank::Port(0), 115200, "5551234", 10, 3000),
              DX_ERR_CONNECT);
    const dx_failure f = FailureOf(dev);
    EXPECT_EQ(f.cause, DX_CAUSE_MODEM_ERROR) << Describe(f);
    // The place is the tty the modem hangs on, not the telephone number.
    EXPECT_EQ(std::string(f.where), bank.Terminal(0).SlavePath());
}

// ---- stopping a call ----

// Runs `operation` on a second thread, cancels it after `afterMs` and returns what it gave and
// how long after the cancel it returned.
struct Cancelled {
    int32_t result = 0;
    // Counted from just before the cancel. An operation that had ended earlier would give a
    // negative figure, which passes an upper limit; the check on `done` in CancelAfter is what
    // reports that case.
    int64_t returnedAfterMs = 0;
};

// The calling thread sleeps for `afterMs`, cancels and joins, while the worker notes its own end
// time. The wait must be long enough for the operation to be under way, and the operation must
// last longer than the wait.
Cancelled CancelAfter(CTR750ViaDev& dev, const std::function<int32_t()>& operation,
                      int afterMs = 150) {
    std::atomic<int32_t> result{1234};
    std::atomic<bool> done{false};
    // Needs no atomic: the worker writes it, and this thread reads it only after join, which
    // orders the two.
    Clock::time_point end;
    std::thread worker([&] {
        result = operation();
        end = Clock::now();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    // A check that does not leave the function, because the worker must still be joined:
    // destroying a joinable std::thread terminates the process.
    EXPECT_FALSE(done.load()) << "the operation ended before the cancel";
    // Taken before the call, so the time spent inside DX_CancelOperation counts towards the limit
    // too.
    const auto cancelled = Clock::now();
    dev.DX_CancelOperation();
    worker.join();
    return {result.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(end - cancelled).count()};
}

// A cancel must show in both places, the operation's return value and the failure record. The
// measured time is printed even when the test passes, so a slow creep towards the limit can be
// seen.
void ExpectCancelled(const CTR750ViaDev& dev, const Cancelled& c, const char* what) {
    std::printf("cancel: %s returned %lld ms after the cancel\n", what,
                static_cast<long long>(c.returnedAfterMs));
    EXPECT_EQ(c.result, DX_ERR_CANCELLED);
    EXPECT_LE(c.returnedAfterMs, kCancelLimitMs + testsupport::Slack(kCancelSlackMs));
    const dx_failure f = FailureOf(dev);
    EXPECT_EQ(f.cause, DX_CAUSE_CANCELLED) << Describe(f);
    EXPECT_EQ(f.result, DX_ERR_CANCELLED);
}

// One row pairs a link with an operation. `silence` acts on the simulator behind that link, so the
// operation has something to wait for when the cancel comes.
struct ExchangeCancel {
    const char* name;
    std::function<int32_t(CTR750ViaDev&)> connect;
    std::function<void(bool silent)> silence;
    std::function<int32_t(CTR750ViaDev&)> operation;
};

// Each link's waits end on a cancel; the connection stays open and the next exchange gets its own
// answer.
TEST(Cancel, EndsAnExchangeOnEveryLinkWithinFiftyMilliseconds) {
    nettest::NetSim net;
    serialtest::SerialSim serial;
    UmsSim ums;
    // Builds the switch for one terminal. The returned function keeps a reference to the state, so
    // the simulators have to outlive the table.
    const auto silenceOf = [](tmsim::TerminalState& state) {
        return [&state](bool silent) {
            state.SetFaults(testsupport::Fault([&](tmsim::Faults& f) { f.noReply = silent; }));
        };
    };
    // Shared by the reads and the writes, which use 252 bytes of it. The contents do not matter,
    // as no transfer is meant to complete.
    std::vector<uint8_t> buffer(4096);
    // Limits far beyond the cancel (150 ms in), yet short: on a serial line the next command
    // first waits out the answer the cancelled one may still be owed, as long as its own limits.
    constexpr uint32_t kLimit = 1000;
    const auto command = [](CTR750ViaDev& d) {
        return d.DX_SendCommandToTM(1, 16, 0, nullptr, nullptr, kLimit);
    };
    const auto read = [&](CTR750ViaDev& d) {
        return d.DX_ReadDataFromTM(1, 133, buffer.data(), 252, 0, nullptr, nullptr, kLimit,
                                   nullptr);
    };
    const auto write = [&](CTR750ViaDev& d) {
        return d.DX_WriteDataToTM(1, 134, buffer.data(), 252, 0, nullptr, nullptr, kLimit, nullptr);
    };
    const auto tcp = [&](CTR750ViaDev& d) {
        return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 0, 0);
    };
    const auto udp = [&](CTR750ViaDev& d) {
        return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 1, 0);
    };
    const auto com = [&](CTR750ViaDev& d) {
        return d.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0);
    };
    const auto disk = [](CTR750ViaDev& d) { return d.DX_ConnectUMS(1); };
    const std::vector<ExchangeCancel> cases = {
        {"tcp command", tcp, silenceOf(net.State()), command},
        {"tcp read", tcp, silenceOf(net.State()), read},
        {"udp command", udp, silenceOf(net.State()), command},
        {"udp write", udp, silenceOf(net.State()), write},
        {"serial command", com, silenceOf(serial.State()), command},
        {"serial read", com, silenceOf(serial.State()), read},
        {"serial write", com, silenceOf(serial.State()), write},
        {"mass-storage command", disk, silenceOf(ums.State()), command},
        {"mass-storage write", disk, silenceOf(ums.State()), write},
    };
    for (const ExchangeCancel& c : cases) {
        SCOPED_TRACE(c.name);
        CTR750ViaDev dev;
        ASSERT_EQ(c.connect(dev), DX_OK);
        // Silenced only after the connect, so the connect itself runs against a terminal that
        // answers.
        c.silence(true);
        ExpectCancelled(dev, CancelAfter(dev, [&] { return c.operation(dev); }), c.name);
        c.silence(false);
        // The cancelled operation did not send this value. Getting it back proves that the answer
        // belongs to this exchange and is no leftover of the one before.
        uint32_t value = 0x4321;
        uint16_t status = 0;
        EXPECT_EQ(dev.DX_SendCommandToTM(1, 16, 0, &status, &value, 0), DX_OK);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(value, 0x4321U);  // the terminal echoes the value it was sent
        EXPECT_EQ(dev.DX_GetLastFailure(nullptr), DX_CAUSE_NONE);
        dev.DX_DisConnect();
    }
}

// On a serial line frames carry no number: the answer of a cancelled command, arriving late, is
// not taken for the next command's.
TEST(Cancel, ALateSerialAnswerIsNotTakenForTheNextCommands) {
    serialtest::SerialSim serial;
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0), DX_OK);
    // Two commands with different answers, so a mix-up shows: 0x1111 under command 17 would be the
    // late answer to command 16.
    serial.State().SetCommandValue(16, 0x1111);
    serial.State().SetCommandValue(17, 0x2222);
    serial.State().SetFaults(testsupport::Fault([](tmsim::Faults& f) {
        // The cancel comes after 150 ms and the answer after 400, so it arrives some 250 ms after
        // the cancelled call has returned. The fault covers one exchange, and command 17 is
        // answered without delay.
        f.replyDelayMs = 400;
        f.exchanges = 1;
    }));
    ExpectCancelled(
        dev,
        CancelAfter(dev, [&] { return dev.DX_SendCommandToTM(1, 16, 0, nullptr, nullptr, 0); }),
        "serial command answered late");
    uint32_t value = 0;
    uint16_t status = 0;
    // Sent while the old answer is still on its way, so the device has to let that one pass before
    // it accepts a reply.
    EXPECT_EQ(dev.DX_SendCommandToTM(1, 17, 0, &status, &value, 0), DX_OK);
    EXPECT_EQ(value, 0x2222U);
    dev.DX_DisConnect();
}

// A connect stopped half-way leaves nothing open: the port, the socket and the disk are free.
TEST(Cancel, EndsAConnectAndLeavesNothingOpen) {
    const nettest::SilentListener listener;
    // The modem gives no reply to the dial line, so the connect gets through the set-up and then
    // sits in its wait for the call.
    modemtest::ModemBank bank({modemtest::ModemOptions(modemtest::Replying("ATD", ""))});
    struct Case {
        const char* name;
        std::function<int32_t(CTR750ViaDev&)> connect;
        std::function<bool()> nothingOpen;
    };
    const std::string modemTty = bank.Terminal(0).SlavePath();
    const std::vector<Case> cases = {
        {"tcp connect to a port that never accepts",
         [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", listener.Port(), 0, 0); },
         [] { return true; }},
        {"modem dial wait",
         [&](CTR750ViaDev& d) {
             // The dial may wait 60 seconds, far beyond the cancel at 400 ms, so a quick return
             // can only come from the cancel.
             return d.DX_ConnectComm(1, modemtest::ModemBank::Port(0), 115200, "5551234", 60, 0);
         },
         [&] {
             // Another open of the port succeeds: no one holds it.
             platform::SerialPort port;
             return port.Open(modemTty);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTR750ViaDev dev;
        // The modem answers its set-up lines within milliseconds; the dial waits a minute.
        ExpectCancelled(dev,
                        CancelAfter(
                            dev, [&] { return c.connect(dev); }, 400),
                        c.name);
        // Checked while the device object still exists: the stopped connect itself must have
        // released the port, not the destructor.
        EXPECT_TRUE(c.nothingOpen());
        // Not connected: an exchange says so.
        EXPECT_EQ(dev.DX_SendCommandToTM(1, 129, 0, nullptr, nullptr, 0), DX_ERR_CONNECT);
    }
}

// The wake-up burst on a line that does not drain (a driver whose queue never empties): the
// cancel ends it.
TEST(Cancel, EndsTheWakeUpBurst) {
    serialtest::SerialSim serial("1200,n,8,1");
    drivershim::ScopedDriver driver(
        serial.Terminal().SlavePath(),
        {[](uint64_t written) { return static_cast<uint32_t>(written == 0 ? 0 : 16); }, 0});
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectComm(1, serial.Port(), 1200, nullptr, 0, 0), DX_OK);
    // The burst's own outcome is not looked at; the lambda returns a fixed code to fit
    // CancelAfter. That is why only the time is checked here and ExpectCancelled is not used.
    const Cancelled c = CancelAfter(dev, [&] {
        dev.DX_PowerOnAllDevice();
        return int32_t{DX_ERR_CANCELLED};
    });
    std::printf("cancel: wake-up burst returned %lld ms after the cancel\n",
                static_cast<long long>(c.returnedAfterMs));
    EXPECT_LE(c.returnedAfterMs, kCancelLimitMs + testsupport::Slack(kCancelSlackMs));
    dev.DX_DisConnect();
}

// A cancel while nothing runs is forgotten: the next operation runs whole.
TEST(Cancel, WithNoOperationRunningDoesNothingToTheNext) {
    nettest::NetSim net;
    CTR750ViaDev dev;
    // Cancelled once before any connect and once more between the connect and the command; neither
    // may be remembered and stop the call that follows.
    dev.DX_CancelOperation();
    ASSERT_EQ(dev.DX_ConnectNet(1, "127.0.0.1", net.Port(), 0, 0), DX_OK);
    dev.DX_CancelOperation();
    uint16_t status = 0;
    // The delay makes the command really wait for its answer, which is where a remembered cancel
    // would strike.
    net.State().SetFaults(testsupport::Fault([](tmsim::Faults& f) { f.replyDelayMs = 100; }));
    EXPECT_EQ(dev.DX_SendCommandToTM(1, 129, 0, &status, nullptr, 0), DX_OK);
    EXPECT_EQ(status, 1);
    dev.DX_DisConnect();
}

// The pattern for closing a connection another thread is using: cancel, then disconnect. The
// disconnect no longer waits for the running command's time-out.
TEST(Cancel, ThenDisconnectFromAnotherThreadReturnsAtOnce) {
    serialtest::SerialSim serial;
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0), DX_OK);
    serial.State().SetFaults(testsupport::Fault([](tmsim::Faults& f) { f.noReply = true; }));
    std::atomic<int32_t> result{0};
    // The same device is used from two threads here: the worker is inside the exchange while this
    // thread cancels and disconnects.
    std::thread worker([&] { result = dev.DX_SendCommandToTM(1, 129, 0, nullptr, nullptr, 0); });
    // The command is out: the worker waits for its answer.
    ASSERT_TRUE(testsupport::Eventually([&] { return !serial.Commands().empty(); }));
    const auto start = Clock::now();
    // The order matters: the cancel ends the worker's wait, and only then can the disconnect get
    // through without sitting out that command's time-out.
    dev.DX_CancelOperation();
    dev.DX_DisConnect();
    // With the close's drain.
    EXPECT_LE(testsupport::MsSince(start),
              kCancelLimitMs + testsupport::Slack(kCancelSlackMs + 100));
    worker.join();
    // The worker must learn that it was cancelled, although the connection was closed right behind
    // the cancel.
    EXPECT_EQ(result.load(), DX_ERR_CANCELLED);
}

// ---- seeing the wire ----

struct Frame {
    int32_t direction;
    int32_t link;
    int32_t kind;
    // Used only to compare neighbouring frames, which may not run backwards.
    uint64_t timeUs;
    std::vector<uint8_t> bytes;
};

// Collects what the hook delivers. The lock lets frames arrive on one thread while a test reads or
// clears them on another. A recorder has to outlive its registration, so the tests declare it
// before the device, which is then destroyed first.
class Recorder {
public:
    // Static, because the hook is a plain function pointer; `self` is the context pointer given to
    // DX_SetTraceHook along with it.
    static void Hook(void* self, int32_t direction, int32_t link, int32_t kind, uint64_t timeUs,
                     const uint8_t* bytes, size_t length) {
        auto* r = static_cast<Recorder*>(self);
        const std::lock_guard<std::mutex> hold(r->m_mutex);
        // The bytes are copied during the call, so the record does not depend on the device's
        // buffer afterwards.
        r->m_frames.push_back({direction, link, kind, timeUs, {bytes, bytes + length}});
    }
    std::vector<Frame> Frames() {
        // Hands out a copy made under the lock, so the caller can walk through it while more
        // frames come in.
        const std::lock_guard<std::mutex> hold(m_mutex);
        return m_frames;
    }
    void Clear() {
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_frames.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Frame> m_frames;
};

struct Expected {
    int32_t direction;
    int32_t kind;
    size_t size;
    uint8_t first;  // the frame's first byte
};

void ExpectFrames(const std::vector<Frame>& frames, int32_t link,
                  const std::vector<Expected>& expected) {
    // Ends this helper on a differing count, since the loop indexes both lists with the same `i`.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].link, link);
        EXPECT_EQ(frames[i].direction, expected[i].direction);
        EXPECT_EQ(frames[i].kind, expected[i].kind);
        EXPECT_EQ(frames[i].bytes.size(), expected[i].size);
        // An empty frame has no first byte to look at; its wrong size has been reported just
        // above.
        if (!frames[i].bytes.empty()) {
            EXPECT_EQ(frames[i].bytes[0], expected[i].first);
        }
        if (i > 0) {
            // Equal times are accepted, as two frames can fall within the same microsecond.
            EXPECT_GE(frames[i].timeUs, frames[i - 1].timeUs);
        }
    }
}

TEST(Trace, EveryFrameOfEachLinkReachesTheHook) {
    nettest::NetSim net;
    serialtest::SerialSim serial;
    UmsSim ums;
    constexpr int32_t kSent = DX_TRACE_SENT;
    constexpr int32_t kReceived = DX_TRACE_RECEIVED;
    struct Case {
        const char* name;
        std::function<int32_t(CTR750ViaDev&)> connect;
        int32_t link;
        std::vector<Expected> command;  // the frames of one command exchange
        std::vector<Expected> read;     // of a 16-byte read
    };
    // A 16-byte read shows how the links differ. Serial adds a separate data frame of 21 bytes, 5
    // more than the data. TCP and UDP carry the data inside the reply, which grows from 10 to 28
    // bytes. Mass storage moves whole 512-byte blocks, so its reply grows from one block to three.
    const std::vector<Case> cases = {
        {"serial",
         [&](CTR750ViaDev& d) { return d.DX_ConnectComm(1, serial.Port(), 115200, nullptr, 0, 0); },
         CALL_SERIAL,
         {{kSent, DX_FRAME_COMMAND, 16, 0x55},
          {kReceived, DX_FRAME_ACKNOWLEDGEMENT, 6, 0x5A},
          {kReceived, DX_FRAME_REPLY, 10, 0xAA}},
         {{kSent, DX_FRAME_COMMAND, 16, 0x55},
          {kReceived, DX_FRAME_ACKNOWLEDGEMENT, 6, 0x5A},
          {kReceived, DX_FRAME_REPLY, 10, 0xAA},
          {kReceived, DX_FRAME_DATA, 21, 0x55}}},
        {"tcp",
         [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 0, 0); },
         CALL_TCP,
         {{kSent, DX_FRAME_COMMAND, 16, 0x55}, {kReceived, DX_FRAME_REPLY, 10, 0xAA}},
         {{kSent, DX_FRAME_COMMAND, 16, 0x55}, {kReceived, DX_FRAME_REPLY, 28, 0xAA}}},
        {"udp",
         [&](CTR750ViaDev& d) { return d.DX_ConnectNet(1, "127.0.0.1", net.Port(), 1, 0); },
         CALL_UDP,
         {{kSent, DX_FRAME_COMMAND, 16, 0x55}, {kReceived, DX_FRAME_REPLY, 10, 0xAA}},
         {{kSent, DX_FRAME_COMMAND, 16, 0x55}, {kReceived, DX_FRAME_REPLY, 28, 0xAA}}},
        {"mass storage",
         [](CTR750ViaDev& d) { return d.DX_ConnectUMS(1); },
         CALL_UMS,
         {{kSent, DX_FRAME_COMMAND, 512, 0x55}, {kReceived, DX_FRAME_REPLY, 512, 0xAA}},
         {{kSent, DX_FRAME_COMMAND, 512, 0x55}, {kReceived, DX_FRAME_REPLY, 1536, 0xAA}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        CTR750ViaDev dev;
        dev.DX_SetTraceHook(&Recorder::Hook, &recorder);
        ASSERT_EQ(c.connect(dev), DX_OK);
        // Drops whatever the connect put on the wire, so the list below holds the frames of the
        // command alone.
        recorder.Clear();
        ASSERT_EQ(dev.DX_SendCommandToTM(1, 16, 0, nullptr, nullptr, 0), DX_OK);
        ExpectFrames(recorder.Frames(), c.link, c.command);
        recorder.Clear();
        // The size decides the frame lengths in the `read` lists; a different one would need other
        // numbers there.
        uint8_t data[16] = {};
        ASSERT_EQ(dev.DX_ReadDataFromTM(1, 133, data, sizeof data, 0, nullptr, nullptr, 0, nullptr),
                  DX_OK);
        ExpectFrames(recorder.Frames(), c.link, c.read);
        // Removed: nothing more arrives.
        dev.DX_SetTraceHook(nullptr, nullptr);
        // Cleared after the hook is removed, so any frame found below could only have come from
        // the command that follows.
        recorder.Clear();
        ASSERT_EQ(dev.DX_SendCommandToTM(1, 16, 0, nullptr, nullptr, 0), DX_OK);
        EXPECT_TRUE(recorder.Frames().empty());
        dev.DX_DisConnect();
    }
}

TEST(Trace, WakeUpAndModemLinesAreNamed) {
    modemtest::ModemBank bank({modemtest::ModemOptions()});
    Recorder recorder;
    CTR750ViaDev dev;
    dev.DX_SetTraceHook(&Recorder::Hook, &recorder);
    ASSERT_EQ(dev.DX_ConnectComm(1, modemtest::ModemBank::Port(0), 115200, "5551234", 10, 0),
              DX_OK);
    // Sent lines are kept one per frame to check their order and their boundaries. Replies are
    // joined first, because received text can be split at any point, even inside CONNECT.
    std::vector<std::string> sent;
    std::string replies;
    for (const Frame& f : recorder.Frames()) {
        EXPECT_EQ(f.kind, DX_FRAME_MODEM);
        const std::string text(f.bytes.begin(), f.bytes.end());
        if (f.direction == DX_TRACE_SENT) {
            sent.push_back(text);
        } else {
            replies += text;
        }
    }
    // Five set-up lines and then the dial, each traced as one frame with its closing carriage
    // return.
    EXPECT_EQ(sent, (std::vector<std::string>{"AT&F\r", "ATE1\r", "ATN1\r", "ATH0\r", "ATS0=1\r",
                                              "ATD5551234\r"}));
    EXPECT_NE(replies.find("CONNECT"), std::string::npos) << replies;
    recorder.Clear();
    dev.DX_PowerOnAllDevice();
    const std::vector<Frame> burst = recorder.Frames();
    // Without this an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(burst.empty());
    for (const Frame& f : burst) {
        EXPECT_EQ(f.kind, DX_FRAME_WAKE_UP);
        EXPECT_EQ(f.direction, DX_TRACE_SENT);
        EXPECT_EQ(f.bytes.size(), 16U);
    }
    dev.DX_DisConnect();
}

}  // namespace
