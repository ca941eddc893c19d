// Checks of the requests the simulated terminal logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "TerminalState.h"

namespace testsupport {

// Expects `r` to be addressed to `deviceId` with `command`, `param` and `value`; a failure names
// the caller's line.
inline void ExpectCommand(const tmsim::Request& r, uint8_t deviceId, uint8_t command,
                          uint32_t param, uint16_t value, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) {
    const testing::ScopedTrace trace(file, line, "request");
    EXPECT_EQ(r.deviceId, deviceId);
    EXPECT_EQ(r.command, command);
    EXPECT_EQ(r.param, param);
    EXPECT_EQ(r.value, value);
}

}  // namespace testsupport
