/*
 * Ticks and sleeps share one 64-bit nanosecond clock; each sleep becomes an absolute deadline on
 * it, so a signal can wake the thread but not move the end of the sleep.
 */
#include "platform/Tick.h"

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

uint32_t TickCount() {
    return static_cast<uint32_t>(MonotonicNs() / kNsPerMs);
}

void SleepMs(uint32_t ms) {
    SleepUntilNs(MonotonicNs() + static_cast<int64_t>(ms) * kNsPerMs);
}

void SleepUntilTick(uint32_t start, uint32_t ticks) {
    const int64_t now = MonotonicNs();
    const uint32_t nowTick = static_cast<uint32_t>(now / kNsPerMs);
    // Unsigned subtraction survives the wrap: start 0xFFFFFFF0 and nowTick 0x10 give 32.
    const uint32_t elapsed = nowTick - start;
    if (elapsed >= ticks) {
        return;
    }
    // The tick boundary we wait for, expressed on the full 64-bit clock.
    const int64_t boundary = (now / kNsPerMs + (ticks - elapsed)) * kNsPerMs;
    // With the clock at 5000.7 ms and 30 ticks left this wakes at 5030 ms, not 5030.7.
    SleepUntilNs(boundary);
}

}  // namespace platform
