#include "platform/NetSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/Interrupt.h"
#include "platform/MessagePump.h"
#include "platform/Tick.h"

namespace {

constexpr uint32_t kClosePauseMs = 100;
// Poll slice while a pump is installed: the host's events are served at least this often.
constexpr uint32_t kPumpSliceMs = 10;
constexpr size_t kNameBufferSize = 256;
constexpr size_t kMaxHostNameChars = 253;
// More than a receive buffer holds: a peer that never stops sending cannot hold a request back.
constexpr int kMaxDiscarded = 1024;

std::atomic<CNetSocket::DatagramSendHook> g_sendHook{nullptr};

sockaddr_in MakeAddress(uint32_t networkAddress, int32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = networkAddress;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool BindAny(int fd) {
    const sockaddr_in any = MakeAddress(htonl(INADDR_ANY), 0);
    return bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

// Only texts that could be a host name go to the resolver: anything else would at best cost a
// pointless DNS query.
bool LooksLikeHostName(const char* name, size_t length) {
    if (length == 0 || length > kMaxHostNameChars) {
        return false;
    }
    return std::all_of(name, name + length, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
    });
}

// The first IPv4 address of `name` (network byte order).
bool LookUpIPv4(const char* name, uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

bool IsRetryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

CNetSocket::~CNetSocket() {
    if (m_hSocket != -1) {
        close(m_hSocket);
    }
}

uint16_t CNetSocket::LocalPort() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (m_hSocket == -1 || getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

void CNetSocket::SetDatagramSendHook(DatagramSendHook hook) {
    g_sendHook.store(hook);
}

bool CNetSocket::IsTimedOut() const {
    return m_dwTimeLimit == 0 ||
           (m_dwStartTick != 0 && platform::TicksSince(m_dwStartTick) > m_dwTimeLimit);
}

void CNetSocket::StartTimer(uint32_t timeLimit) {
    // 0 means "no timer running", so a start that falls on tick 0 counts from tick 1.
    m_dwStartTick = std::max<uint32_t>(platform::TickCount(), 1);
    m_dwTimeLimit = timeLimit;
}

CNetSocket::Wait CNetSocket::WaitReady(short events) {
    const uint32_t closes = m_dwCloses;
    const bool pump = platform::HasMessagePump();
    for (;;) {
        // IsTimedOut turns true once more than the limit has elapsed: wait until then.
        const uint32_t elapsed = platform::TicksSince(m_dwStartTick);
        uint32_t left = elapsed > m_dwTimeLimit ? 0 : m_dwTimeLimit - elapsed + 1;
        if (pump) {
            left = std::min(left, kPumpSliceMs);
        }
        pollfd p[2] = {{m_hSocket, events, 0}, {platform::InterruptDescriptor(), POLLIN, 0}};
        const int rc = poll(p, 2, static_cast<int>(std::min<uint32_t>(left, INT_MAX)));
        if (rc > 0 && p[1].revents != 0) {
            return Wait::Interrupted;
        }
        if (rc > 0) {
            return Wait::Ready;  // errors and hang-ups too: the next call reports them
        }
        if (rc < 0 && errno != EINTR) {
            return Wait::Failed;
        }
        platform::PumpMessages();
        if (m_dwCloses != closes) {
            return Wait::Closed;
        }
        if (IsTimedOut()) {
            return Wait::TimedOut;
        }
    }
}

int CNetSocket::FailOpen() {
    const int error = errno;
    Close();
    errno = error;
    return 0;
}

int CNetSocket::ConnectTcp(const char* address, int32_t port, uint32_t timeLimit) {
    if (m_hSocket != -1) {
        Close();
    }
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_hSocket == -1) {
        return 0;
    }
    const linger off{0, 0};
    if (!BindAny(m_hSocket) ||
        setsockopt(m_hSocket, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
        return FailOpen();
    }
    // Every packet goes out in one send and waits for its reply: holding a small packet back
    // for an ACK (Nagle) only adds the peer's delayed-ACK time to an exchange.
    const int on = 1;
    setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Dotted text only. Text that is no address fails here rather than becoming a connect to
    // 255.255.255.255.
    in_addr peer{};
    if (address == nullptr || inet_aton(address, &peer) == 0 || peer.s_addr == INADDR_NONE) {
        errno = EADDRNOTAVAIL;
        return FailOpen();
    }
    const sockaddr_in to = MakeAddress(peer.s_addr, port);
    if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            return FailOpen();
        }
        // The system's own connect time-out is about two minutes; the open time-out bounds it.
        StartTimer(timeLimit);
        const Wait wait = WaitReady(POLLOUT);
        m_dwStartTick = 0;
        m_dwTimeLimit = 0;
        int error = 0;
        socklen_t size = sizeof error;
        if (wait != Wait::Ready) {
            errno = wait == Wait::TimedOut ? ETIMEDOUT : ECANCELED;
            return FailOpen();
        }
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            errno = error != 0 ? error : errno;
            return FailOpen();
        }
    }
    m_bDatagram = 0;
    m_nPort = port;
    m_strPeer = address;
    return 1;
}

int CNetSocket::OpenUdp(const char* address, int32_t port) {
    m_bDatagram = 0;
    if (m_hSocket != -1) {
        Close();
    }
    m_hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_hSocket == -1) {
        return 0;
    }
    const int on = 1;
    if (!BindAny(m_hSocket) ||
        setsockopt(m_hSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return FailOpen();
    }
    m_nPort = port;
    m_strPeer = address != nullptr ? address : "";
    in_addr peer{};
    m_bPeerNumeric = !m_strPeer.empty() && inet_aton(m_strPeer.c_str(), &peer) != 0;
    m_dwPeerAddress = peer.s_addr;
    m_bHaveDestination = false;
    m_bConnected = false;
    m_bDatagram = 1;
    return 1;
}

void CNetSocket::Close() {
    m_dwStartTick = 0;
    m_dwTimeLimit = 0;
    ++m_dwCloses;
    if (m_hSocket != -1) {
        shutdown(m_hSocket, SHUT_RDWR);
        m_bBusy = 0;
        close(m_hSocket);
    }
    m_hSocket = -1;
    // A cancelled operation does not wait out the pause: nothing is open any more.
    platform::SleepUnlessInterrupted(kClosePauseMs);
}

namespace {

// Marks the socket busy for one send or receive and clears the mark on every way out, the unwind
// of a host thread cancelled inside the wait included: a mark left behind would fail every later
// exchange on the connection.
class BusyMark {
public:
    explicit BusyMark(int32_t& flag) : m_flag(flag) { m_flag = 1; }
    ~BusyMark() { m_flag = 0; }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    int32_t& m_flag;
};

}  // namespace

int CNetSocket::Send(const void* data, int length, uint32_t timeLimit, int flags) {
    m_nLastError = 0;
    // A nested call must not disturb the running one, not even its timer.
    if (m_bBusy != 0 || m_hSocket == -1 || length < 0) {
        return 0;
    }
    const BusyMark busy(m_bBusy);
    StartTimer(timeLimit);
    return m_bDatagram != 0 ? SendDatagram(data, length, flags)
                            : SendStream(static_cast<const uint8_t*>(data), length, flags);
}

int CNetSocket::SendStream(const uint8_t* data, int length, int flags) {
    int done = 0;
    while (done < length) {
        const ssize_t n = send(m_hSocket, data + done, static_cast<size_t>(length - done),
                               flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_nLastError = errno;
            return 0;
        }
        // No room: wait for some, within what is left of the limit.
        if (IsTimedOut() || WaitReady(POLLOUT) != Wait::Ready) {
            return 0;
        }
    }
    return length;
}

bool CNetSocket::ChooseDestination() {
    if (m_strPeer.empty()) {
        m_dwDestAddress = htonl(INADDR_BROADCAST);
    } else if (m_bPeerNumeric) {
        m_dwDestAddress = m_dwPeerAddress;
    } else {
        // A host name is looked up again for every datagram, so a changed name is followed.
        const size_t length = m_strPeer.size();
        if (!LooksLikeHostName(m_strPeer.c_str(), length) ||
            !LookUpIPv4(m_strPeer.c_str(), &m_dwDestAddress)) {
            return false;
        }
    }
    m_bHaveDestination = true;
    FilterBySender();
    return true;
}

void CNetSocket::FilterBySender() {
    // A socket connected to the terminal gets nothing from anyone else: the kernel drops it.
    // The broadcast address cannot be connected to (replies come from the terminal's own
    // address); Receive's own check covers it, and whatever came before the connect.
    if (m_strPeer.empty() || (m_bConnected && m_dwConnectedAddress == m_dwDestAddress)) {
        return;
    }
    const sockaddr_in to = MakeAddress(m_dwDestAddress, m_nPort);
    m_bConnected = connect(m_hSocket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    m_dwConnectedAddress = m_dwDestAddress;
    if (!m_bConnected) {
        // Not left tied to an earlier address; Receive's check alone filters then.
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        (void)connect(m_hSocket, &none, sizeof none);
    }
}

int CNetSocket::SendDatagram(const void* data, int length, int flags) {
    if (!ChooseDestination()) {
        return 0;
    }
    const auto size = static_cast<size_t>(length);
    const DatagramSendHook hook = g_sendHook.load();
    if (hook != nullptr &&
        hook(ntohl(m_dwDestAddress), static_cast<uint16_t>(m_nPort), data, size)) {
        return length;
    }
    const sockaddr_in to = MakeAddress(m_dwDestAddress, m_nPort);
    ssize_t n = 0;
    // A connected socket reports a port found closed by an earlier datagram on the next call;
    // that error belongs to no datagram of this send, so the send is made again.
    bool reported = false;
    do {
        n = sendto(m_hSocket, data, size, flags | MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 &&
             (errno == EINTR || (errno == ECONNREFUSED && !std::exchange(reported, true))));
    if (n < 0) {
        m_nLastError = errno;
        return 0;
    }
    return static_cast<int>(n);
}

int CNetSocket::Receive(void* buffer, int size, uint32_t timeLimit, int flags) {
    m_nLastError = 0;
    if (m_bBusy != 0 || m_hSocket == -1 || size < 0) {
        return 0;
    }
    const BusyMark busy(m_bBusy);
    StartTimer(timeLimit);
    return m_bDatagram != 0 ? ReceiveDatagram(buffer, size, timeLimit, flags)
                            : ReceiveStream(buffer, size, timeLimit, flags);
}

int CNetSocket::ReceiveStream(void* buffer, int size, uint32_t timeLimit, int flags) {
    for (;;) {
        // One receive: whatever has arrived by now, nothing gathered across segments. A reply
        // that is there already costs no wait.
        const ssize_t n = recv(m_hSocket, buffer, static_cast<size_t>(size), flags | MSG_DONTWAIT);
        if (n >= 0) {
            m_nLastError = n == 0 ? ECONNRESET : 0;
            return static_cast<int>(n);  // 0: the peer has closed
        }
        // Nothing yet: poll on the time left, never a receive time-out of the kernel, which ends
        // on its coarse timer wheel, long after the limit on long waits, and takes late replies.
        if (!IsRetryable(errno)) {
            m_nLastError = errno;
            return 0;
        }
        if (timeLimit == 0 || IsTimedOut() || WaitReady(POLLIN) != Wait::Ready) {
            return 0;
        }
    }
}

int CNetSocket::ReceiveDatagram(void* buffer, int size, uint32_t timeLimit, int flags) {
    for (;;) {
        if (timeLimit != 0 && WaitReady(POLLIN) != Wait::Ready) {
            return 0;
        }
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            recvfrom(m_hSocket, buffer, static_cast<size_t>(size), flags | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        // A closed port reported by the kernel is no answer either: wait on, as for silence.
        if (n < 0 && !IsRetryable(errno) && errno != ECONNREFUSED) {
            m_nLastError = errno;
            return 0;
        }
        const bool fromPeer = n >= 0 && m_bHaveDestination && fromSize >= sizeof from &&
                              from.sin_family == AF_INET &&
                              from.sin_addr.s_addr == m_dwDestAddress &&
                              ntohs(from.sin_port) == static_cast<uint16_t>(m_nPort);
        if (fromPeer) {
            return static_cast<int>(n);
        }
        // Anything from anyone else is dropped; the wait goes on within the same limit.
        if (IsTimedOut()) {
            return 0;
        }
    }
}

void CNetSocket::DiscardQueued() {
    if (m_bDatagram == 0 || m_hSocket == -1 || m_bBusy != 0) {
        return;
    }
    for (int i = 0; i < kMaxDiscarded; ++i) {
        // A zero-length receive takes a whole datagram off the queue. A closed port reported by
        // the kernel is no datagram; what waits behind it goes too.
        char none = 0;
        if (recv(m_hSocket, &none, 0, MSG_DONTWAIT) < 0 && errno != EINTR &&
            errno != ECONNREFUSED) {
            return;
        }
    }
}

void CNetSocket::ResolveHost(char* name) {
    if (name == nullptr) {
        return;
    }
    // An unterminated buffer is no name; never read past its 256 bytes.
    const size_t length = strnlen(name, kNameBufferSize);
    uint32_t address = 0;
    if (length == kNameBufferSize || !LooksLikeHostName(name, length) ||
        !LookUpIPv4(name, &address)) {
        return;
    }
    char text[kNameBufferSize] = {};
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) {
        return;
    }
    std::memcpy(name, text, kNameBufferSize);
}
