// The interrupt of a running operation: another thread asks the operation to stop, and every wait
// of the thread that runs it ends within a poll's wake-up.
//
// An Interrupt is an eventfd plus a flag. Set() may be called from any thread; the thread that
// runs the operation installs the object with an InterruptScope for the length of the operation.
// Each wait of that thread adds InterruptDescriptor() to its own poll() (poll ignores -1, so a
// thread with no operation pays nothing) and each loop that moves bytes asks Interrupted() (one
// relaxed load) before it starts another step. Nothing here blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Event.h"

namespace platform {

class Interrupt {
public:
    // False when the kernel refuses the eventfd; Set() then only raises the flag.
    bool Create() { return m_event.Create(Event::Kind::ManualReset); }

    // From any thread.
    void Set() {
        m_set.store(true, std::memory_order_release);
        m_event.Set();
    }
    // By the operation's thread, before the operation starts.
    void Clear() {
        m_set.store(false, std::memory_order_release);
        m_event.Reset();
    }
    bool IsSet() const { return m_set.load(std::memory_order_acquire); }
    int Descriptor() const { return m_event.Descriptor(); }
    Event& Signal() { return m_event; }

private:
    Event m_event;
    std::atomic<bool> m_set{false};
};

// The interrupt of the operation running on this thread, null when none.
Interrupt* CurrentInterrupt();
// Its descriptor for poll(), -1 when none.
int InterruptDescriptor();
// Whether the operation running on this thread has been asked to stop.
bool Interrupted();
// Sleeps `ms`, ending early when the running operation is interrupted; true when it was.
bool SleepUnlessInterrupted(uint32_t ms);

// Installs `interrupt` as this thread's for the life of the scope; the previous one comes back
// after it (an operation nested in a host callback).
class InterruptScope {
public:
    explicit InterruptScope(Interrupt* interrupt);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Interrupt* m_previous;
};

}  // namespace platform
