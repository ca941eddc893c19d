// Checks of the requests the simulated terminal logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <source_location>

#include "TerminalState.h"

namespace testsupport {

// Expects `r` to be addressed to `deviceId` with `command`, `param` and `value`; a failure names
// the caller's line.
inline void ExpectCommand(const tmsim::Request& r, uint8_t deviceId, uint8_t command,
                          uint32_t param, uint16_t value,
                          std::source_location at = std::source_location::current()) {
    const testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), "request");
    EXPECT_EQ(r.deviceId, deviceId);
    EXPECT_EQ(r.command, command);
    EXPECT_EQ(r.param, param);
    EXPECT_EQ(r.value, value);
}

}  // namespace testsupport
