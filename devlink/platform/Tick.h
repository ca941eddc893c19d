// Millisecond tick counter and sleeps.
//
// TickCount() is CLOCK_MONOTONIC in milliseconds truncated to 32 bits; it wraps after about
// 49.7 days, so compare ticks by unsigned difference, never by `<`. Sleeps block the thread in
// the kernel (nanosleep); none of them spins.
#pragma once

#include <cstdint>

namespace platform {

uint32_t TickCount();

// Blocks for at least `ms` milliseconds.
void SleepMs(uint32_t ms);

// Blocks until TickCount() has advanced by `ticks` from `start`, i.e. until the tick boundary
// start + ticks is reached. Returns at once when it already has.
void SleepUntilTick(uint32_t start, uint32_t ticks);

// Milliseconds elapsed since `start`, wrap-safe.
inline uint32_t TicksSince(uint32_t start) {
    return TickCount() - start;
}

// What is left of a limit of `limitMs` counted from `start`: 0 once it has run out.
inline uint64_t TicksLeft(uint32_t start, uint64_t limitMs) {
    const uint64_t spent = TicksSince(start);
    return spent < limitMs ? limitMs - spent : 0;
}

}  // namespace platform
