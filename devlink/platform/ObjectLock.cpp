#include "platform/ObjectLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

struct ObjectLock::Shared {
    pthread_mutex_t mutex;
    // Tells this lock from any other, also from a later one in a reused file: the key under which
    // a thread records what it holds.
    uint64_t serial;
};

namespace {

constexpr const char* kSharedMemoryRoot = "/dev/shm";
constexpr const char* kFolderBase = "/mutx_TR750ATTEND.u";
constexpr const char* kCounterName = "counter";

// The folder of one user's named objects, and that user's instance counter.
struct UserFolder {
    uid_t uid = 0;
    int fd = -1;
    std::string path;
    std::atomic<uint32_t>* counter = nullptr;
};

// Ours alone: a real folder (not a link), owned by this user, closed to everyone else.
bool IsPrivateFolder(int fd, uid_t uid) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        return false;
    }
    return (st.st_mode & 077) == 0 || fchmod(fd, 0700) == 0;
}

int OpenFolder(const std::string& path, uid_t uid) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !IsPrivateFolder(fd, uid)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::atomic<uint32_t>* MapCounter(int folderFd) {
    const int fd = openat(folderFd, kCounterName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (static_cast<size_t>(st.st_size) >= sizeof(uint32_t) ||
         ftruncate(fd, sizeof(uint32_t)) == 0)) {
        mapped = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    static_assert(std::atomic<uint32_t>::is_always_lock_free);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t>*>(mapped);
}

UserFolder OpenUserFolder(uid_t uid) {
    UserFolder folder;
    folder.uid = uid;
    folder.path = std::string(kSharedMemoryRoot) + kFolderBase + std::to_string(uid);
    if (mkdir(folder.path.c_str(), 0700) == 0 || errno == EEXIST) {
        folder.fd = OpenFolder(folder.path, uid);
    }
    if (folder.fd < 0) {
        // Another user took the name: this process keeps its objects to itself.
        std::string pattern = folder.path + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            folder.path = pattern;
            folder.fd = OpenFolder(folder.path, uid);
        }
    }
    if (folder.fd >= 0) {
        folder.counter = MapCounter(folder.fd);
    }
    return folder;
}

// The folder of the effective user; a process that changes its user gets that user's folder.
// Folders stay open for the life of the process: locks keep using the one they were made in.
const UserFolder& TheUserFolder() {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<UserFolder>> folders;
    const uid_t uid = geteuid();
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& folder : folders) {
        if (folder->uid == uid) {
            return *folder;
        }
    }
    folders.push_back(std::make_unique<UserFolder>(OpenUserFolder(uid)));
    return *folders.back();
}

bool IsObjectName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != kCounterName &&
           name.find('/') == std::string::npos;
}

// Removes every lock of the folder that no process has open any more. A lock being created is
// safe: its creator takes its flock before the file gets its size.
void RemoveAbandonedLocks(int folderFd, size_t lockSize) {
    const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsObjectName(name)) {
            continue;
        }
        const int fd = openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) >= lockSize && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(folderFd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(dir);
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

uint64_t NewSerial() {
    static std::atomic<uint64_t> fallback{0};
    uint64_t serial = 0;
    while (serial == 0) {
        if (getrandom(&serial, sizeof serial, 0) != static_cast<ssize_t>(sizeof serial)) {
            serial = (static_cast<uint64_t>(getpid()) << 32) + ++fallback;
        }
    }
    return serial;
}

// What the calling thread holds: lock serial and depth. Trivially destructible: a thread-local
// with a destructor would keep the library from being unloaded.
struct Holding {
    uint64_t serial;
    int depth;
};
constexpr size_t kMaxHeldLocks = 64;
thread_local Holding t_holdings[kMaxHeldLocks];
thread_local size_t t_held = 0;

Holding* FindHolding(uint64_t serial) {
    for (size_t i = 0; i < t_held; ++i) {
        if (t_holdings[i].serial == serial) {
            return &t_holdings[i];
        }
    }
    return nullptr;
}

void Forget(uint64_t serial) {
    if (Holding* held = FindHolding(serial)) {
        *held = t_holdings[--t_held];
    }
}

}  // namespace

ObjectLock::ObjectLock(std::string name, int folderFd, int fd, Shared* shared, bool owner)
    : m_name(std::move(name)),
      m_folderFd(folderFd),
      m_fd(fd),
      m_shared(shared),
      m_unlinkOnClose(owner) {}

std::string ObjectLock::Folder() {
    return TheUserFolder().path;
}

std::unique_ptr<ObjectLock> ObjectLock::Create(const std::string& name) {
    const UserFolder& folder = TheUserFolder();
    if (folder.fd < 0 || !IsObjectName(name)) {
        return nullptr;
    }
    RemoveAbandonedLocks(folder.fd, sizeof(Shared));
    const int fd =
        openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* mapped = MAP_FAILED;
    const bool sized = flock(fd, LOCK_SH) == 0 && ftruncate(fd, sizeof(Shared)) == 0;
    if (sized) {
        mapped = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    auto* shared = mapped == MAP_FAILED ? nullptr : static_cast<Shared*>(mapped);
    if (shared == nullptr || !InitMutex(&shared->mutex)) {
        if (shared != nullptr) {
            munmap(shared, sizeof(Shared));
        }
        unlinkat(folder.fd, name.c_str(), 0);
        close(fd);
        return nullptr;
    }
    shared->serial = NewSerial();
    return std::unique_ptr<ObjectLock>(new ObjectLock(name, folder.fd, fd, shared, true));
}

std::unique_ptr<ObjectLock> ObjectLock::Open(const std::string& name) {
    const UserFolder& folder = TheUserFolder();
    if (folder.fd < 0 || !IsObjectName(name)) {
        return nullptr;
    }
    const int fd = openat(folder.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    void* mapped = MAP_FAILED;
    // A lock whose flock cannot be shared is being removed as abandoned.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        static_cast<size_t>(st.st_size) >= sizeof(Shared) && flock(fd, LOCK_SH | LOCK_NB) == 0) {
        mapped = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (mapped == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<ObjectLock>(
        new ObjectLock(name, folder.fd, fd, static_cast<Shared*>(mapped), false));
}

ObjectLock::~ObjectLock() {
    // A later lock never inherits what this thread recorded for this one.
    Forget(m_shared->serial);
    if (m_unlinkOnClose) {
        unlinkat(m_folderFd, m_name.c_str(), 0);
    }
    munmap(m_shared, sizeof(Shared));
    close(m_fd);
}

bool ObjectLock::Lock() {
    const int rc = pthread_mutex_lock(&m_shared->mutex);
    if (rc == EOWNERDEAD) {
        // The previous owner died inside an operation: take the lock over.
        pthread_mutex_consistent(&m_shared->mutex);
    } else if (rc != 0) {
        return false;
    }
    if (Holding* held = FindHolding(m_shared->serial)) {
        ++held->depth;
    } else if (t_held < kMaxHeldLocks) {
        t_holdings[t_held++] = {m_shared->serial, 1};
    } else {
        pthread_mutex_unlock(&m_shared->mutex);  // more locks at once than a thread can hold
        return false;
    }
    return true;
}

bool ObjectLock::Unlock() {
    Holding* held = FindHolding(m_shared->serial);
    if (held == nullptr) {
        return false;
    }
    if (--held->depth == 0) {
        Forget(m_shared->serial);
    }
    pthread_mutex_unlock(&m_shared->mutex);
    return true;
}

uint32_t NextInstanceNumber() {
    std::atomic<uint32_t>* counter = TheUserFolder().counter;
    if (counter == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (n == 0) {
        n = counter->fetch_add(1) + 1;
    }
    return n;
}

}  // namespace platform
