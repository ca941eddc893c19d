// CNetLink's reply search: replies, stale replies, foreign bytes and short data from a terminal.
//
// The link runs over UDP to a socket of ours on 127.0.0.1. Each request the link sends is caught
// on its way out (the socket layer's datagram hook) and answered there with the input's next
// answer, from the terminal's port, before the link starts its receive; the link waits no time,
// so every receive takes the next datagram or nothing, and a run does not depend on timing. UDP
// keeps the datagrams as the input cut them; over TCP the same bytes reach the same search in
// whatever pieces the stream makes.
//
// Input: the operation (send a command, read data, write data), device ID, command, block size
// (1 to 64), length (0 to 255), then up to 16 answers: a count byte (0 to 3 datagrams), then that
// many datagrams of at most 4096 bytes, each with a two-byte length.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "LoopbackUdp.h"
#include "net/NetLink.h"
#include "platform/NetSocket.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxAnswers = 16;
constexpr size_t kMaxDatagramsPerAnswer = 3;
constexpr size_t kMaxDatagramSize = 4096;

enum class Operation { Command, Read, Write };

class LinkUnderTest : public CNetLink {
public:
    // Every run starts from the sequence number of a fresh link.
    void Restart() { m_wSequence = 0; }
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
    // The answers of the running input, one taken by each request.
    std::deque<std::vector<Bytes>> answers;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// Queues the next answer at the link's socket (loopback delivers at once) and swallows the
// request.
bool AnswerRequest(uint32_t /*address*/, uint16_t /*port*/, const void* /*data*/,
                   size_t /*length*/) {
    Setup& setup = TheSetup();
    if (!setup.answers.empty()) {
        for (const Bytes& datagram : setup.answers.front()) {
            setup.terminal.SendTo(setup.linkPort, datagram);
        }
        setup.answers.pop_front();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& setup = TheSetup();
    static const bool hooked = (CNetSocket::SetDatagramSendHook(&AnswerRequest), true);
    (void)hooked;
    LinkUnderTest& link = setup.link;
    fuzz::Input in(data, size);
    const auto operation = static_cast<Operation>(in.Byte() % 3);
    const uint8_t deviceId = in.Byte();
    const uint8_t command = in.Byte();
    const int32_t blockSize = in.Byte() % 64 + 1;
    const uint32_t length = in.Byte();
    link.Restart();
    setup.answers.clear();
    while (!in.Empty() && setup.answers.size() < kMaxAnswers) {
        std::vector<Bytes> answer(in.Byte() % (kMaxDatagramsPerAnswer + 1));
        for (Bytes& datagram : answer) {
            datagram = in.Piece16();
            datagram.resize(std::min(datagram.size(), kMaxDatagramSize));
        }
        setup.answers.push_back(std::move(answer));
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
    // What the link left unread is dropped before its next request.
    return 0;
}
