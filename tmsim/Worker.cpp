/*
 * Stops a worker thread, setting the flag before the wake-up so the woken thread sees it, and
 * closes descriptors repeatably.
 */
#include "Worker.h"

#include <unistd.h>

#include <cstdint>

namespace tmsim {

void StopWorker(std::thread& thread, std::atomic<bool>& stop, int wake) {
    if (!thread.joinable()) {
        return;
    }
    stop = true;
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
    thread.join();
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace tmsim
