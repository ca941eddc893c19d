// What the modem may be asked to dial and how long a dial may wait, shared with the tools that
// check a number before they hand it to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace devlink {

inline constexpr int32_t kMaxDialNumber = 60;  // what fits the dial line "ATD..."
// Seconds a dial waits for the call to connect; a wait outside them dials with the least.
inline constexpr int32_t kMinDialWait = 10;
inline constexpr int32_t kMaxDialWait = 60;

enum class DialNumberFault { kNone, kLength, kCharacter };

// 1 to kMaxDialNumber printable ASCII characters, a ';' only at the end: nothing in it can end
// the AT command line or start another command after the dial.
constexpr DialNumberFault FindDialNumberFault(std::string_view number) {
    if (number.empty() || number.size() > static_cast<size_t>(kMaxDialNumber)) {
        return DialNumberFault::kLength;
    }
    for (size_t i = 0; i < number.size(); ++i) {
        const auto c = static_cast<unsigned char>(number[i]);
        // Control characters end or edit the command line; a modem that strips bit 7 reads
        // 0x8D as a carriage return. After ';' the modem would run what follows as commands.
        if (c < 0x20 || c > 0x7E || (c == ';' && i + 1 != number.size())) {
            return DialNumberFault::kCharacter;
        }
    }
    return DialNumberFault::kNone;
}

}  // namespace devlink
