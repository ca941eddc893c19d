// The time limits of one transfer on a serial line: k bytes are allowed k × per-byte + constant
// milliseconds. Every transfer is given its limits; none reads them from the port.
#pragma once

#include <cstdint>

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

}  // namespace devlink
