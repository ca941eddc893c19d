/*
 * Runs a body on a pthread that raises a flag first, so another thread can wait for the flag,
 * cancel it and join it.
 */
#include "CancelledThreads.h"

#include <chrono>
#include <thread>
#include <utility>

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
    // The runtime's own variable shows the setting in force, with ASAN_OPTIONS applied.
    return __asan_option_detect_stack_use_after_return != 0;
#else
    return true;
#endif
}

int testsupport::HostThread::Start(std::function<void()> body) {
    // Stored before the thread exists, because Run reads it through `this`; the object must
    // outlive the thread.
    m_body = std::move(body);
    return pthread_create(&m_thread, nullptr, &HostThread::Run, this);
}

void* testsupport::HostThread::Run(void* self) {
    auto* thread = static_cast<HostThread*>(self);
    thread->m_inside = true;
    thread->m_body();
    // A cancelled thread never gets here, so null from Join means the body returned by itself.
    return nullptr;
}

void testsupport::HostThread::CancelOnceInside() {
    // Ends only if Start succeeded.
    while (!m_inside) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_cancel(m_thread);
}

int testsupport::HostThread::Join(void** result) {
    return pthread_join(m_thread, result);
}
