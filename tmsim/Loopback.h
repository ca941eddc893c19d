// Addresses on 127.0.0.1, for the simulated terminal and for the programs that talk to it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tmsim {

// 127.0.0.1 at `port` (0 for any free one when binding).
sockaddr_in LoopbackAddress(uint16_t port);

// The local port a socket is bound to; 0 when it has none or the socket is not valid.
uint16_t LocalPort(int fd);

}  // namespace tmsim
