/*
 * Keeps an event's state in the counter of an eventfd: Set adds one, Reset reads it back to zero,
 * and a readable descriptor means set. TryWait looks with a zero-time poll; WaitAny blocks in poll
 * and then goes through TryWait, so the auto-reset rule sits in one place.
 */
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/Tick.h"

namespace platform {

Event::~Event() {
    Close();
}

bool Event::Create(Kind kind) {
    Close();
    // Non-blocking, so that Reset on an event that is already clear returns at once instead of
    // hanging in read().
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_manual = kind == Kind::ManualReset;
    return m_fd >= 0;
}

void Event::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void Event::Set() {
    if (m_fd < 0) {
        return;
    }
    const uint64_t one = 1;
    // The counter only fails to take another 1 when it is near 2^64: it is set either way.
    (void)!write(m_fd, &one, sizeof one);
}

void Event::Reset() {
    if (m_fd < 0) {
        return;
    }
    // One read takes the whole count, so three Set calls before a wait on an auto-reset event
    // release one wait, not three.
    uint64_t count = 0;
    (void)!read(m_fd, &count, sizeof count);
}

bool Event::TryWait() {
    if (m_fd < 0) {
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) {
        return false;
    }
    if (!m_manual) {
        Reset();
    }
    return true;
}

int Event::WaitAny(std::initializer_list<Event*> events, uint32_t limitMs) {
    constexpr size_t kMaxEvents = 8;
    pollfd fds[kMaxEvents] = {};
    size_t n = 0;
    for (Event* event : events) {
        if (event == nullptr || event->m_fd < 0 || n == kMaxEvents) {
            return -1;
        }
        fds[n++] = {event->m_fd, POLLIN, 0};
    }
    const uint32_t start = TickCount();
    for (;;) {
        const int left = static_cast<int>(std::min<uint64_t>(TicksLeft(start, limitMs), INT_MAX));
        const int rc = poll(fds, n, left);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return -1;
        }
        size_t i = 0;
        // List order is priority: the first event found set wins, and later ones keep their signal
        // for the next call.
        for (Event* event : events) {
            // Another waiter may have taken an auto-reset signal between poll() and here.
            if ((fds[i].revents & POLLIN) != 0 && event->TryWait()) {
                return static_cast<int>(i);
            }
            ++i;
        }
    }
}

}  // namespace platform
