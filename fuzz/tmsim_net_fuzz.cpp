// tmsim's network side: request packets over a TCP stream, where they may run into each other or
// stop half-way, and in UDP datagrams.
//
// Each run has a terminal and state of its own on 127.0.0.1. TCP: the input goes down one
// connection, whose sending half is then shut; the run ends when the terminal's thread for it has
// ended. UDP: the datagrams go out, then a mark (a command with a sequence number and value no
// input is likely to hold) until its reply comes back. Replies are read and dropped all along.
//
// Input: a mode byte (even: TCP, odd: UDP). TCP: the rest is the stream. UDP: up to 32 datagrams
// with a two-byte length each.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "LoopbackUdp.h"
#include "NetTerminal.h"
#include "TerminalState.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxDatagrams = 32;

// A command to device 0xFE with value 0x5EED and sequence 0xF00D; its reply echoes all three.
const Bytes kMark{0x55, 0xAA, 0xFE, 0x00, 0, 0, 0, 0, 0xED, 0x5E, 0xFF, 0xFF, 0, 0, 0x0D, 0xF0};
const Bytes kMarkReply{0xAA, 0x55, 0xFE, 0x01, 0xED, 0x5E, 0, 0, 0x0D, 0xF0};

// The host's end of one TCP connection; closed with a reset, so no run leaves a socket behind
// in TIME_WAIT.
class Connection {
public:
    explicit Connection(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in to = tmsim::LoopbackAddress(port);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            fuzz::Fail("cannot connect to the terminal");
        }
    }
    ~Connection() {
        const linger reset{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const Bytes& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            Pump(POLLIN | POLLOUT);
            const ssize_t n =
                send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    void EndSending() { shutdown(m_fd, SHUT_WR); }

    // Waits a little for replies and drops them.
    void Pump(short events = POLLIN) {
        pollfd p{m_fd, events, 0};
        if (poll(&p, 1, 1) > 0 && (p.revents & POLLIN) != 0) {
            uint8_t sink[65536];
            while (recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }

private:
    int m_fd;
};

void OverTcp(tmsim::NetTerminal& terminal, fuzz::Input& in) {
    Connection connection(terminal.Port());
    if (!fuzz::WaitFor([&] { return terminal.OpenConnections() == 1; })) {
        fuzz::Fail("the terminal does not take the connection");
    }
    connection.Send(in.Rest());
    connection.EndSending();
    if (!fuzz::WaitFor([&] {
            connection.Pump();
            return terminal.OpenConnections() == 0;
        })) {
        fuzz::Fail("the terminal does not finish the stream");
    }
}

void OverUdp(tmsim::NetTerminal& terminal, fuzz::Input& in) {
    const fuzz::LoopbackUdp host;
    for (size_t n = 0; !in.Empty() && n < kMaxDatagrams; ++n) {
        host.SendTo(terminal.Port(), in.Piece16());
    }
    bool answered = false;
    // Sent again now and then: a reply lost to a full queue must not end the run.
    for (int round = 0; round < 100 && !answered; ++round) {
        host.SendTo(terminal.Port(), kMark);
        answered = fuzz::WaitFor(
            [&] {
                while (const auto reply = host.Receive()) {
                    if (*reply == kMarkReply) {
                        return true;
                    }
                }
                return false;
            },
            1);
    }
    if (!answered) {
        fuzz::Fail("the terminal does not answer the mark");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const bool tcp = (in.Byte() & 1) == 0;
    tmsim::TerminalState state;
    tmsim::NetTerminal terminal(state);
    if (!terminal.Start(0, tcp, !tcp)) {
        fuzz::Fail("cannot start the terminal");
    }
    if (tcp) {
        OverTcp(terminal, in);
    } else {
        OverUdp(terminal, in);
    }
    terminal.Stop();
    return 0;
}
