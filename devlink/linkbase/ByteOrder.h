// Little-endian fields of the wire formats, and the 16-bit additive checksum of the serial frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devlink {

inline void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

inline uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(GetLe16(p)) | static_cast<uint32_t>(GetLe16(p + 2)) << 16;
}

// The sum of `n` bytes modulo 65536.
inline uint16_t Sum16(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    return static_cast<uint16_t>(sum);
}

}  // namespace devlink
