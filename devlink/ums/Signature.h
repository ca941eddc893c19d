// How a disk shows it is the terminal's: the sector at this byte offset begins with this text.
#pragma once

#include <cstdint>

namespace devlink {

inline constexpr uint64_t kUmsSignatureOffset = 0x100000;
inline constexpr char kUmsSignature[] = "FPxxx";

}  // namespace devlink
