#include "CancelledThreads.h"

#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern int __asan_option_detect_stack_use_after_return;
// The runtime reads these before ASAN_OPTIONS, which still override them.
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "detect_stack_use_after_return=1";
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
}
#endif

bool testsupport::CancellationUnwindIsSafe() {
#if defined(__SANITIZE_ADDRESS__)
    return __asan_option_detect_stack_use_after_return != 0;
#else
    return true;
#endif
}

void testsupport::CancelOnceInside(pthread_t thread, const std::atomic<bool>& inside) {
    while (!inside) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_cancel(thread);
}
