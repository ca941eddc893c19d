// tmsim's serial side: the bytes a host sends down the line, as the terminal finds command packets
// and data packets in them and answers.
//
// Each run has a terminal and state of its own on a new pseudo-terminal. The input goes down the
// line; then a mark (a command packet no input is likely to hold) follows until the terminal has
// taken it, which tells that everything before it was served. The terminal's answers are read
// and dropped all along, so it never waits for room.
//
// Input: an options byte (bit 0: a power-off command, given by the next byte), then the bytes
// the host sends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "SerialTerminal.h"
#include "TerminalState.h"
#include "linkbase/ByteOrder.h"

namespace {

using fuzz::Bytes;

// How long the terminal waits for a write's data packet; the mark may be taken for data
// meanwhile, and is sent again.
constexpr uint32_t kDataWaitMs = 20;
constexpr auto kMarkEvery = std::chrono::milliseconds(5);

Bytes Mark() {
    Bytes mark{0x55, 0xAA, 0xFE, 0x00, 0x0D, 0xF0, 0xED, 0x5E, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    devlink::PutLe16(mark.data() + 14, devlink::Sum16(mark.data(), 14));
    return mark;
}

bool MarkTaken(const tmsim::SerialTerminal& terminal, const Bytes& mark) {
    const auto wire = terminal.Wire();
    return std::any_of(wire.begin(), wire.end(), [&](const tmsim::SerialTerminal::Frame& frame) {
        return !frame.toHost && frame.bytes == mark;
    });
}

// The host's side of the line: sends, and reads whatever the terminal answers.
class Host {
public:
    explicit Host(const std::string& slave)
        : m_fd(open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (m_fd < 0) {
            fuzz::Fail("cannot open the terminal's line");
        }
    }
    ~Host() { close(m_fd); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void Send(const Bytes& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            Pump(POLLIN | POLLOUT);
            const ssize_t n = write(m_fd, bytes.data() + sent, bytes.size() - sent);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    // Waits a little for answers and drops them.
    void Pump(short events = POLLIN) {
        pollfd p{m_fd, events, 0};
        if (poll(&p, 1, 1) > 0 && (p.revents & POLLIN) != 0) {
            uint8_t sink[4096];
            while (read(m_fd, sink, sizeof sink) > 0) {
            }
        }
    }

private:
    int m_fd;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bytes mark = Mark();
    fuzz::Input in(data, size);
    tmsim::SerialTerminal::Options options;
    options.dataWaitMs = kDataWaitMs;
    if ((in.Byte() & 1) != 0) {
        options.powerOffCommand = in.Byte();
    }
    tmsim::TerminalState state;
    tmsim::SerialTerminal terminal(state, options);
    if (!terminal.Start()) {
        fuzz::Fail("cannot start the terminal");
    }
    Host host(terminal.SlavePath());
    host.Send(in.Rest());
    const bool taken = fuzz::WaitFor([&] {
        host.Send(mark);
        const auto until = std::chrono::steady_clock::now() + kMarkEvery;
        while (std::chrono::steady_clock::now() < until) {
            if (MarkTaken(terminal, mark)) {
                return true;
            }
            host.Pump();
        }
        return false;
    });
    if (!taken) {
        fuzz::Fail("the terminal does not take the mark");
    }
    terminal.Stop();
    return 0;
}
