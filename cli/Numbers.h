// Decimal numbers as both command lines take them: digits only, no sign, no spaces, no
// leading '+', so that "0x10", " 5" and "5k" are refused rather than half read.
#pragma once

#include <optional>
#include <string_view>

namespace cli {

// `text` as a number from `low` to `high`; nothing when it is not one.
std::optional<long> ParseDecimal(std::string_view text, long low, long high);

}  // namespace cli
