// The terminals' worker threads: each polls an eventfd beside its own descriptors and checks a
// stop flag whenever it wakes.
#pragma once

#include <atomic>
#include <thread>

namespace tmsim {

// Sets `stop`, wakes the thread through the eventfd `wake` and joins it; nothing when it is not
// running.
void StopWorker(std::thread& thread, std::atomic<bool>& stop, int wake);

// Closes `fd` when it is open and marks it closed.
void CloseFd(int& fd);

}  // namespace tmsim
