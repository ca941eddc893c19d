// A UDP socket on 127.0.0.1 for the network targets: the far side of the link, or the host of the
// simulated terminal. Nothing is ever sent anywhere but loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "Loopback.h"

namespace fuzz {

class LoopbackUdp {
public:
    // The largest datagram Receive takes whole.
    static constexpr size_t kMaxDatagram = 0x10000;

    LoopbackUdp() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = tmsim::LoopbackAddress(0);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            m_port = tmsim::LocalPort(m_fd);
        }
        if (m_port == 0) {
            Fail("no UDP socket on 127.0.0.1");
        }
    }
    ~LoopbackUdp() { close(m_fd); }
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    uint16_t Port() const { return m_port; }

    // Loopback delivers at once: the datagram waits at `port` when this returns, unless that
    // socket's queue is full.
    void SendTo(uint16_t port, const Bytes& bytes) const {
        const sockaddr_in to = tmsim::LoopbackAddress(port);
        (void)sendto(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The next datagram waiting, without waiting; nothing when none is.
    std::optional<Bytes> Receive(uint16_t* fromPort = nullptr) const {
        Bytes bytes(kMaxDatagram);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(m_fd, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<size_t>(n));
        if (fromPort != nullptr) {
            *fromPort = ntohs(from.sin_port);
        }
        return bytes;
    }

    void Drain() const {
        while (Receive()) {
        }
    }

private:
    int m_fd;
    uint16_t m_port = 0;
};

}  // namespace fuzz
