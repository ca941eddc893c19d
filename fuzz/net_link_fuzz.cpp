// CNetLink's reply search: replies, stale replies, foreign bytes and short data from a terminal.
//
// The link runs over UDP to a socket of ours on 127.0.0.1. Before each operation the input's
// datagrams are queued at the link's socket and the link waits no time, so every receive takes
// the next datagram or nothing, and a run does not depend on timing. UDP keeps the datagrams as
// the input cut them; over TCP the same bytes reach the same search in whatever pieces the
// stream makes.
//
// Input: the operation (send a command, read data, write data), device ID, command, block size
// (1 to 64), length (0 to 255), then up to 16 datagrams of at most 4096 bytes, each with a
// two-byte length.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "LoopbackUdp.h"
#include "net/NetLink.h"
#include "net/NetSocket.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxDatagrams = 16;
constexpr size_t kMaxDatagramSize = 4096;
// Longer than any datagram of an input, so it cannot be mistaken for one.
constexpr size_t kEndMarkSize = kMaxDatagramSize + 1;

enum class Operation { Command, Read, Write };

class LinkUnderTest : public CNetLink {
public:
    // Every run starts from the sequence number of a fresh link.
    void Restart() { m_wSequence = 0; }
    CNetSocket* Socket() const { return m_pSocket.get(); }
};

// One link for the whole process: a close pauses 100 ms.
struct Setup {
    Setup() {
        if (link.Open("127.0.0.1", terminal.Port(), 0, 1) == 0) {
            fuzz::Fail("the link does not open a UDP socket");
        }
        // The link's own port shows on its first request.
        link.SendCommand(0, 0, 0, nullptr, nullptr, 0, 1);
        if (!terminal.Receive(&linkPort)) {
            fuzz::Fail("the link's request did not arrive");
        }
        terminal.Drain();
    }

    fuzz::LoopbackUdp terminal;
    LinkUnderTest link;
    uint16_t linkPort = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    LinkUnderTest& link = setup.link;
    fuzz::Input in(data, size);
    const auto operation = static_cast<Operation>(in.Byte() % 3);
    const uint8_t deviceId = in.Byte();
    const uint8_t command = in.Byte();
    const int32_t blockSize = in.Byte() % 64 + 1;
    const uint32_t length = in.Byte();
    size_t queued = 0;
    link.Restart();
    for (; !in.Empty() && queued < kMaxDatagrams; ++queued) {
        Bytes datagram = in.Piece16();
        datagram.resize(std::min(datagram.size(), kMaxDatagramSize));
        setup.terminal.SendTo(setup.linkPort, datagram);
    }

    uint16_t status = 0;
    uint32_t value = 0;
    std::vector<uint8_t> buffer(length);
    switch (operation) {
        case Operation::Command:
            link.SendCommand(deviceId, command, 0, &status, &value, 0, 1);
            break;
        case Operation::Read:
            link.ReadData(buffer.data(), length, deviceId, command, 0, &status, &value, 0,
                          blockSize, nullptr);
            break;
        case Operation::Write:
            link.WriteData(buffer.data(), length, deviceId, command, 0, &status, &value, 0,
                           blockSize, nullptr);
            break;
    }

    // What the link left unread goes before the next run: everything up to the end mark.
    setup.terminal.SendTo(setup.linkPort, Bytes(kEndMarkSize));
    std::vector<uint8_t> sink(kEndMarkSize + 1);
    int received = 0;
    for (size_t i = 0; i <= queued && received != static_cast<int>(kEndMarkSize); ++i) {
        received = link.Socket()->Receive(sink.data(), static_cast<int>(sink.size()), 0, 0);
    }
    if (received != static_cast<int>(kEndMarkSize)) {
        fuzz::Fail("the end mark did not come back");
    }
    setup.terminal.Drain();
    return 0;
}
