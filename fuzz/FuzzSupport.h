// What the fuzz targets share beyond taking their input apart: a scratch folder that lives as
// long as the process, and bounded waits for a peer's thread.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "TestSupport.h"

namespace fuzz {

// One folder per process, for the files a target writes on every run.
inline testsupport::TempDir& ScratchDir() {
    static testsupport::TempDir dir;
    return dir;
}

// A broken expectation, a peer that never answers included: stop with a message, so that the
// fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Polls `done` every 100 microseconds, for `seconds` at most. The serial tests' Eventually polls
// every 2 ms for a second: too coarse for a fuzzer's pace, too short for a loaded machine.
template <typename Done>
bool WaitFor(Done done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        const timespec step{0, 100'000};
        nanosleep(&step, nullptr);
    }
    return true;
}

}  // namespace fuzz
