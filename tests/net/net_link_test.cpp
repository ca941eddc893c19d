// The socket layer, the packet protocol's limits and the open-socket table, from inside the
// library, against the simulated terminal on 127.0.0.1.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "NetSim.h"
#include "TR750ViaDev.h"
#include "core/App.h"
#include "net/NetLink.h"
#include "net/NetSocket.h"

namespace {

using nettest::Clock;
using nettest::MsSince;
using nettest::NetSim;
using nettest::ScopedPump;
using tmsim::Faults;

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
    EXPECT_LT(MsSince(start), 1000);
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
    EXPECT_LT(MsSince(start), 1000);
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
    EXPECT_LT(elapsed, 1000);  // includes the close pause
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

TEST(NetSocketTest, DatagramFromAnotherPortIsDropped) {
    NetSim sim;
    sim.Script([](Faults& f) { f.foreignDatagram = true; });
    CNetSocket socket;
    ASSERT_EQ(socket.OpenUdp("127.0.0.1", sim.Port()), 1);
    ASSERT_EQ(SendPacket(socket, CommandPacket(1)), 16);
    uint8_t buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 1000, 0), 0);   // the copy from elsewhere
    EXPECT_LT(MsSince(start), 500);                                 // ...ends the call at once
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 1000, 0), 10);  // the terminal's own reply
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
