// CSerialLink's receive path (acknowledgements, replies, data packets) and its reading of the
// port's settings text.
//
// The link opens the slave side of a pseudo-terminal through the port database, as it would a
// COM port. On the master side a stand-in terminal answers every command packet the link sends
// with the next answer of the input, whatever its bytes; when the answers run out it hangs up, so
// that the link's next transfer ends at once instead of at a time-out.
//
// Input: a mode byte. Mode 0 (of 4): the rest is the port's settings text; the link opens the
// port with it, sets the modem line from it as well, and closes. Otherwise: the operation (send
// a command, read data, write data), device ID, command, the small-writes flag, the block size
// (1 to 64), the length (0 to 255), then up to 16 answers with a one-byte length each.
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "SerialSupport.h"
#include "linkbase/ByteOrder.h"
#include "serial/SerialLink.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxAnswers = 16;
constexpr size_t kAckSize = CSerialLink::kAckSize;
// Short enough that a missing answer costs little; the line is fast enough for per-byte time to
// round to nothing.
constexpr uint32_t kTimeoutMs = 5;
constexpr const char* kLine = "115200,n,8,1";

enum class Operation { Command, Read, Write };

bool IsCommandPacket(const uint8_t* p) {
    return p[0] == 0x55 && p[1] == 0xAA &&
           devlink::GetLe16(p + 14) == devlink::Sum16(p, CSerialLink::kCommandPacketSize - 2);
}

// Answers command packets on the master side until the link closes the port or the answers run
// out.
void Answer(serialtest::Pty& pty, std::deque<Bytes> answers) {
    constexpr size_t kPacket = CSerialLink::kCommandPacketSize;
    Bytes seen;
    for (;;) {
        const Bytes in = pty.Receive(4096);
        if (in.empty()) {
            return;
        }
        seen.insert(seen.end(), in.begin(), in.end());
        size_t at = 0;
        while (seen.size() - at >= kPacket) {
            // Data packets and noise are skipped a byte at a time, as a terminal would.
            if (!IsCommandPacket(seen.data() + at)) {
                ++at;
                continue;
            }
            at += kPacket;
            if (answers.empty()) {
                pty.CloseMaster();
                return;
            }
            pty.Send(answers.front());
            answers.pop_front();
        }
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

const std::string& PortsFile() {
    static const std::string file = fuzz::ScratchDir().File("ports.ini");
    static const testsupport::ScopedEnv env("DEVLINK_PORTS_FILE", file);
    return file;
}

void ReadSettings(const std::string& text) {
    serialtest::Pty pty;
    serialtest::WritePorts(PortsFile(), serialtest::kPort, pty.Slave(), text);
    CSerialLink link;
    if (link.Open(serialtest::kPort, 0, nullptr, 0, 0) != 0) {
        link.ConfigureModemPort(serialtest::kPort);
        link.Close();
    }
}

void Exchange(fuzz::Input& in) {
    const auto operation = static_cast<Operation>(in.Byte() % 3);
    const uint8_t deviceId = in.Byte();
    const uint8_t command = in.Byte();
    const bool smallWrites = (in.Byte() & 1) != 0;
    const int32_t blockSize = in.Byte() % 64 + 1;
    const uint32_t length = in.Byte();
    std::deque<Bytes> answers;
    while (!in.Empty() && answers.size() < kMaxAnswers) {
        answers.push_back(in.Piece8());
        // A block read waits 3 s for its acknowledgement whatever the time-out.
        if (operation == Operation::Read && answers.back().size() < kAckSize) {
            answers.back().resize(kAckSize);
        }
    }

    serialtest::Pty pty;
    serialtest::WritePorts(PortsFile(), serialtest::kPort, pty.Slave(), kLine);
    CSerialLink link;
    if (link.Open(serialtest::kPort, 0, nullptr, 0, 0) == 0) {
        fuzz::Fail("the link does not open a pseudo-terminal");
    }
    link.m_bSmallWrites = smallWrites ? 1 : 0;
    std::thread terminal(Answer, std::ref(pty), std::move(answers));
    uint16_t status = 0;
    uint32_t value = 0;
    std::vector<uint8_t> data(length);
    switch (operation) {
        case Operation::Command:
            link.SendCommand(deviceId, command, 0, &status, &value, kTimeoutMs);
            break;
        case Operation::Read:
            link.ReadData(data.data(), length, deviceId, command, 0, &status, &value, kTimeoutMs,
                          blockSize, nullptr);
            break;
        case Operation::Write:
            link.WriteData(data.data(), length, deviceId, command, 0, &status, &value, kTimeoutMs,
                           blockSize, nullptr);
            break;
    }
    // Closing the slave ends the terminal's read.
    link.Close();
    terminal.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() % 4 == 0) {
        const Bytes text = in.Rest();
        ReadSettings(std::string(text.begin(), text.end()));
    } else {
        Exchange(in);
    }
    return 0;
}
