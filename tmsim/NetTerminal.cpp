/*
 * Serves a simulated terminal's request protocol over TCP and UDP on loopback. One worker thread
 * polls the wake, listening and UDP descriptors; it answers datagrams itself and gives each TCP
 * connection a thread of its own. Both paths go through ParseRequest and Answer, which asks the
 * shared TerminalState for the reply and applies its faults while sending. Start must succeed
 * before anything is served, and Stop ends the worker before it joins the connections and closes
 * the descriptors.
 */
#include "NetTerminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Loopback.h"
#include "RequestHeader.h"
#include "Worker.h"

namespace tmsim {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kReplyHeader = 10;
constexpr size_t kWriteOverhead = 4;  // 0x55 0xAA before the data, two bytes after
constexpr uint16_t kNoBlock = 0xFFFF;
// Room for two of the largest packets, so a partly received one always fits behind another.
constexpr size_t kClientBuffer = 2 * (kHeader + kWriteOverhead + 0xFFFF);
constexpr size_t kMaxDatagram = 0x10000;
constexpr uint32_t kStalePauseMs = 20;
constexpr uint32_t kSplitPauseMs = 30;
constexpr int kBindAttempts = 20;
constexpr uint8_t kNoise = 0x5A;

// Returns a non-blocking socket, already listening for TCP, or -1 with nothing left open. Being
// non-blocking lets Accept drain the queue and stop when it is empty.
int BoundSocket(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (type == SOCK_STREAM) {
        // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in a = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// After 0xFFFF the sum wraps to 0, so the result is 1.
uint16_t NextSequence(uint16_t sequence) {
    // The host never sends 0.
    const auto next = static_cast<uint16_t>(sequence + 1);
    return next == 0 ? 1 : next;
}

// For 1 the difference is 0, so the result is 0xFFFF.
uint16_t OlderSequence(uint16_t sequence) {
    // Never 0: that would match any request.
    const auto older = static_cast<uint16_t>(sequence - 1);
    return older == 0 ? 0xFFFF : older;
}

}  // namespace

NetTerminal::NetTerminal(TerminalState& state) : m_state(state) {}

NetTerminal::~NetTerminal() {
    Stop();
}

bool NetTerminal::Listen(uint16_t port, bool tcp, bool udp) {
    // With port 0 the TCP port is chosen first and UDP takes the same number, retrying when
    // that number is taken for UDP.
    for (int attempt = 0; attempt < (port == 0 ? kBindAttempts : 1); ++attempt) {
        uint16_t chosen = port;
        if (tcp) {
            m_listen = BoundSocket(SOCK_STREAM, port);
            if (m_listen < 0) {
                return false;
            }
            chosen = LocalPort(m_listen);
        }
        if (udp) {
            m_udp = BoundSocket(SOCK_DGRAM, chosen);
            if (m_udp < 0) {
                // Gives up the TCP port so that the next attempt can draw another. With a fixed
                // port there is just one attempt, and Listen then fails.
                CloseFd(m_listen);
                continue;
            }
            chosen = LocalPort(m_udp);
        }
        m_port = chosen;
        return true;
    }
    return false;
}

bool NetTerminal::Start(uint16_t port, bool tcp, bool udp) {
    if (!tcp && !udp) {
        return false;
    }
    if (!Listen(port, tcp, udp)) {
        CloseAll();
        return false;
    }
    // Has a port of its own, so a datagram sent from it reaches the host from a source other than
    // the terminal's.
    m_foreign = BoundSocket(SOCK_DGRAM, 0);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_foreign < 0 || m_wake < 0) {
        CloseAll();
        return false;
    }
    // Sized before the worker starts, since that thread receives into it.
    m_datagram.resize(kMaxDatagram);
    m_stop = false;
    // The sockets listen from here on, so the terminal answers as soon as Start returns.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The worker must have ended before Reap runs: both change m_connectionList, which has no lock.
// The descriptors go last because connection threads may still be polling m_wake in Pause.
void NetTerminal::Stop() {
    StopWorker(m_thread, m_stop, m_wake);
    Reap(true);
    CloseAll();
}

void NetTerminal::CloseAll() {
    for (int* fd : {&m_listen, &m_udp, &m_foreign, &m_wake}) {
        CloseFd(*fd);
    }
}

// Sleeps on the wake descriptor, so stopping cuts a delay short. Polling does not consume the
// signal, so one wake can end the pauses of several threads.
void NetTerminal::Pause(uint32_t ms) const {
    pollfd p{m_wake, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(ms));
}

void NetTerminal::Run() {
    while (!m_stop) {
        // A transport that was not asked for has descriptor -1, which poll ignores, leaving its
        // revents at 0.
        pollfd fds[3] = {{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}, {m_udp, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (m_stop) {
            break;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            ServeDatagrams();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Finished connections are joined when the next one arrives, or else in Stop.
            Reap(false);
            Accept();
        }
    }
}

void NetTerminal::Accept() {
    for (;;) {
        // Blocking, so that its thread waits in recv like a bare peer.
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // The listening socket is non-blocking, so this ends the loop once no connection is
        // queued.
        if (fd < 0) {
            return;
        }
        // Each reply (and each half of a split one) leaves at once.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // Counted before the thread starts, because Serve takes the count down again when it ends.
        ++m_connections;
        // Refers to the heap object, which stays where it is when the unique_ptr moves into the
        // list.
        Connection& c = *connection;
        connection->thread = std::thread([this, &c] { Serve(c); });
        m_connectionList.push_back(std::move(connection));
    }
}

void NetTerminal::Reap(bool all) {
    auto& list = m_connectionList;
    for (auto& connection : list) {
        if (all) {
            // Wakes its thread out of recv or send.
            shutdown(connection->fd, SHUT_RDWR);
        }
        // Serve sets done as its last step, so joining a finished connection hardly waits. With
        // all set, the shutdown above brings the thread out of its blocking call.
        if (all || connection->done) {
            connection->thread.join();
            CloseFd(connection->fd);
        }
    }
    // Relies on CloseFd having left a negative descriptor in each connection that was joined.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const auto& connection) { return connection->fd < 0; }),
               list.end());
}

// Reads a byte stream, in which a request may arrive in parts or several may come together. Unused
// bytes move to the front of the buffer for the next recv.
void NetTerminal::Serve(Connection& connection) {
    Buffers buffers;
    std::vector<uint8_t> in(kClientBuffer);
    size_t used = 0;
    for (;;) {
        // An unfinished request takes less than 16 + 4 + 65535 = 65555 bytes, half the buffer, so
        // there is room left. A zero-length recv would return 0 and look like a closed connection.
        const ssize_t n = recv(connection.fd, in.data() + used, in.size() - used, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || m_stop) {
            break;
        }
        used += static_cast<size_t>(n);
        size_t at = 0;
        // A start mark needs two bytes; a single last byte is kept, as it may be the first half of
        // one.
        while (used - at >= 2) {
            const uint8_t* p = in.data() + at;
            if (p[0] != 0x55 || p[1] != 0xAA) {
                ++at;  // not a request: skip to the next start mark
                continue;
            }
            Request request;
            const uint8_t* data = nullptr;
            const size_t size = ParseRequest(p, used - at, request, &data);
            // The request is incomplete, so its bytes stay until more arrive.
            if (size == 0) {
                break;
            }
            Answer(buffers, request, data, connection.fd, nullptr);
            at += size;
        }
        // The two ranges may overlap, which memcpy does not allow.
        std::memmove(in.data(), in.data() + at, used - at);
        used -= at;
    }
    --m_connections;
    connection.done = true;
}

// Takes datagrams until recvfrom fails, normally because none is left, so one wake-up can serve
// several.
void NetTerminal::ServeDatagrams() {
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(m_udp, m_datagram.data(), m_datagram.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
            return;
        }
        // Bound to 127.0.0.1, so only loopback can reach us; never answer anything else.
        if (from.sin_family != AF_INET || (ntohl(from.sin_addr.s_addr) >> 24) != 127) {
            continue;
        }
        Request request;
        const uint8_t* data = nullptr;
        const auto length = static_cast<size_t>(n);
        // A request must start at the first byte and fit in one datagram; anything else is dropped
        // without a search for a later start mark.
        if (length >= 2 && m_datagram[0] == 0x55 && m_datagram[1] == 0xAA &&
            ParseRequest(m_datagram.data(), length, request, &data) != 0) {
            Answer(m_datagramBuffers, request, data, m_udp, &from);
        }
    }
}

// Returns how many bytes the request takes, or 0 when more are needed. For a write, data points
// into the caller's buffer, so it must be used before that buffer changes.
size_t NetTerminal::ParseRequest(const uint8_t* p, size_t n, Request& request,
                                 const uint8_t** data) const {
    if (n < kHeader) {
        return 0;
    }
    ReadRequestHeader(p, request);
    request.sequence = Le16(p + 14);
    *data = nullptr;
    // Without a block the header is the whole request.
    if (request.chunkLength == 0 || request.chunkIndex == kNoBlock) {
        request.kind = Request::Kind::Command;
        return kHeader;
    }
    switch (BlockDirection(p, n, request)) {
        case Direction::Read:
            request.kind = Request::Kind::Read;
            return kHeader;
        case Direction::NotYetKnown:
            return 0;
        case Direction::Write:
            break;
    }
    request.kind = Request::Kind::Write;
    // A write of 512 bytes takes 16 + 4 + 512 = 532 bytes.
    const size_t size = kHeader + kWriteOverhead + request.chunkLength;
    if (n < size) {
        return 0;
    }
    *data = p + kHeader + 2;
    return size;
}

// Tells a read from a write by what follows the header, since both headers look alike. NotYetKnown
// makes ParseRequest ask for more bytes.
NetTerminal::Direction NetTerminal::BlockDirection(const uint8_t* p, size_t n,
                                                   const Request& request) const {
    if (m_state.IsWriteCommand(request.command)) {
        return Direction::Write;
    }
    // The host sends a write block's header and data in one packet, and nothing after a read
    // block until it is answered or given up on; what follows then is the host's next request,
    // which carries the next sequence number.
    const uint8_t* after = p + kHeader;
    const size_t left = n - kHeader;
    if (left < 2 || after[0] != 0x55 || after[1] != 0xAA) {
        return Direction::Read;
    }
    if (left >= kHeader) {
        // After request 7, a header carrying sequence 8 is the next request, so 7 was a read; any
        // other value there is taken as block data.
        return Le16(after + 14) == NextSequence(request.sequence) ? Direction::Read
                                                                  : Direction::Write;
    }
    // Too short to hold another header. For a 4-byte block, 8 bytes make a complete write, while 5
    // bytes leave the question open.
    return left >= kWriteOverhead + request.chunkLength ? Direction::Write : Direction::NotYetKnown;
}

// Lays out optional noise, the ten-byte header with value and sequence low byte first, and the
// data if this is a read with status 1.
void NetTerminal::BuildReply(std::vector<uint8_t>& out, const std::vector<uint8_t>& data,
                             const Request& request, const Reply& reply, const Faults& faults,
                             uint16_t sequence, uint32_t value) const {
    out.clear();
    out.insert(out.end(), faults.garbageBeforeReply, kNoise);
    const uint8_t header[kReplyHeader] = {
        0xAA,
        static_cast<uint8_t>(faults.replyWithout55 ? 0x00 : 0x55),
        request.deviceId,
        reply.status,
        static_cast<uint8_t>(value),
        static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 24),
        static_cast<uint8_t>(sequence),
        static_cast<uint8_t>(sequence >> 8),
    };
    out.insert(out.end(), header, header + kReplyHeader);
    if (request.kind == Request::Kind::Read && reply.status == 1) {
        out.push_back(0x55);
        out.push_back(0xAA);
        // The min keeps the subtraction from wrapping when the fault asks to drop more bytes than
        // there are.
        const size_t size = data.size() - std::min<size_t>(faults.shortData, data.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
    }
}

// buffers.data carries a write's bytes into Handle and a read's bytes out of it. The buffers
// belong to the calling thread, so connections do not share them.
void NetTerminal::Answer(Buffers& buffers, const Request& request, const uint8_t* data, int fd,
                         const sockaddr_in* to) {
    if (data != nullptr) {
        buffers.data.assign(data, data + request.chunkLength);
    } else {
        buffers.data.clear();
    }
    // Taken once, so the whole reply follows the same fault settings.
    const Faults faults = m_state.GetFaults();
    const Reply reply = m_state.Handle(request, buffers.data);
    if (!reply.send) {
        return;
    }
    if (faults.replyDelayMs > 0) {
        // For a datagram this holds up the worker, and with it new connections; for TCP it delays
        // just this connection.
        Pause(faults.replyDelayMs);
    }
    if (faults.staleReply != Faults::Stale::None) {
        // The older sequence and the inverted value make the stale reply differ from the real one,
        // so a host that accepts it shows a wrong value.
        BuildReply(buffers.stale, buffers.data, request, reply, faults,
                   OlderSequence(request.sequence), ~reply.value);
        if (!Transmit(fd, to, buffers.stale.data(), buffers.stale.size()) ||
            faults.staleReply == Faults::Stale::Instead) {
            return;
        }
        Pause(kStalePauseMs);
    }
    std::vector<uint8_t>& out = buffers.reply;
    BuildReply(out, buffers.data, request, reply, faults,
               faults.zeroSequence ? 0 : request.sequence, reply.value);
    // The same reply arrives first from another port, so a host that does not check the sender
    // takes it.
    if (faults.foreignDatagram && to != nullptr) {
        (void)sendto(m_foreign, out.data(), out.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(to), sizeof *to);
    }
    size_t first = out.size();
    // A split at 3 of a 10-byte reply sends 3 bytes, pauses 30 ms and sends 7. A split past the
    // end sends it whole.
    if (faults.splitReplyAt) {
        first = std::min<size_t>(*faults.splitReplyAt, out.size());
    }
    bool sent = Transmit(fd, to, out.data(), first);
    if (sent && first < out.size()) {
        Pause(kSplitPauseMs);
        sent = Transmit(fd, to, out.data() + first, out.size() - first);
    }
    if (sent) {
        ++m_answered;
    }
}

bool NetTerminal::Transmit(int fd, const sockaddr_in* to, const uint8_t* data, size_t size) {
    // A datagram goes out whole or not at all, so one call is enough. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of SIGPIPE.
    if (to != nullptr) {
        return sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                      sizeof *to) == static_cast<ssize_t>(size);
    }
    // A blocking stream socket: a host that stops reading holds this connection's thread
    // only until the terminal is stopped (its shutdown ends the send).
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // send may take just part of the data, so the loop goes on with the rest.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tmsim
