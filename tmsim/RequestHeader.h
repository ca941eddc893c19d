// The request header the three front ends have in common: the same fields at the same offsets,
// little-endian.
#pragma once

#include <cstdint>

#include "TerminalState.h"

namespace tmsim {

uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);

// Terminal number, command, parameter, value, chunk index and chunk length from the first 14
// bytes of `header`; the other fields of `request` are the front end's to fill.
void ReadRequestHeader(const uint8_t* header, Request& request);

}  // namespace tmsim
