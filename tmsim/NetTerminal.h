// The terminal's network side: request and reply packets over TCP and UDP on 127.0.0.1.
//
// Listens on 127.0.0.1 only (port 5005 by default, any port for tests, the same number for both
// transports) and answers every request packet of the network link: a 16-byte header, followed
// for a write block by 0x55 0xAA, the data and two trailing bytes. A block request is a write
// when its command is registered as one, or when a data block follows its header in the same
// packet; the data is read as data, whatever its bytes. Replies go back on the connection, or to
// the datagram's sender; nothing is ever sent anywhere else. Each TCP connection has a thread of
// its own that blocks in recv, as a bare peer would; one more thread accepts connections and
// answers datagrams. Scripted faults (TerminalState::SetFaults) shape each reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "TerminalState.h"

struct sockaddr_in;

namespace tmsim {

class NetTerminal {
public:
    static constexpr uint16_t kDefaultPort = 5005;

    explicit NetTerminal(TerminalState& state);
    ~NetTerminal();
    NetTerminal(const NetTerminal&) = delete;
    NetTerminal& operator=(const NetTerminal&) = delete;

    // Starts listening on 127.0.0.1:port (0: a free port) over TCP, UDP or both; returns once
    // the terminal answers.
    bool Start(uint16_t port, bool tcp, bool udp);
    void Stop();

    uint16_t Port() const { return m_port; }
    uint64_t RequestsAnswered() const { return m_answered.load(); }
    // TCP connections the terminal holds open.
    size_t OpenConnections() const { return m_connections.load(); }

private:
    // The buffers of one thread's exchanges.
    struct Buffers {
        std::vector<uint8_t> data;
        std::vector<uint8_t> reply;
        std::vector<uint8_t> stale;
    };
    // Owned by the accepting thread; its own thread only reads from and writes to the socket.
    struct Connection {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    bool Listen(uint16_t port, bool tcp, bool udp);
    void Run();
    void Accept();
    void Serve(Connection& connection);
    void ServeDatagrams();
    // Joins connections whose peer has gone (all of them when `all`).
    void Reap(bool all);
    // The request at p (n bytes there); its size, 0 while it is not whole.
    size_t ParseRequest(const uint8_t* p, size_t n, Request& request, const uint8_t** data) const;
    enum class Direction { Read, Write, NotYetKnown };
    // Whether the block request at p carries a data block.
    Direction BlockDirection(const uint8_t* p, size_t n, const Request& request) const;
    void Answer(Buffers& buffers, const Request& request, const uint8_t* data, int fd,
                const sockaddr_in* to);
    void BuildReply(std::vector<uint8_t>& out, const std::vector<uint8_t>& data,
                    const Request& request, const Reply& reply, const Faults& faults,
                    uint16_t sequence, uint32_t value) const;
    static bool Transmit(int fd, const sockaddr_in* to, const uint8_t* data, size_t size);
    // Sleeps `ms`, or less when the terminal is being stopped.
    void Pause(uint32_t ms) const;
    void CloseAll();

    TerminalState& m_state;
    int m_listen = -1;
    int m_udp = -1;
    int m_foreign = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    std::vector<std::unique_ptr<Connection>> m_connectionList;
    std::vector<uint8_t> m_datagram;
    Buffers m_datagramBuffers;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answered{0};
    std::atomic<size_t> m_connections{0};
    std::thread m_thread;
};

}  // namespace tmsim
