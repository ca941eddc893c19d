// Test programs that cancel a thread inside a blocking call, under AddressSanitizer.
//
// glibc unwinds a cancelled thread from its cancellation signal, a path AddressSanitizer does not
// see: the frames the unwind skips keep their stack redzones poisoned, and the first cleanup on
// the way out calls __asan_handle_no_return, whose own sigaltstack() call then lands on them. The
// runtime reports a stack-buffer-overflow in sigaltstack, or fails its CHECK at
// asan_thread.cpp:371 while describing it (github.com/google/sanitizers/issues/1399, /1669).
// With detect_stack_use_after_return on, instrumented frames keep their locals on the runtime's
// own fake stack, so the thread's real stack holds no redzones to go stale; CancelledThreads.cpp
// turns it on for the program that links it.
#pragma once

#include <pthread.h>

#include <atomic>

namespace testsupport {

// False under AddressSanitizer when ASAN_OPTIONS turned detect_stack_use_after_return off.
bool CancellationUnwindIsSafe();

// Waits until `thread` has set `inside`, gives it time to settle into its blocking call, then
// cancels it. The caller joins it.
void CancelOnceInside(pthread_t thread, const std::atomic<bool>& inside);

}  // namespace testsupport
