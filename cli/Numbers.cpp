#include "Numbers.h"

#include <algorithm>

namespace cli {

std::optional<long> ParseDecimal(std::string_view text, long low, long high) {
    // Nine digits fit a long everywhere; longer texts are out of every range taken here.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    long value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cli
