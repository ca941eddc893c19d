/*
 * Holds one interrupt pointer per thread, so that waits deep inside an operation find it without
 * being handed it; InterruptScope swaps the pointer in and puts the old one back.
 */
#include "platform/Interrupt.h"

#include <poll.h>

#include <cerrno>

#include "platform/Tick.h"

namespace platform {
namespace {
thread_local Interrupt* t_interrupt = nullptr;
}  // namespace

Interrupt* CurrentInterrupt() {
    return t_interrupt;
}

int InterruptDescriptor() {
    return t_interrupt != nullptr ? t_interrupt->Descriptor() : -1;
}

bool Interrupted() {
    return t_interrupt != nullptr && t_interrupt->IsSet();
}

bool SleepUnlessInterrupted(uint32_t ms) {
    const int fd = InterruptDescriptor();
    // With no descriptor to poll, the sleep runs its full length and the flag is looked at only
    // afterwards.
    if (fd < 0) {
        SleepMs(ms);
        return Interrupted();
    }
    const uint32_t start = TickCount();
    for (;;) {
        const uint32_t elapsed = TicksSince(start);
        if (Interrupted()) {
            return true;
        }
        if (elapsed >= ms) {
            return false;
        }
        // Set raises the flag before it signals the descriptor, so a poll woken by it finds the
        // flag on the next pass.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(ms - elapsed)) < 0 && errno != EINTR) {
            SleepMs(ms - elapsed);
            return Interrupted();
        }
    }
}

InterruptScope::InterruptScope(Interrupt* interrupt) : m_previous(t_interrupt) {
    t_interrupt = interrupt;
}

InterruptScope::~InterruptScope() {
    t_interrupt = m_previous;
}

}  // namespace platform
