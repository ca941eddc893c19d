// The lock of one device object, and the machine-wide instance counter that names it.
//
// A lock is a robust, recursive, process-shared pthread mutex living in a POSIX shared-memory
// object, so that it can be named and opened by any process on the machine. Lock() blocks with
// no time limit and lets the owning thread in again; a lock whose owner died while holding it
// is taken over (it counts as taken, the same as a Windows mutex abandoned by its owner).
//
// The counter is one atomic 32-bit integer in a shared-memory object of its own, visible to every
// process of every user; it only grows (and wraps at 2^32).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ObjectLock {
public:
    // Creates the lock `name` (a stale object of that name left by a dead process is replaced).
    // Null when shared memory cannot be had.
    static std::unique_ptr<ObjectLock> Create(const std::string& name);
    // Opens an existing lock created by another object or process; null when there is none.
    static std::unique_ptr<ObjectLock> Open(const std::string& name);

    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    // Waits without limit. False only when the mutex is unusable (then nothing is held).
    bool Lock();
    void Unlock();
    // Releases one level of ownership when the calling thread holds the lock.
    bool UnlockIfOwned();

    const std::string& Name() const { return m_name; }

private:
    struct Shared;
    ObjectLock(std::string name, Shared* shared, bool owner);

    std::string m_name;
    Shared* m_shared;
    bool m_unlinkOnClose;
};

// Increments the machine-wide counter and returns the incremented value (1 for the first call
// after the counter was created). 0 when the counter cannot be reached.
uint32_t NextInstanceNumber();

}  // namespace platform
