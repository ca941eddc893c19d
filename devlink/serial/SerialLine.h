// What the packet protocol and the modem share of a serial line: the time limits of a transfer
// (k bytes are allowed k × per-byte + constant milliseconds; every transfer is given its limits,
// none reads them from the port) and the read of what waits in the receive queue.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/SerialPort.h"

namespace devlink {

struct CommTimeouts {
    uint32_t readPerByteMs = 0;
    uint64_t readConstantMs = 0;
    uint32_t writePerByteMs = 0;
    uint64_t writeConstantMs = 0;

    uint64_t ReadLimit(uint32_t bytes) const {
        return static_cast<uint64_t>(bytes) * readPerByteMs + readConstantMs;
    }
    uint64_t WriteLimit(uint32_t bytes) const {
        return static_cast<uint64_t>(bytes) * writePerByteMs + writeConstantMs;
    }
};

// The most bytes taken from the receive queue at once, and the pause between two looks at it.
constexpr uint32_t kMaxAvailable = 256;
constexpr uint32_t kPauseMs = 1;

// Reads what waits in the receive queue, at most `most` bytes, within `limits`; 0 when nothing
// waits.
inline uint32_t ReadWaiting(platform::SerialPort& port, uint8_t* buffer, uint32_t most,
                            const CommTimeouts& limits) {
    const uint32_t waiting = std::min(port.BytesWaiting(), most);
    if (buffer == nullptr || waiting == 0) {
        return 0;
    }
    return port.Read(buffer, waiting, limits.ReadLimit(waiting));
}

}  // namespace devlink
