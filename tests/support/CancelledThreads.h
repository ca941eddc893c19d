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
#include <functional>

namespace testsupport {

// False under AddressSanitizer when ASAN_OPTIONS turned detect_stack_use_after_return off.
bool CancellationUnwindIsSafe();

// A host thread that calls into the library and may be cancelled there: a pthread, since a
// std::thread cannot be cancelled.
class HostThread {
public:
    // Runs `body` on a new thread; pthread_create's result.
    int Start(std::function<void()> body);
    // Waits until the body has begun, gives it time to settle into its blocking call, then
    // cancels the thread.
    void CancelOnceInside();
    // pthread_join's result; *result gets what the thread ended with (PTHREAD_CANCELED when
    // cancelled).
    int Join(void** result);

private:
    static void* Run(void* self);

    std::function<void()> m_body;
    std::atomic<bool> m_inside{false};
    pthread_t m_thread{};
};

}  // namespace testsupport
