// An in-process event: set by one thread, waited for by another, in the manner of a kernel
// event object but unnamed and private to the process.
//
// An auto-reset event releases one wait and is clear again; a manual-reset one stays set until
// Reset(). Each event is an eventfd, so a thread can also wait for it inside its own poll() next
// to other descriptors (Descriptor()), and WaitAny() can take several at once.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace platform {

class Event {
public:
    enum class Kind : uint8_t { AutoReset, ManualReset };

    Event() = default;
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Creates the event, not set (closing one created before). False when the kernel refuses.
    bool Create(Kind kind);
    void Close();
    bool IsCreated() const { return m_fd >= 0; }

    void Set();
    void Reset();
    // True when set; consumes the signal of an auto-reset event.
    bool TryWait();
    int Descriptor() const { return m_fd; }

    // Waits at most limitMs for any of `events`. Returns the index of the one that released the
    // wait (its signal consumed when it is auto-reset), or -1 at the limit or when an event is
    // not created.
    static int WaitAny(std::initializer_list<Event*> events, uint32_t limitMs);

private:
    int m_fd = -1;
    bool m_manual = false;
};

}  // namespace platform
