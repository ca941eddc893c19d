/*
 * Assembles little-endian fields byte by byte, so a header needs no alignment; the caller must
 * supply at least 14 readable bytes.
 */
#include "RequestHeader.h"

namespace tmsim {

uint16_t Le16(const uint8_t* p) {
    // Bytes 34 12 give 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}

void ReadRequestHeader(const uint8_t* header, Request& request) {
    request.deviceId = header[2];
    request.command = header[3];
    request.param = Le32(header + 4);
    request.value = Le16(header + 8);
    request.chunkIndex = Le16(header + 10);
    request.chunkLength = Le16(header + 12);
}

}  // namespace tmsim
