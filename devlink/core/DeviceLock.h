// Holds a device object's lock for the length of a scope.
#pragma once

#include "TR750ViaDev.h"
#include "platform/ObjectLock.h"

class CTR750ViaDev::LockGuard {
public:
    explicit LockGuard(platform::ObjectLock* lock)
        : m_lock(lock), m_held(lock != nullptr && lock->Lock()) {}
    ~LockGuard() {
        if (m_held) {
            m_lock->Unlock();
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // False when the object has no usable lock; the operation then does nothing.
    bool Held() const { return m_held; }

private:
    platform::ObjectLock* m_lock;
    bool m_held;
};
