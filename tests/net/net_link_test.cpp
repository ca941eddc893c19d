// The socket layer, the packet protocol's limits and the open-socket table, from inside the
// library, against the simulated terminal on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "Loopback.h"
#include "NetSim.h"
#include "StoppableThread.h"
#include "TR750ViaDev.h"
#include "core/App.h"
#include "linkbase/Progress.h"
#include "net/NetLink.h"
#include "platform/NetSocket.h"

namespace {

using nettest::Clock;
using nettest::MsSince;
using nettest::NetSim;
using nettest::ScopedPump;
using tmsim::Faults;
using tmsim::LocalPort;

constexpr uint32_t kLoopback = 0x7F000001;

// A command request as the link sends it.
std::vector<uint8_t> CommandPacket(uint16_t sequence) {
    return {0x55,
            0xAA,
            1,
            7,
            0,
            0,
            0,
            0,
            0,
            0,
            0xFF,
            0xFF,
            0,
            0,
            static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(sequence >> 8)};
}

int SendPacket(CNetSocket& socket, const std::vector<uint8_t>& packet) {
    return socket.Send(packet.data(), static_cast<int>(packet.size()), 1000, 0);
}

TEST(NetSocketTest, NestedCallsFailAtOnceAndLeaveTheRunningReceiveAlone) {
    NetSim sim;
    CNetSocket socket;
    ASSERT_EQ(socket.ConnectTcp("127.0.0.1", sim.Port(), 1000), 1);
    std::vector<uint8_t> buffer(CNetLink::kBufferSize);
    uint8_t other[64];
    std::optional<int> nestedSend;
    std::optional<int> nestedReceive;
    const ScopedPump pump([&] {
        if (!nestedSend) {
            nestedSend = SendPacket(socket, CommandPacket(9));
            nestedReceive = socket.Receive(other, sizeof other, 5000, 0);
        }
    });

    // The running receive still gets its reply...
    sim.Script([](Faults& f) { f.replyDelayMs = 100; });
    ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
    EXPECT_EQ(socket.Receive(buffer.data(), static_cast<int>(buffer.size()), 2000, 0), 10);
    EXPECT_EQ(nestedSend, 0);
    EXPECT_EQ(nestedReceive, 0);
    EXPECT_EQ(sim.State().Log().size(), 1u);

    // ...and keeps its own time limit: the nested calls' longer limits do not replace it.
    nestedSend.reset();
    sim.Script([](Faults& f) { f.noReply = true; });
    ASSERT_EQ(SendPacket(socket, CommandPacket(2)), 16);
    const auto start = Clock::now();
    EXPECT_EQ(socket.Receive(buffer.data(), static_cast<int>(buffer.size()), 200, 0), 0);
    EXPECT_GE(MsSince(start), 200);
    EXPECT_LT(MsSince(start), 200 + testsupport::Slack(800));
    EXPECT_EQ(nestedSend, 0);

    // Not busy any more: the next send runs normally.
    EXPECT_EQ(SendPacket(socket, CommandPacket(3)), 16);
}

TEST(NetSocketTest, CloseFromThePumpEndsTheWait) {
    NetSim sim;
    sim.Script([](Faults& f) { f.noReply = true; });
    CNetSocket socket;
    ASSERT_EQ(socket.ConnectTcp("127.0.0.1", sim.Port(), 1000), 1);
    ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
    bool closed = false;
    const ScopedPump pump([&] {
        if (!closed) {
            closed = true;
            socket.Close();
        }
    });
    uint8_t buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 3000, 0), 0);
    EXPECT_LT(MsSince(start), testsupport::Slack(1000));
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_FALSE(socket.IsBusy());
    EXPECT_EQ(SendPacket(socket, CommandPacket(2)), 0);
    EXPECT_TRUE(sim.WaitForConnections(0));
}

TEST(NetSocketTest, ConnectIsBoundedByItsTimeLimit) {
    const nettest::SilentListener silent;
    CNetSocket socket;
    const auto start = Clock::now();
    EXPECT_EQ(socket.ConnectTcp("127.0.0.1", silent.Port(), 300), 0);
    const int error = errno;
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 300 + testsupport::Slack(700));  // includes the close pause
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_FALSE(socket.IsOpen());
}

// Where datagrams go, seen before they reach the wire; only loopback ones are really sent.
struct SentDatagram {
    uint32_t address;
    uint16_t port;
    size_t length;
};
std::vector<SentDatagram> g_sent;

bool RecordDatagram(uint32_t address, uint16_t port, const void* /*data*/, size_t length) {
    g_sent.push_back({address, port, length});
    return address != kLoopback;
}

class DatagramHook {
public:
    DatagramHook() {
        g_sent.clear();
        CNetSocket::SetDatagramSendHook(&RecordDatagram);
    }
    ~DatagramHook() { CNetSocket::SetDatagramSendHook(nullptr); }
    DatagramHook(const DatagramHook&) = delete;
    DatagramHook& operator=(const DatagramHook&) = delete;
};

TEST(NetSocketTest, DatagramDestinations) {
    NetSim sim;
    const DatagramHook hook;
    struct Case {
        const char* peer;
        std::optional<uint32_t> destination;  // none: the send fails
    };
    for (const Case c : {Case{"", 0xFFFFFFFF}, Case{"127.0.0.1", kLoopback},
                         Case{"localhost", kLoopback}, Case{"no such host!", std::nullopt}}) {
        SCOPED_TRACE(c.peer);
        g_sent.clear();
        CNetSocket socket;
        ASSERT_EQ(socket.OpenUdp(c.peer, sim.Port()), 1);
        EXPECT_EQ(SendPacket(socket, CommandPacket(1)), c.destination ? 16 : 0);
        if (c.destination) {
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent[0].address, *c.destination);
            EXPECT_EQ(g_sent[0].port, sim.Port());
            EXPECT_EQ(g_sent[0].length, 16u);
        } else {
            EXPECT_TRUE(g_sent.empty());
        }
    }
}

// A UDP socket of the test's own on `address`, port 0 for any free one.
int BoundUdp(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::abort();
    }
    return fd;
}

void SendTo(int fd, uint16_t port, const std::vector<uint8_t>& datagram) {
    const sockaddr_in to = tmsim::LoopbackAddress(port);
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
}

std::vector<uint8_t> ReplyPacket(uint16_t sequence, uint32_t value) {
    return {0xAA,
            0x55,
            1,
            1,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24),
            static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(sequence >> 8)};
}

// Only the terminal's address and port count. Everything else, queued before the first send or
// arriving during the wait, even a well-formed reply, is dropped and the wait goes on.
TEST(NetSocketTest, DatagramsFromOthersAreDroppedAndTheWaitGoesOn) {
    for (const char* peer : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(peer);
        const int terminal = BoundUdp("127.0.0.1", 0);
        const uint16_t terminalPort = LocalPort(terminal);
        const int otherPort = BoundUdp("127.0.0.1", 0);
        const int otherAddress = BoundUdp("127.0.0.2", terminalPort);
        CNetSocket socket;
        ASSERT_EQ(socket.OpenUdp(peer, terminalPort), 1);
        const uint16_t linkPort = socket.LocalPort();
        ASSERT_NE(linkPort, 0);
        const std::vector<uint8_t> stray = {0x5A};
        const std::vector<uint8_t> forged = ReplyPacket(1, 0xBAD);
        SendTo(otherPort, linkPort, stray);
        SendTo(otherAddress, linkPort, forged);
        ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);

        // Taken before the strangers start: they may begin sending before the receive does.
        const auto start = Clock::now();
        std::thread strangers([&] {
            uint8_t request[64];
            pollfd p{terminal, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1 || recv(terminal, request, sizeof request, 0) != 16) {
                return;  // the receive below then fails
            }
            for (int i = 0; i < 20; ++i) {
                SendTo(otherPort, linkPort, stray);
                SendTo(otherAddress, linkPort, forged);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            SendTo(terminal, linkPort, ReplyPacket(1, 0x600D));
        });
        uint8_t buffer[64] = {};
        const int received = socket.Receive(buffer, sizeof buffer, 2000, 0);
        const int64_t elapsed = MsSince(start);
        strangers.join();
        EXPECT_EQ(received, 10);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), ReplyPacket(1, 0x600D));
        EXPECT_GE(elapsed, 100);
        // Nothing else is left for the next receive.
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 50, 0), 0);
        socket.Close();
        for (const int fd : {terminal, otherPort, otherAddress}) {
            close(fd);
        }
    }
}

// A request to the broadcast address has no one terminal to answer it: every datagram is
// dropped, even one from the port it went to, and the receive waits out its limit.
TEST(NetSocketTest, BroadcastRequestWaitsOutItsLimit) {
    const DatagramHook hook;
    const int terminal = BoundUdp("127.0.0.1", 0);
    CNetSocket socket;
    ASSERT_EQ(socket.OpenUdp("", LocalPort(terminal)), 1);
    ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
    ASSERT_EQ(g_sent.size(), 1u);
    SendTo(terminal, socket.LocalPort(), ReplyPacket(1, 1));
    uint8_t buffer[64];
    const int64_t ms = testsupport::LeastUnqueuedMs(200 + nettest::WaitSlackMs(), [&](auto& watch) {
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 200, 0), 0);
        EXPECT_GE(watch.Ms(), 200);
    });
    EXPECT_LE(ms, 200 + nettest::WaitSlackMs());
    close(terminal);
}

// A closed port answers a datagram with an error that the kernel hands to a connected socket.
// It is no reply: the receive waits out its limit as for silence, and a later send still goes.
TEST(NetSocketTest, ClosedPortIsSilenceToADatagramSocket) {
    const int gone = BoundUdp("127.0.0.1", 0);
    const uint16_t port = LocalPort(gone);
    close(gone);
    CNetSocket socket;
    ASSERT_EQ(socket.OpenUdp("127.0.0.1", port), 1);
    ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
    uint8_t buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 100, 0), 0);
    EXPECT_GE(MsSince(start), 100);
    ASSERT_EQ(SendPacket(socket, CommandPacket(2)), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the port's error comes back
    EXPECT_EQ(SendPacket(socket, CommandPacket(3)), 16);
}

// A receive that gets nothing ends just after its limit, whatever the transport and whether or
// not the host serves its events during the wait; a reply that comes after the limit is refused
// (it is there for the next receive).
TEST(NetSocketTest, ReceiveEndsOnItsLimitAndRefusesALateReply) {
    NetSim sim;
    struct Case {
        bool udp;
        bool pump;
    };
    for (const Case c :
         {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << (c.udp ? "udp" : "tcp") << (c.pump ? " pump" : ""));
        CNetSocket socket;
        ASSERT_EQ(c.udp ? socket.OpenUdp("127.0.0.1", sim.Port())
                        : socket.ConnectTcp("127.0.0.1", sim.Port(), 1000),
                  1);
        std::optional<ScopedPump> pump;
        if (c.pump) {
            pump.emplace([] {});
        }
        std::vector<uint8_t> buffer(CNetLink::kBufferSize);
        const auto receive = [&](uint32_t limit) {
            return socket.Receive(buffer.data(), static_cast<int>(buffer.size()), limit, 0);
        };

        sim.Script([](Faults& f) {
            f = Faults{};
            f.noReply = true;
        });
        ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
        for (const uint32_t limit : {40u, 400u}) {
            const int64_t bound = limit + nettest::WaitSlackMs();
            const int64_t ms = testsupport::LeastUnqueuedMs(bound, [&](auto& watch) {
                EXPECT_EQ(receive(limit), 0);
                EXPECT_GE(watch.Ms(), limit);
            });
            EXPECT_LE(ms, bound);
        }

        // The reply comes 300 ms after the receive's limit, far more than a loaded machine may
        // add to a thread's wake-up (a receive that wakes late takes what came meanwhile).
        sim.Script([](Faults& f) {
            f = Faults{};
            f.replyDelayMs = 600;
        });
        ASSERT_EQ(SendPacket(socket, CommandPacket(2)), 16);
        const testsupport::Stopwatch watch;
        EXPECT_EQ(receive(300), 0);
        EXPECT_GE(watch.Ms(), 300);
        EXPECT_LE(watch.UnqueuedMs(), 300 + nettest::WaitSlackMs());
        EXPECT_EQ(receive(1000), 10);
        socket.Close();
    }
}

// Progress after `index` chunks: the product must not wrap, whatever the transfer's size.
TEST(ProgressTest, ChunkProgressHoldsPastThe32BitProduct) {
    struct Case {
        uint32_t index;
        uint32_t chunk;
        uint32_t total;
        int32_t progress;
    };
    for (const Case c : {
             Case{1, 1024, 1500, 69}, Case{2, 1024, 1500, 137},
             Case{3, 452, 2500, 55},                // a last chunk counted at its own size
             Case{20971, 1024, 23068672, 94},       // 22 MiB: the last product below 2^31
             Case{20972, 1024, 23068672, 94},       // ...and the first above it
             Case{22528, 1024, 23068672, 101},      // the last block
             Case{1, 1024, 2147483647, 1},          // the largest length there is
             Case{2097152, 1024, 2147483647, 101},  // its last block: the product is 2^37
             Case{5, 1024, 0, 100},                 // nothing to move
             Case{1, 0x7FFFFFFF, 1, 0x7FFFFFFF},    // beyond 32 bits: the largest figure
         }) {
        SCOPED_TRACE(testing::Message() << c.index << " x " << c.chunk << " / " << c.total);
        EXPECT_EQ(devlink::ChunkProgress(c.index, c.chunk, c.total), c.progress);
    }
}

// Through a transfer past 21 MB, where a 32-bit product of block count and size wraps, the
// progress climbs to 100. Blocks of 32 KiB keep the exchanges few; the figures depend on the
// bytes moved, not on the block size.
TEST(NetLinkTest, ProgressClimbsThroughATransferOf22MiB) {
    constexpr uint32_t kSize = uint32_t{22} << 20;
    constexpr int32_t kBlock = 32768;
    constexpr size_t kBlocks = kSize / kBlock;
    NetSim sim;
    sim.State().SetWriteCommand(201, 200);
    CNetLink link;
    ASSERT_EQ(link.Open("127.0.0.1", sim.Port(), 5000, 0), 1);
    std::vector<uint8_t> buffer(kSize);
    const auto expectClimb = [&](const std::vector<int32_t>& values, size_t count) {
        ASSERT_EQ(values.size(), count);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.begin() + kBlocks));
        EXPECT_EQ(values.front(), 1);
        EXPECT_EQ(values[kBlocks / 2 - 1], 51);
        EXPECT_EQ(values.back(), 100);
    };
    nettest::ProgressLog progress;
    uint16_t status = 0;
    ASSERT_EQ(
        link.ReadData(buffer.data(), kSize, 1, 200, 0, &status, nullptr, 1000, kBlock, &progress),
        1);
    EXPECT_EQ(status, 1);
    expectClimb(progress.values, kBlocks + 1);
    EXPECT_EQ(progress.values[kBlocks - 1], 101);

    progress.values.clear();
    ASSERT_EQ(
        link.WriteData(buffer.data(), kSize, 1, 201, 0, &status, nullptr, 1000, kBlock, &progress),
        1);
    EXPECT_EQ(status, 1);
    expectClimb(progress.values, kBlocks);
    link.Close();
}

// A path on 127.0.0.1 between the link and the terminal that delivers three datagrams in every
// ten twice, back to back, whichever way they go, as a faulty network does.
class DuplicatingRelay {
public:
    explicit DuplicatingRelay(uint16_t terminalPort)
        : m_front(BoundUdp("127.0.0.1", 0)), m_back(BoundUdp("127.0.0.1", 0)) {
        const sockaddr_in terminal = tmsim::LoopbackAddress(terminalPort);
        if (connect(m_back, reinterpret_cast<const sockaddr*>(&terminal), sizeof terminal) != 0) {
            std::abort();
        }
        m_relay.Start([this] { Run(); });
    }
    ~DuplicatingRelay() {
        m_relay.Stop();
        close(m_front);
        close(m_back);
    }

    uint16_t Port() const { return LocalPort(m_front); }

    // Waits until the terminal has answered every request passed on, copies included, and each
    // answer has been passed on with its copy: nothing more is on its way to the link. A
    // duplicate then waits at the link's socket before the link's next request, as one that
    // follows its original closely does.
    bool WaitUntilQuiet() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(2),
                                  [this] { return m_answers == m_requests; });
    }

    size_t Duplicated() const {
        const std::lock_guard lock(m_mutex);
        return m_duplicated;
    }

private:
    void Run() {
        std::vector<uint8_t> buffer(0x10000);
        sockaddr_in link{};
        for (;;) {
            pollfd fds[3] = {
                {m_relay.StopFd(), POLLIN, 0}, {m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if ((poll(fds, 3, -1) < 0 && errno != EINTR) || (fds[0].revents & POLLIN) != 0) {
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                socklen_t size = sizeof link;
                const ssize_t n = recvfrom(m_front, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&link), &size);
                if (n >= 0) {
                    const size_t copies = Pass(m_back, nullptr, buffer.data(), n);
                    const std::lock_guard lock(m_mutex);
                    m_requests += copies;
                }
            }
            if ((fds[2].revents & POLLIN) != 0) {
                const ssize_t n = recv(m_back, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n >= 0) {
                    Pass(m_front, &link, buffer.data(), n);
                    const std::lock_guard lock(m_mutex);
                    ++m_answers;
                    m_changed.notify_all();
                }
            }
        }
    }

    // Sends a datagram on, once or twice; how many copies went.
    size_t Pass(int fd, const sockaddr_in* to, const uint8_t* data, ssize_t size) {
        const size_t copies = m_passed++ % 10 < 3 ? 2 : 1;
        for (size_t i = 0; i < copies; ++i) {
            (void)sendto(fd, data, static_cast<size_t>(size), 0,
                         reinterpret_cast<const sockaddr*>(to), to != nullptr ? sizeof *to : 0);
        }
        const std::lock_guard lock(m_mutex);
        m_duplicated += copies - 1;
        return copies;
    }

    int m_front;  // faces the link
    int m_back;   // connected to the terminal
    size_t m_passed = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_requests = 0;
    size_t m_answers = 0;
    size_t m_duplicated = 0;
    testsupport::StoppableThread m_relay;
};

// A reply that waits at the socket before a request is sent cannot answer it: neither a
// duplicate with sequence number 0, which matches any request, nor one that echoes an older
// number. Every read and every command through a duplicating path gets its own answer.
TEST(NetLinkTest, DuplicatedRepliesNeverAnswerALaterRequest) {
    constexpr int kReads = 60;
    constexpr uint32_t kReadSize = 8192;
    constexpr int kCommands = 100;
    for (const bool zeroSequence : {true, false}) {
        SCOPED_TRACE(zeroSequence ? "sequence 0" : "sequence echoed");
        NetSim sim;
        sim.Script([&](Faults& f) { f.zeroSequence = zeroSequence; });
        std::vector<uint8_t> area(kReadSize);
        std::mt19937 random(7);
        std::generate(area.begin(), area.end(), [&] { return static_cast<uint8_t>(random()); });
        sim.State().SetArea(200, area);
        DuplicatingRelay relay(static_cast<uint16_t>(sim.Port()));
        CNetLink link;
        ASSERT_EQ(link.Open("127.0.0.1", relay.Port(), 5000, 1), 1);

        nettest::ProgressLog progress;
        bool quiet = true;
        progress.onMessage = [&] { quiet = quiet && relay.WaitUntilQuiet(); };
        int wrong = 0;
        for (int i = 0; i < kReads; ++i) {
            std::vector<uint8_t> buffer(kReadSize);
            uint16_t status = 0;
            ASSERT_EQ(link.ReadData(buffer.data(), kReadSize, 1, 200, 0, &status, nullptr, 1000,
                                    1024, &progress),
                      1)
                << "read " << i;
            ASSERT_TRUE(quiet) << "read " << i;
            EXPECT_EQ(status, 1);
            wrong += buffer != area ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << "of " << kReads << " reads";

        for (uint32_t i = 1; i <= kCommands; ++i) {
            ASSERT_TRUE(relay.WaitUntilQuiet());
            uint32_t value = i;  // the terminal answers with the value it was sent
            ASSERT_EQ(link.SendCommand(1, 7, 0, nullptr, &value, 1000, 1), 1) << "command " << i;
            EXPECT_EQ(value, i);
        }
        EXPECT_GT(relay.Duplicated(), size_t{kReads});
        link.Close();
    }
}

// The link with its sequence counter in reach.
class LinkProbe : public CNetLink {
public:
    using CNetLink::m_wSequence;
};

TEST(NetLinkTest, SequenceNumberSkipsZero) {
    NetSim sim;
    LinkProbe link;
    ASSERT_EQ(link.Open("127.0.0.1", sim.Port(), 5000, 0), 1);
    link.m_wSequence = 65534;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(link.SendCommand(1, 7, 0, nullptr, nullptr, 1000, 1), 1);
    }
    const auto log = sim.State().Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].sequence, 65535);
    EXPECT_EQ(log[1].sequence, 1);
    EXPECT_EQ(log[2].sequence, 2);
    link.Close();
}

TEST(NetLinkTest, PacketsStopAt64000Bytes) {
    NetSim sim;
    sim.State().SetWriteCommand(201, 200);
    CNetLink link;
    ASSERT_EQ(link.Open("127.0.0.1", sim.Port(), 5000, 0), 1);
    std::vector<uint8_t> data(63981);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // 63980 data bytes make the largest packet, 64000 bytes.
    uint16_t status = 0;
    ASSERT_EQ(link.WriteData(data.data(), 63980, 1, 201, 0, &status, nullptr, 2000, 63980, nullptr),
              1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sim.State().Area(200), std::vector<uint8_t>(data.begin(), data.begin() + 63980));
    // One more byte is not sent at all, though both attempts take a sequence number.
    EXPECT_EQ(link.WriteData(data.data(), 63981, 1, 201, 0, &status, nullptr, 2000, 63981, nullptr),
              0);
    ASSERT_EQ(link.SendCommand(1, 7, 0, nullptr, nullptr, 1000, 1), 1);
    const auto log = sim.State().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].chunkLength, 63980);
    EXPECT_EQ(log[1].sequence, 4);
    link.Close();
}

TEST(NetLinkTest, OpenSocketTableClosesWhatIsLeftAtUnload) {
    NetSim sim;
    CTR750ViaDevApp* app = CTR750ViaDevApp::Instance();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->SocketCount(), 0u);
    CNetLink first;
    CNetLink second;
    ASSERT_EQ(first.Open("127.0.0.1", sim.Port(), 5000, 0), 1);
    ASSERT_EQ(second.Open("127.0.0.1", sim.Port(), 5000, 0), 1);
    EXPECT_EQ(app->SocketCount(), 1u);  // one entry per address text
    EXPECT_TRUE(sim.WaitForConnections(2));
    // The first link's close leaves the entry the second link's socket took over.
    first.Close();
    EXPECT_EQ(app->SocketCount(), 1u);
    EXPECT_TRUE(sim.WaitForConnections(1));
    {
        // A link destroyed while open leaves its socket to the table.
        CNetLink third;
        ASSERT_EQ(third.Open("localhost", sim.Port(), 5000, 1), 1);
        ASSERT_EQ(third.SendCommand(1, 7, 0, nullptr, nullptr, 1000, 1), 1);
    }
    EXPECT_EQ(app->SocketCount(), 2u);

    app->ExitInstance();
    EXPECT_EQ(app->SocketCount(), 0u);
    EXPECT_TRUE(sim.WaitForConnections(0));
    EXPECT_EQ(second.SendCommand(1, 7, 0, nullptr, nullptr, 100, 1), 0);
    EXPECT_EQ(second.Close(), 1);
}

TEST(NetLinkTest, EmptyUdpAddressBroadcastsWithoutEverAcceptingAReply) {
    const DatagramHook hook;
    CTR750ViaDev dev;
    ASSERT_EQ(dev.DX_ConnectNet(1, "", 5005, 1, 5000), DX_OK);
    EXPECT_EQ(dev.DX_PowerOffDevice(1, 9), DX_OK);
    dev.DX_DisConnect();
    ASSERT_EQ(dev.DX_ConnectNet(1, "", 5005, 1, 5000), DX_OK);
    EXPECT_EQ(dev.DX_SendCommandToTM(1, 7, 0, nullptr, nullptr, 100), DX_ERR_SEND);
    dev.DX_DisConnect();
    ASSERT_EQ(g_sent.size(), 3u);  // power-off, then two attempts of the command
    for (const SentDatagram& sent : g_sent) {
        EXPECT_EQ(sent.address, 0xFFFFFFFFu);
        EXPECT_EQ(sent.port, 5005);
        EXPECT_EQ(sent.length, 16u);
    }
}

}  // namespace
