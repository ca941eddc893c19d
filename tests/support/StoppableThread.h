// A helper thread of a test fixture (a stand-in terminal, a relay) that runs until its owner
// stops it: its body polls StopFd() together with its own descriptors and returns once that one
// is readable.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

namespace testsupport {

class StoppableThread {
public:
    StoppableThread() : m_stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (m_stop < 0) {
            std::abort();
        }
    }
    ~StoppableThread() {
        Stop();
        close(m_stop);
    }
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    template <typename Body>
    void Start(Body body) {
        m_thread = std::thread(std::move(body));
    }
    // Returns once the body has returned; the owner may close what the body used after this.
    void Stop() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!write(m_stop, &one, sizeof one);
            m_thread.join();
        }
    }
    int StopFd() const { return m_stop; }

private:
    int m_stop;
    std::thread m_thread;
};

}  // namespace testsupport
