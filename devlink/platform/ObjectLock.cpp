#include "platform/ObjectLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

struct ObjectLock::Shared {
    pthread_mutex_t mutex;
};

namespace {

constexpr const char* kCounterName = "/mutx_TR750ATTEND.counter";

std::string ShmName(const std::string& name) {
    return "/" + name;
}

// Maps `size` bytes of an open shared-memory object; closes the descriptor either way.
void* MapShared(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

bool InitMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

}  // namespace

ObjectLock::ObjectLock(std::string name, Shared* shared, bool owner)
    : m_name(std::move(name)), m_shared(shared), m_unlinkOnClose(owner) {}

std::unique_ptr<ObjectLock> ObjectLock::Create(const std::string& name) {
    const std::string shm = ShmName(name);
    int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // The counter only grows, so a lock of this name belongs to a process that is gone.
        shm_unlink(shm.c_str());
        fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        return nullptr;
    }
    if (ftruncate(fd, sizeof(Shared)) != 0) {
        close(fd);
        shm_unlink(shm.c_str());
        return nullptr;
    }
    auto* shared = static_cast<Shared*>(MapShared(fd, sizeof(Shared)));
    if (shared == nullptr || !InitMutex(&shared->mutex)) {
        if (shared != nullptr) {
            munmap(shared, sizeof(Shared));
        }
        shm_unlink(shm.c_str());
        return nullptr;
    }
    return std::unique_ptr<ObjectLock>(new ObjectLock(name, shared, true));
}

std::unique_ptr<ObjectLock> ObjectLock::Open(const std::string& name) {
    const int fd = shm_open(ShmName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Shared)) {
        close(fd);
        return nullptr;
    }
    auto* shared = static_cast<Shared*>(MapShared(fd, sizeof(Shared)));
    if (shared == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<ObjectLock>(new ObjectLock(name, shared, false));
}

ObjectLock::~ObjectLock() {
    munmap(m_shared, sizeof(Shared));
    if (m_unlinkOnClose) {
        shm_unlink(ShmName(m_name).c_str());
    }
}

bool ObjectLock::Lock() {
    const int rc = pthread_mutex_lock(&m_shared->mutex);
    if (rc == EOWNERDEAD) {
        // The previous owner died inside an operation: take the lock over.
        pthread_mutex_consistent(&m_shared->mutex);
        return true;
    }
    return rc == 0;
}

void ObjectLock::Unlock() {
    pthread_mutex_unlock(&m_shared->mutex);
}

bool ObjectLock::UnlockIfOwned() {
    // Recursive mutexes report EPERM to a thread that does not own them.
    return pthread_mutex_unlock(&m_shared->mutex) == 0;
}

uint32_t NextInstanceNumber() {
    static std::atomic<uint32_t>* counter = []() -> std::atomic<uint32_t>* {
        const int fd = shm_open(kCounterName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return nullptr;
        }
        // Every process on the machine shares it, whatever the creator's umask.
        fchmod(fd, 0666);
        struct stat st {};
        if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < sizeof(uint32_t) &&
                                    ftruncate(fd, sizeof(uint32_t)) != 0)) {
            close(fd);
            return nullptr;
        }
        static_assert(std::atomic<uint32_t>::is_always_lock_free);
        return static_cast<std::atomic<uint32_t>*>(MapShared(fd, sizeof(uint32_t)));
    }();
    if (counter == nullptr) {
        return 0;
    }
    return counter->fetch_add(1) + 1;
}

}  // namespace platform
