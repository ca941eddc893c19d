/*
 * Builds and reads back IPv4 loopback addresses, converting ports between host and network byte
 * order.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace tmsim {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    // A socket of another family also gives 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(a.sin_port);
}

}  // namespace tmsim
