// The network connection types through the library's interface, against the simulated terminal
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <pthread.h>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "CancelledThreads.h"
#include "Loopback.h"
#include "NetSim.h"
#include "RequestChecks.h"
#include "TR750ViaDev.h"

namespace {

using nettest::Clock;
using nettest::MsSince;
using nettest::NetSim;
using nettest::ProgressLog;
using nettest::ScopedPump;
using tmsim::Faults;
using tmsim::Request;

// Arbitrary fixture values below 256. The tests that look at the cut to 8 bits pass larger numbers
// of their own, such as 0x305.
constexpr int32_t kDevice = 1;
constexpr uint8_t kAreaCommand = 200;
constexpr uint8_t kAreaWrite = 201;

// Fills the vector from an mt19937 with a fixed seed, keeping the low 8 bits of each draw. The
// same seed gives the same bytes on each run, so a failed comparison can be repeated. Tests take
// different seeds to get different areas.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

enum class Transport { Tcp, Udp };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Transport. Without it a failure message would show the parameter as raw bytes.
void PrintTo(Transport transport, std::ostream* os) {
    *os << (transport == Transport::Tcp ? "Tcp" : "Udp");
}

// Supplies the suffix of the generated test names. GoogleTest accepts only letters, digits and
// underscores here, and two parameters must not return the same text.
std::string TransportName(const testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tcp ? "Tcp" : "Udp";
}

// A device object connected to the simulated terminal.
class NetDeviceTest : public testing::TestWithParam<Transport> {
protected:
    // Ties writes sent as command 201 to the area that command 200 reads, so a test can write
    // through the library and look the result up under kAreaCommand. An ASSERT that fails here
    // keeps the test body from running, while TearDown still runs.
    void SetUp() override {
        m_sim.State().SetWriteCommand(kAreaWrite, kAreaCommand);
        ASSERT_EQ(Connect(), DX_OK);
    }
    void TearDown() override { m_dev.DX_DisConnect(); }

    // The default of 5000 ms leaves reply waits at their nominal length.
    // ReplyWaitScalesWithTheOpenTimeOut passes a larger value, which stretches them.
    int32_t Connect(int32_t timeout = 5000) {
        return m_dev.DX_ConnectNet(kDevice, "127.0.0.1", m_sim.Port(),
                                   GetParam() == Transport::Udp ? 1 : 0, timeout);
    }
    // Takes value before status, while the library's call takes status before value; keep the two
    // orders apart when adding a call. The value is read as well as written: its low 16 bits go
    // out with the request and the reply's value comes back in it.
    int32_t Command(uint32_t param, uint32_t* value, uint16_t* status, uint32_t timeout = 1000,
                    int32_t command = 7) {
        return m_dev.DX_SendCommandToTM(kDevice, command, param, status, value, timeout);
    }
    // Transfers of the area kAreaCommand (written through kAreaWrite) with a second's limit.
    int32_t ReadArea(void* buffer, uint32_t length, uint32_t param, uint16_t* status,
                     uint32_t* value, HPROGRESSWND progress) {
        // Passes the caller's pointers straight through, so what a test finds in status and value
        // afterwards is the library's doing. The 1000 ms is the reply wait of one block, not of
        // the whole transfer.
        return m_dev.DX_ReadDataFromTM(kDevice, kAreaCommand, buffer, length, param, status, value,
                                       1000, progress);
    }
    int32_t WriteArea(void* buffer, uint32_t length, uint32_t param, uint16_t* status,
                      uint32_t* value, HPROGRESSWND progress) {
        return m_dev.DX_WriteDataToTM(kDevice, kAreaWrite, buffer, length, param, status, value,
                                      1000, progress);
    }
    // Named for ThreadSanitizer's suppression file (scripts/tsan-suppressions.txt): the runtime
    // misses the lock's release on the cancelled thread's unwind and reports this lock.
    int32_t CommandAfterACancelledWait(uint16_t* status) { return Command(1, nullptr, status); }

    // Declared before m_dev and therefore destroyed after it: the device object goes away while
    // the terminal it talks to still exists.
    NetSim m_sim;
    CTR750ViaDev m_dev;
};

// Runs each TEST_P of the fixture twice, once per transport, so an expectation in those tests has
// to hold for both unless it looks at GetParam().
INSTANTIATE_TEST_SUITE_P(Net, NetDeviceTest, testing::Values(Transport::Tcp, Transport::Udp),
                         TransportName);

TEST_P(NetDeviceTest, CommandCarriesItsFieldsAndSequenceNumbers) {
    // The key is 0xAB because the terminal sees the command 0x1AB cut to 8 bits. The other
    // commands of this test have no value set and get their extra word echoed.
    m_sim.State().SetCommandValue(0xAB, 0xCAFEF00D);
    uint16_t status = 99;
    uint32_t value = 0x12345678;
    // Device and command are wider than their fields on purpose: 0x305 must arrive as 0x05 and
    // 0x1AB as 0xAB. Of the value 0x12345678 only 0x5678 travels, yet the reply fills all 32 bits.
    ASSERT_EQ(m_dev.DX_SendCommandToTM(0x305, 0x1AB, 0xA1B2C3D4, &status, &value, 1000), DX_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 0xCAFEF00Du);
    value = 0x9999;
    ASSERT_EQ(Command(1, &value, &status), DX_OK);
    EXPECT_EQ(value, 0x9999u);  // the simulator echoes the extra word
    ASSERT_EQ(Command(2, nullptr, nullptr), DX_OK);

    const std::vector<Request> log = m_sim.State().Log();
    ASSERT_EQ(log.size(), 3u);
    testsupport::ExpectCommand(log[0], 0x05, 0xAB, 0xA1B2C3D4u, 0x5678);
    // A command carries no data block, which the request shows with index 0xFFFF and length 0.
    // Transfers count their blocks from index 0 instead.
    EXPECT_EQ(log[0].chunkIndex, 0xFFFF);
    EXPECT_EQ(log[0].chunkLength, 0);
    EXPECT_EQ(log[2].value, 0);  // no value given
    // The three commands must be numbered 1, 2, 3. An unexpected resend would show here as well as
    // in the log's size.
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].sequence, i + 1);
    }

    // A new connection starts counting again.
    m_dev.DX_DisConnect();
    ASSERT_EQ(Connect(), DX_OK);
    ASSERT_EQ(Command(3, nullptr, nullptr), DX_OK);
    EXPECT_EQ(m_sim.State().Log().back().sequence, 1);
}

// A host thread cancelled while it waits for a reply must not leave the connection marked as
// inside an exchange: the next command on the same connection goes through.
TEST_P(NetDeviceTest, ACancelledWaitLeavesTheConnectionUsable) {
    if (!testsupport::CancellationUnwindIsSafe()) {
        GTEST_SKIP() << "AddressSanitizer without detect_stack_use_after_return fails its own "
                        "check on a cancellation unwind (CancelledThreads.h)";
    }
    // Without a reply the command stays in its wait, which is where the cancellation has to
    // strike. The ten-minute limit below keeps the wait from running out first.
    m_sim.Script([](Faults& f) { f.noReply = true; });
    testsupport::HostThread host;
    ASSERT_EQ(host.Start([this] {
        m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 600000);
        // not reached: the thread is cancelled inside the wait
    }),
              0);
    host.CancelOnceInside();
    void* result = nullptr;
    ASSERT_EQ(host.Join(&result), 0);
    // Shows that the thread ended by cancellation. Had the command returned by itself, the join
    // would give another result and the rest of the test would prove nothing.
    ASSERT_EQ(result, PTHREAD_CANCELED);

    // Replies are switched on again before the second command, so a failure of that command can
    // only come from what the cancelled wait left behind.
    m_sim.Script([](Faults& f) { f.noReply = false; });
    uint16_t status = 0;
    EXPECT_EQ(CommandAfterACancelledWait(&status), DX_OK);
    EXPECT_EQ(status, 1);
}

// 1500 bytes make two blocks, 1024 and 476, so the test covers a full block, a short last one and
// the handover of the value between them.
TEST_P(NetDeviceTest, ReadComesInBlocksWithProgress) {
    const std::vector<uint8_t> area = RandomBytes(1500, 1);
    m_sim.State().SetArea(kAreaCommand, area);
    std::vector<uint8_t> buffer(1500);
    ProgressLog progress;
    uint16_t status = 0;
    // Wider than 16 bits, to show that block 0 carries only 0x0042 of it. Block 1 then carries the
    // value from block 0's reply, which a write does not do.
    uint32_t value = 0x10042;
    ASSERT_EQ(ReadArea(buffer.data(), 1500, 0x77, &status, &value, &progress), DX_OK);
    EXPECT_EQ(buffer, area);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 1500u);  // the simulator answers a read with the area's size
    // The figures fit whole blocks of 1024 in integer arithmetic plus one: 102400 / 1500 + 1 = 69
    // and 204800 / 1500 + 1 = 137. The short last block counts as a full one, so the figure passes
    // 100 before the closing 100.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{69, 137, 100}));

    const std::vector<Request> log = m_sim.State().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Request::Kind::Read);
    EXPECT_EQ(log[0].chunkIndex, 0);
    EXPECT_EQ(log[0].chunkLength, 1024);
    EXPECT_EQ(log[0].value, 0x0042);  // the caller's value, low 16 bits
    EXPECT_EQ(log[1].chunkIndex, 1);
    EXPECT_EQ(log[1].chunkLength, 476);
    EXPECT_EQ(log[1].value, 1500);  // block 0's reply value
    EXPECT_EQ(log[0].param, 0x77u);
}

// 2048 bytes are exactly two full blocks, so the test also shows that no empty third block
// follows.
TEST_P(NetDeviceTest, WriteComesInBlocksWithProgress) {
    std::vector<uint8_t> data = RandomBytes(2048, 2);
    ProgressLog progress;
    uint16_t status = 0;
    uint32_t value = 0x30005;
    ASSERT_EQ(WriteArea(data.data(), 2048, 9, &status, &value, &progress), DX_OK);
    EXPECT_EQ(m_sim.State().Area(kAreaCommand), data);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 2048u);  // the last reply's value
    // The first block gives 102400 / 2048 + 1 = 51. The second shows as 100, and unlike the read
    // of 1500 bytes there is no extra closing message.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{51, 100}));
    const std::vector<Request> log = m_sim.State().Log();
    ASSERT_EQ(log.size(), 2u);
    for (uint16_t k = 0; k < 2; ++k) {
        EXPECT_EQ(log[k].kind, Request::Kind::Write);
        EXPECT_EQ(log[k].chunkIndex, k);
        EXPECT_EQ(log[k].chunkLength, 1024);
        EXPECT_EQ(log[k].value, 5);  // every block repeats the caller's value
    }
}

// Reads and writes of length 0 both succeed without a request but differ in their outputs: a read
// leaves the value alone and reports 100, a write sets the value to 0 and reports no progress.
TEST_P(NetDeviceTest, EmptyTransfersSendNothing) {
    uint8_t buffer[4] = {};
    ProgressLog progress;
    uint16_t status = 0;
    uint32_t value = 77;
    ASSERT_EQ(ReadArea(buffer, 0, 0, &status, &value, &progress), DX_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(progress.values, std::vector<int32_t>{100});

    // The log of progress values is shared by both halves, so the read's 100 has to go before the
    // write can be seen to report nothing.
    progress.values.clear();
    ASSERT_EQ(WriteArea(buffer, 0, 0, &status, &value, &progress), DX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(progress.values.empty());
    EXPECT_TRUE(m_sim.State().Log().empty());
}

TEST_P(NetDeviceTest, RefusedBlockEndsTransferWithStatusZero) {
    m_sim.State().SetArea(kAreaCommand, RandomBytes(3000, 3));
    // Blocks count from 0, so this refuses the second of the three blocks (1024, 1024 and 952
    // bytes).
    m_sim.Script([](Faults& f) { f.refuseChunk = 1; });
    std::vector<uint8_t> buffer(3000);
    ProgressLog progress;
    uint16_t status = 9;
    uint32_t value = 0;
    EXPECT_EQ(ReadArea(buffer.data(), 3000, 0, &status, &value, &progress), DX_ERR_REFUSED);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 0xDEAD0001u);
    // Only block 0 is reported: 102400 / 3000 + 1 = 35. The refused block adds no progress and no
    // closing 100 follows.
    EXPECT_EQ(progress.values, std::vector<int32_t>{35});
    // One request for block 0 and one for the refused block: a refusal is not tried again, and the
    // third block is never asked for.
    EXPECT_EQ(m_sim.State().Log().size(), 2u);
}

// Each scripted fault ends in its result code, within the waits it allows.
enum class Op : uint8_t { Command, Read };
// Restricts a case to one transport. A reply split after its header needs a byte stream, and a
// datagram from a foreign port needs UDP.
enum class Only : uint8_t { Both, Tcp, Udp };

// One row of kFaults. The rows fill it by position, so a new field belongs at the end with a
// default, or each row must change.
struct FaultCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<void(Faults&)> script;
    int32_t result;
    int64_t maxMs;    // with a reply wait of waitMs
    size_t requests;  // requests the terminal saw
    Op op;
    Only only = Only::Both;
    // The reply wait of a single attempt. A case without any usable reply makes two attempts, so
    // the default comes to about 300 ms, well inside the 1500 ms such rows allow.
    uint32_t waitMs = 150;
};

void PrintTo(const FaultCase& fault, std::ostream* os) {
    *os << fault.name;
}

// Builds its own terminal and device in the test body because the transport is only half of the
// parameter. A fault set for one row therefore cannot reach another.
class NetFaultTest : public testing::TestWithParam<std::tuple<FaultCase, Transport>> {};

TEST_P(NetFaultTest, EndsInItsResultCode) {
    const auto& [fault, transport] = GetParam();
    NetSim sim;
    constexpr uint32_t kValue = 0x5A5A1234;
    sim.State().SetCommandValue(7, kValue);
    // Exactly one block long, so a read makes one request per attempt and the requests column
    // means the same for both operations.
    sim.State().SetArea(kAreaCommand, RandomBytes(1024, 4));
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(kDevice, "127.0.0.1", sim.Port(),
                                transport == Transport::Udp ? 1 : 0, 5000),
              DX_OK);
    // Applied only after the connection stands, so the fault hits the exchange being tested and
    // not the connect.
    sim.Script(fault.script);
    // 99 is a marker: it survives when the library leaves status alone, which is what the last
    // branch of the checks below expects.
    uint16_t status = 99;
    uint32_t value = 0;
    std::vector<uint8_t> buffer(1024);
    const testsupport::Stopwatch watch;
    const int32_t result =
        fault.op == Op::Read ? dev.DX_ReadDataFromTM(kDevice, kAreaCommand, buffer.data(), 1024, 0,
                                                     &status, &value, fault.waitMs, nullptr)
                             : dev.DX_SendCommandToTM(kDevice, 7, 0, &status, &value, fault.waitMs);
    // Taken before the disconnect, so that closing the link does not count towards the row's
    // limit.
    const int64_t elapsed = watch.UnqueuedMs();
    dev.DX_DisConnect();

    EXPECT_EQ(result, fault.result);
    EXPECT_LE(elapsed, fault.maxMs);
    // A loaded machine may run the terminal's thread late: it reads the last request after the
    // host has given up on it.
    testsupport::Eventually([&] { return sim.State().Log().size() >= fault.requests; });
    // The wait above ends as soon as enough requests have come; this exact comparison then also
    // catches one too many in the log.
    EXPECT_EQ(sim.State().Log().size(), fault.requests);
    if (result == DX_OK) {
        EXPECT_EQ(status, 1);
        if (fault.op == Op::Read) {
            EXPECT_EQ(buffer, sim.State().Area(kAreaCommand));
        } else {
            EXPECT_EQ(value, kValue);  // not the stale copy's value
        }
    } else if (result == DX_ERR_REFUSED) {
        EXPECT_EQ(status, 0);
    } else {
        EXPECT_EQ(status, 99);  // untouched
    }
    // A second attempt must carry a fresh sequence number. That is how a late reply to the first
    // attempt can be told from the reply to the second.
    if (fault.requests == 2) {
        const auto log = sim.State().Log();
        EXPECT_NE(log[0].sequence, log[1].sequence);
    }
}

// One request means the exchange was settled at the first attempt, two mean it was tried again.
// Status 2 is a refusal and final, whereas status 253 is retried and ends as a send error. Reads
// that get a header but not their data end in DX_ERR_READ.
const FaultCase kFaults[] = {
    {"Garbage", [](Faults& f) { f.garbageBeforeReply = 7; }, DX_OK, testsupport::Slack(500), 1,
     Op::Command},
    {"GarbageBeforeData", [](Faults& f) { f.garbageBeforeReply = 3; }, DX_OK,
     testsupport::Slack(500), 1, Op::Read},
    {"StaleBeforeReply", [](Faults& f) { f.staleReply = Faults::Stale::Before; }, DX_OK,
     testsupport::Slack(500), 1, Op::Command},
    {"StaleOnly", [](Faults& f) { f.staleReply = Faults::Stale::Instead; }, DX_ERR_SEND,
     testsupport::Slack(1500), 2, Op::Command},
    {"SequenceZero", [](Faults& f) { f.zeroSequence = true; }, DX_OK, testsupport::Slack(500), 1,
     Op::Command},
    {"Status253", [](Faults& f) { f.status = 253; }, DX_ERR_SEND, testsupport::Slack(500), 2,
     Op::Command},
    {"Status2", [](Faults& f) { f.status = 2; }, DX_ERR_REFUSED, testsupport::Slack(500), 1,
     Op::Command},
    {"DataTwoBytesShort", [](Faults& f) { f.shortData = 2; }, DX_ERR_READ, testsupport::Slack(500),
     2, Op::Read},
    {"NoReply", [](Faults& f) { f.noReply = true; }, DX_ERR_SEND, testsupport::Slack(1500), 2,
     Op::Command},
    {"BrokenHeader", [](Faults& f) { f.replyWithout55 = true; }, DX_ERR_SEND,
     testsupport::Slack(1500), 2, Op::Command},
    {"SplitCommandReply", [](Faults& f) { f.splitReplyAt = 5; }, DX_ERR_SEND,
     testsupport::Slack(1500), 2, Op::Command},
    {"SplitAfterHeader", [](Faults& f) { f.splitReplyAt = 10; }, DX_ERR_READ,
     testsupport::Slack(1500), 2, Op::Read, Only::Tcp},
    // Two waits of 400 ms run out; the reply to the first attempt, 200 ms late, comes in the
    // second attempt's first receive and is refused (it carries the older sequence number); the
    // second receive it starts ends 200 ms before the second reply. These margins are well past
    // what a loaded machine may add to a thread's wake-up.
    {"LateReply", [](Faults& f) { f.replyDelayMs = 600; }, DX_ERR_SEND,
     1000 + 2 * nettest::WaitSlackMs(), 2, Op::Command, Only::Both, 400},
    {"DatagramFromAnotherPort", [](Faults& f) { f.foreignDatagram = true; }, DX_OK,
     testsupport::Slack(500), 1, Op::Command, Only::Udp},
};

// Every fault on each transport it applies to.
std::vector<std::tuple<FaultCase, Transport>> FaultRows() {
    // A row marked Both passes both tests below and yields two entries. The fourteen faults, two
    // of them tied to one transport, give 12 * 2 + 2 = 26 rows.
    std::vector<std::tuple<FaultCase, Transport>> rows;
    for (const FaultCase& fault : kFaults) {
        if (fault.only != Only::Udp) {
            rows.emplace_back(fault, Transport::Tcp);
        }
        if (fault.only != Only::Tcp) {
            rows.emplace_back(fault, Transport::Udp);
        }
    }
    return rows;
}

// Joins fault and transport, as in NoReplyTcp. The transport has to be in the name, or the two
// rows of a fault would clash.
INSTANTIATE_TEST_SUITE_P(Net, NetFaultTest, testing::ValuesIn(FaultRows()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Transport::Tcp ? "Tcp" : "Udp");
});

// The upper half of the parameter decides, together with command 177: 0x0034 closes even with a
// low bit set, 0x0021 does not, and command 176 with a closing parameter does not either.
TEST_P(NetDeviceTest, ClosingCommandsCloseTheLink) {
    struct Case {
        int32_t command;
        uint32_t param;
        bool closes;
    };
    for (const Case c :
         {Case{177, 0x00200000, true}, Case{177, 0x00340001, true}, Case{177, 0x00280000, true},
          Case{177, 0x00210000, false}, Case{176, 0x00200000, false}}) {
        SCOPED_TRACE(testing::Message() << c.command << " " << std::hex << c.param);
        ASSERT_EQ(Command(c.param, nullptr, nullptr, 1000, c.command), DX_OK);
        // The log keeps growing over the cases, so each one compares against the count taken right
        // after its own command.
        const size_t sent = m_sim.State().Log().size();
        const auto start = Clock::now();
        // On a closed link the follow-up must fail without waiting out its 1000 ms and without
        // reaching the terminal.
        EXPECT_EQ(Command(0, nullptr, nullptr), c.closes ? DX_ERR_SEND : DX_OK);
        EXPECT_LT(MsSince(start), testsupport::Slack(500));
        EXPECT_EQ(m_sim.State().Log().size(), sent + (c.closes ? 0 : 1));
        if (GetParam() == Transport::Tcp) {
            EXPECT_TRUE(m_sim.WaitForConnections(c.closes ? 0 : 1));
        }
        // Gives the next case an open link, whether or not this one closed it.
        m_dev.DX_DisConnect();
        ASSERT_EQ(Connect(), DX_OK);
    }
}

TEST_P(NetDeviceTest, PowerOffSendsOneRequestAndCloses) {
    ASSERT_EQ(m_dev.DX_PowerOffDevice(0x104, 0x1CC), DX_OK);
    std::vector<Request> log;
    const auto start = Clock::now();
    // The call can return before the terminal has read the request, so the log is polled. Each
    // pass stores a fresh copy in log, and the loop ends with the first entry or after two
    // seconds.
    while ((log = m_sim.State().Log()).empty() && MsSince(start) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(log.size(), 1u);
    // Device 0x104 and command 0x1CC are cut to 0x04 and 0xCC; parameter and extra word go out as
    // 0.
    testsupport::ExpectCommand(log[0], 0x04, 0xCC, 0u, 0);
    EXPECT_EQ(log[0].chunkIndex, 0xFFFF);
    EXPECT_EQ(log[0].sequence, 1);

    // Still "connected", but the link is closed until the host connects again.
    EXPECT_EQ(Command(0, nullptr, nullptr), DX_ERR_SEND);
    uint8_t buffer[8];
    // The same closed link gives DX_ERR_READ for a transfer where a command gives DX_ERR_SEND.
    // None of the three calls may add to the log.
    EXPECT_EQ(m_dev.DX_ReadDataFromTM(kDevice, kAreaCommand, buffer, 8, 0, nullptr, nullptr, 100,
                                      nullptr),
              DX_ERR_READ);
    EXPECT_EQ(m_dev.DX_PowerOffDevice(kDevice, 1), DX_ERR_SEND);
    EXPECT_EQ(m_sim.State().Log().size(), 1u);
    m_dev.DX_DisConnect();
    ASSERT_EQ(Connect(), DX_OK);
    EXPECT_EQ(Command(0, nullptr, nullptr), DX_OK);
}

TEST_P(NetDeviceTest, ReplyWaitScalesWithTheOpenTimeOut) {
    m_sim.Script([](Faults& f) { f.noReply = true; });
    // The open time-out of 5000 ms keeps the factor at 1 and 10001 ms doubles it, so a wait given
    // as 100 ms ends after at least 200 ms in the first round and 400 ms in the second.
    for (const auto& [openTimeout, factor] : {std::pair{5000, 1}, std::pair{10001, 2}}) {
        m_dev.DX_DisConnect();
        ASSERT_EQ(Connect(openTimeout), DX_OK);
        const auto start = Clock::now();
        EXPECT_EQ(Command(0, nullptr, nullptr, 100), DX_ERR_SEND);
        const int64_t elapsed = MsSince(start);
        // Two attempts, each waiting 100 ms times the factor.
        EXPECT_GE(elapsed, 2 * 100 * factor);
        EXPECT_LT(elapsed, 2 * 100 * factor + testsupport::Slack(250));
    }
}

TEST(NetConnectTest, ConnectOutcomes) {
    NetSim sim;
    CTR750ViaDev dev;
    // A null address has a result code of its own, apart from the DX_ERR_CONNECT of an address
    // that cannot be used or reached.
    EXPECT_EQ(dev.DX_ConnectNet(kDevice, nullptr, sim.Port(), 0, 5000), DX_NO_ADDRESS);
    // TCP takes dotted text only: no name lookup, nothing sent.
    EXPECT_EQ(dev.DX_ConnectNet(kDevice, "localhost", sim.Port(), 0, 5000), DX_ERR_CONNECT);
    EXPECT_EQ(sim.Terminal().OpenConnections(), 0u);

    // Nobody listens on the simulator's port once it has stopped: refused at once.
    {
        // A second terminal, so that the first keeps running for the checks that follow. Its port
        // is read before the stop, while it is still known to be in use.
        NetSim gone;
        const int32_t port = gone.Port();
        gone.Terminal().Stop();
        const auto start = Clock::now();
        EXPECT_EQ(dev.DX_ConnectNet(kDevice, "127.0.0.1", port, 0, 5000), DX_ERR_CONNECT);
        EXPECT_LT(MsSince(start), testsupport::Slack(1000));
    }

    // Only udp == 1 selects UDP.
    ASSERT_EQ(dev.DX_ConnectNet(kDevice, "127.0.0.1", sim.Port(), 2, 5000), DX_OK);
    // Only a TCP connection is counted here, so the count of 1 shows that the argument 2 did not
    // select UDP. The terminal may notice a connect or a close late, hence the wait.
    EXPECT_TRUE(sim.WaitForConnections(1));
    dev.DX_DisConnect();
    EXPECT_TRUE(sim.WaitForConnections(0));

    // UDP accepts replies from the address the name resolved to.
    ASSERT_EQ(dev.DX_ConnectNet(kDevice, "localhost", sim.Port(), 1, 5000), DX_OK);
    // No value is set for command 7 on this terminal, so it echoes the extra word. 0x4321 fits in
    // 16 bits and must come back unchanged, which proves the reply was accepted.
    uint32_t value = 0x4321;
    EXPECT_EQ(dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, &value, 500), DX_OK);
    EXPECT_EQ(value, 0x4321u);
    dev.DX_DisConnect();
}

TEST(NetConnectTest, ConnectGetIpResolvesHostsFileNames) {
    CTR750ViaDev dev;  // no connection needed
    struct Case {
        const char* name;
        const char* resolved;  // null: does not resolve
    };
    for (const Case c : {Case{"localhost", "127.0.0.1"}, Case{"127.0.0.1", "127.0.0.1"},
                         Case{"no such host!", nullptr}, Case{"", nullptr}}) {
        SCOPED_TRACE(c.name);
        char buffer[256];
        // The filler makes leftovers visible: behind the name's terminator the buffer holds x,
        // which must stay when the name does not resolve and turn to zero when it does.
        std::memset(buffer, 'x', sizeof buffer);
        std::memcpy(buffer, c.name, std::strlen(c.name) + 1);
        const std::string before(buffer, sizeof buffer);
        // The result is DX_OK even for a name that does not resolve; only the buffer tells the two
        // outcomes apart.
        EXPECT_EQ(dev.DX_ConnectGetIp(buffer), DX_OK);
        if (c.resolved == nullptr) {
            EXPECT_EQ(std::string(buffer, sizeof buffer), before);  // untouched
        } else {
            // Rewritten whole: the address, then zeros to the end.
            std::string expected(c.resolved);
            expected.resize(sizeof buffer, '\0');
            EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
        }
    }
    // A buffer without a terminator is no name, and nothing past it is read.
    char unterminated[256];
    std::memset(unterminated, 'a', sizeof unterminated);
    EXPECT_EQ(dev.DX_ConnectGetIp(unterminated), DX_OK);
    EXPECT_EQ(std::string(unterminated, sizeof unterminated), std::string(256, 'a'));
}

// Host code that runs inside the library's waits, through the pump or a progress message.
class NetReentryTest : public testing::Test {
protected:
    // The distinct value 0xBEEF lets a test tell a real reply from an output that was never
    // written. These tests run over TCP only.
    void SetUp() override {
        m_sim.State().SetCommandValue(7, 0xBEEF);
        ASSERT_EQ(Connect(), DX_OK);
    }
    void TearDown() override { m_dev.DX_DisConnect(); }
    int32_t Connect() { return m_dev.DX_ConnectNet(kDevice, "127.0.0.1", m_sim.Port(), 0, 5000); }

    NetSim m_sim;
    CTR750ViaDev m_dev;
};

TEST_F(NetReentryTest, PumpRunsOftenWhileAReplyIsAwaited) {
    m_sim.Script([](Faults& f) { f.noReply = true; });
    std::vector<Clock::time_point> calls;
    // Declared after the vector it fills, so the pump is removed before the vector is destroyed.
    const ScopedPump pump([&] { calls.push_back(Clock::now()); });
    const auto start = Clock::now();
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 300), DX_ERR_SEND);
    const int64_t elapsed = MsSince(start);
    // At most 20 ms (scaled) between calls.
    const int64_t gapMs = testsupport::Slack(20);
    // Two attempts of 300 ms take about 600 ms. With a gap of 20 ms that calls for at least 30
    // pump calls.
    ASSERT_GE(calls.size(), static_cast<size_t>(elapsed / gapMs));
    size_t late = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
        late += calls[i] - calls[i - 1] > std::chrono::milliseconds(gapMs) ? 1 : 0;
    }
    // Scheduling on a loaded machine may stretch the odd gap; the pump's own pace may not.
    EXPECT_LE(late, calls.size() / 20);
}

TEST_F(NetReentryTest, NestedExchangeFailsAtOnceAndTheOuterOneContinues) {
    // The delay holds the outer command in its wait long enough for the pump to run, yet stays far
    // below its limit of 2000 ms.
    m_sim.Script([](Faults& f) { f.replyDelayMs = 100; });
    int32_t nested = 1;
    int64_t nestedMs = -1;
    bool once = false;
    const ScopedPump pump([&] {
        if (!once) {
            // Set before the nested call, so that a pump run from inside that call could not start
            // another one.
            once = true;
            const auto start = Clock::now();
            nested = m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 1000);
            nestedMs = MsSince(start);
        }
    });
    uint32_t value = 0;
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, &value, 2000), DX_OK);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(nested, DX_ERR_SEND);
    EXPECT_LT(nestedMs, testsupport::Slack(50));
    EXPECT_EQ(m_sim.State().Log().size(), 1u);  // the nested call sent nothing
}

TEST_F(NetReentryTest, NestedDisconnectEndsTheWait) {
    m_sim.Script([](Faults& f) { f.noReply = true; });
    int disconnects = 0;
    const ScopedPump pump([&] {
        // The pump may run again before the outer call returns; only its first run disconnects.
        if (disconnects++ == 0) {
            m_dev.DX_DisConnect();
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 3000), DX_ERR_SEND);
    // The wait was given 3000 ms, so returning within this limit shows that the disconnect cut it
    // short.
    EXPECT_LT(MsSince(start), testsupport::Slack(1000));
    EXPECT_EQ(m_sim.State().Log().size(), 1u);  // no second attempt on the closed socket
    // After DX_DisConnect the device counts as not connected and gives DX_ERR_CONNECT, unlike a
    // link closed by a command, which gives DX_ERR_SEND.
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 100), DX_ERR_CONNECT);
    EXPECT_TRUE(m_sim.WaitForConnections(0));
}

// The outer command started on the old connection and must fail even though a new one stands by
// the time it looks again. It must neither continue on the new link nor close it.
TEST_F(NetReentryTest, NestedReconnectLeavesTheNewConnectionWorking) {
    m_sim.Script([](Faults& f) { f.noReply = true; });
    int32_t reconnected = 0;
    bool once = false;
    const ScopedPump pump([&] {
        if (!once) {
            once = true;
            m_dev.DX_DisConnect();
            reconnected = Connect();
        }
    });
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, nullptr, 3000), DX_ERR_SEND);
    EXPECT_EQ(reconnected, DX_OK);
    // The fault belongs to the terminal, not to the connection, so it would silence the new link
    // too.
    m_sim.Script([](Faults& f) { f.noReply = false; });
    uint32_t value = 0;
    EXPECT_EQ(m_dev.DX_SendCommandToTM(kDevice, 7, 0, nullptr, &value, 1000), DX_OK);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(m_sim.State().Log().back().sequence, 1);  // the first request of the new link
    EXPECT_TRUE(m_sim.WaitForConnections(1));
}

TEST_F(NetReentryTest, DisconnectFromAProgressMessageEndsTheTransfer) {
    m_sim.State().SetArea(kAreaCommand, RandomBytes(3000, 5));
    ProgressLog progress;
    // Runs inside the transfer, right after block 0 is reported. Of the three blocks only the
    // first may be requested, and no further progress may follow.
    progress.onMessage = [&] { m_dev.DX_DisConnect(); };
    std::vector<uint8_t> buffer(3000);
    EXPECT_EQ(m_dev.DX_ReadDataFromTM(kDevice, kAreaCommand, buffer.data(), 3000, 0, nullptr,
                                      nullptr, 1000, &progress),
              DX_ERR_READ);
    EXPECT_EQ(progress.values.size(), 1u);
    EXPECT_EQ(m_sim.State().Log().size(), 1u);
}

// The bytes on the wire, checked against a plain socket peer rather than the simulator, so that
// the simulator and the library cannot share a mistake.
class RawPeer {
public:
    // One exchange. The length of expected also sets how many bytes the peer reads before it sends
    // the reply.
    struct Step {
        std::vector<uint8_t> expected;  // the request, byte for byte
        std::vector<uint8_t> reply;
    };

    // Port 0 lets the system pick a free port, which is then read back. The thread starts last
    // because Serve uses the steps and the listening socket at once.
    explicit RawPeer(std::vector<Step> steps) : m_steps(std::move(steps)) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = tmsim::LoopbackAddress(0);
        if (bind(m_listen, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 1) != 0) {
            std::abort();
        }
        m_port = tmsim::LocalPort(m_listen);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawPeer() {
        // Wakes a Serve that still sits in accept because nobody connected; otherwise the join
        // would block. The socket is closed only after the join, so the thread never uses a closed
        // descriptor.
        shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_listen);
    }

    int32_t Port() const { return m_port; }
    // What arrived for each step (joins the peer first).
    const std::vector<std::vector<uint8_t>>& Received() {
        // The join is what makes m_received readable without a lock. A client must have connected
        // before, since the thread otherwise stays in accept and this call does not return.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_received;
    }

private:
    // Serves a single connection, one step after the other, and then closes it.
    void Serve() {
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        for (const Step& step : m_steps) {
            std::vector<uint8_t> got(step.expected.size());
            size_t have = 0;
            // TCP may deliver a request in pieces, so the loop gathers until the expected length
            // is there. Silence for two seconds, an error or the end of the stream stops it early.
            while (have < got.size()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0) {
                    break;
                }
                const ssize_t n = recv(fd, got.data() + have, got.size() - have, 0);
                if (n <= 0) {
                    break;
                }
                have += static_cast<size_t>(n);
            }
            // Cut to what really arrived, so a short request shows as a mismatch in the test and
            // not as trailing zeros. Bytes beyond the expected length would turn up in the next
            // step.
            got.resize(have);
            m_received.push_back(got);
            (void)send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }

    std::vector<Step> m_steps;
    std::vector<std::vector<uint8_t>> m_received;
    int m_listen = -1;
    int32_t m_port = 0;
    std::thread m_thread;
};

TEST(NetWireTest, PacketsAreLaidOutByteForByte) {
    const std::vector<RawPeer::Step> steps = {
        // Command: device and command cut to 8 bits, the value's low 16 bits as extra word.
        {{0x55, 0xAA, 0x34, 0xAB, 0x44, 0x33, 0x22, 0x11, 0x78, 0x56, 0xFF, 0xFF, 0x00, 0x00, 0x01,
          0x00},
         {0xAA, 0x55, 0x00, 0x01, 0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00}},
        // Write block 0 of three bytes: data block, then two zero bytes.
        {{0x55, 0xAA, 0x34, 0xAB, 0x44, 0x33, 0x22, 0x11, 0x78, 0x56, 0x00, 0x00,
          0x03, 0x00, 0x02, 0x00, 0x55, 0xAA, 'a',  'b',  'c',  0x00, 0x00},
         {0xAA, 0x55, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00}},
        // Read block 0 of two bytes: the request asks, the reply carries 0x55 0xAA and the data.
        {{0x55, 0xAA, 0x34, 0xAB, 0x44, 0x33, 0x22, 0x11, 0x78, 0x56, 0x00, 0x00, 0x02, 0x00, 0x03,
          0x00},
         {0xAA, 0x55, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x55, 0xAA, 'x', 'y'}},
    };
    // The peer gets a copy; the test keeps steps to compare with what arrived. The calls below
    // must come in the order of the steps, because the sequence numbers 1, 2 and 3 are part of the
    // expected bytes.
    RawPeer peer(steps);
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(kDevice, "127.0.0.1", peer.Port(), 0, 5000), DX_OK);
    uint16_t status = 0;
    // Set again before each call, since the reply overwrites it. Its low half 0x5678 goes out as
    // the bytes 0x78 0x56, low byte first.
    uint32_t value = 0xABCD5678;
    EXPECT_EQ(dev.DX_SendCommandToTM(0x1234, 0x1AB, 0x11223344, &status, &value, 1000), DX_OK);
    EXPECT_EQ(value, 0xDEADBEEFu);
    char text[3] = {'a', 'b', 'c'};
    value = 0xABCD5678;
    EXPECT_EQ(
        dev.DX_WriteDataToTM(0x1234, 0x1AB, text, 3, 0x11223344, &status, &value, 1000, nullptr),
        DX_OK);
    EXPECT_EQ(value, 3u);
    char got[2] = {};
    value = 0xABCD5678;
    EXPECT_EQ(
        dev.DX_ReadDataFromTM(0x1234, 0x1AB, got, 2, 0x11223344, &status, &value, 1000, nullptr),
        DX_OK);
    EXPECT_EQ(std::string(got, 2), "xy");
    // Closing first ends a peer that is still waiting for missing bytes, so the join in Received
    // does not have to sit out its two-second polls.
    dev.DX_DisConnect();
    const auto& received = peer.Received();
    // An ASSERT, because the loop below indexes received by the steps' count.
    ASSERT_EQ(received.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(received[i], steps[i].expected) << "request " << i;
    }
}

}  // namespace
