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
#include <cstdlib>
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
constexpr const char* kRuntimeFolderName = "mutx_TR750ATTEND";
constexpr const char* kCounterName = "counter";

}  // namespace

// The folder of one user's named objects, and that user's instance counter. A private folder
// (another user holds the shared name) serves this process alone: its counter is in memory, and
// the folder exists only while a lock of this process is in it.
struct LockFolder {
    uid_t uid = 0;
    int fd = -1;
    std::string path;
    std::atomic<uint32_t>* counter = nullptr;
    bool isPrivate = false;
    std::atomic<uint32_t> privateCounter{0};
    size_t locksInPrivate = 0;
};

namespace {

// Guards the folder list, and the making and removal of private folders.
std::mutex g_foldersMutex;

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

// A page of tmpfs that is only mapped is allocated when first touched, and a full file system
// answers that touch with SIGBUS: the space is reserved first, so that a full one fails here.
// Reserving space that is already there changes nothing, also for a file made by another process.
bool ReserveSpace(int fd, size_t size) {
    return posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
}

std::atomic<uint32_t>* MapCounter(int folderFd) {
    const int fd = openat(folderFd, kCounterName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReserveSpace(fd, sizeof(uint32_t))) {
        mapped = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    static_assert(std::atomic<uint32_t>::is_always_lock_free);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t>*>(mapped);
}

// The user's runtime folder when it is the user's own and closed to others (as the session
// manager makes /run/user/<uid>); -1 otherwise.
int OpenRuntimeFolder(uid_t uid, const std::string& runtime) {
    if (runtime.empty() || runtime[0] != '/') {
        return -1;
    }
    const int fd = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Our own folder inside the runtime folder, so that abandoned locks are looked for among ours only.
bool UseRuntimeFolder(LockFolder& folder) {
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = variable != nullptr ? variable : "";
    const int runtimeFd = OpenRuntimeFolder(folder.uid, runtime);
    if (runtimeFd < 0) {
        return false;
    }
    if (mkdirat(runtimeFd, kRuntimeFolderName, 0700) == 0 || errno == EEXIST) {
        const int fd =
            openat(runtimeFd, kRuntimeFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && IsPrivateFolder(fd, folder.uid)) {
            folder.fd = fd;
            folder.path = runtime + "/" + kRuntimeFolderName;
        } else if (fd >= 0) {
            close(fd);
        }
    }
    close(runtimeFd);
    return folder.fd >= 0;
}

void OpenUserFolder(LockFolder& folder) {
    if (!UseRuntimeFolder(folder)) {
        folder.path = std::string(kSharedMemoryRoot) + kFolderBase + std::to_string(folder.uid);
        if (mkdir(folder.path.c_str(), 0700) == 0 || errno == EEXIST) {
            folder.fd = OpenFolder(folder.path, folder.uid);
        }
    }
    if (folder.fd >= 0) {
        folder.counter = MapCounter(folder.fd);
        return;
    }
    // Another user took the name: this process keeps its objects to itself, in a folder made
    // when its first lock is.
    folder.isPrivate = true;
    folder.counter = &folder.privateCounter;
}

// Makes the private folder when there is none; called with g_foldersMutex held.
void MakePrivateFolder(LockFolder& folder) {
    std::string pattern =
        std::string(kSharedMemoryRoot) + kFolderBase + std::to_string(folder.uid) + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        folder.fd = OpenFolder(pattern, folder.uid);
        folder.path = folder.fd >= 0 ? pattern : std::string();
    }
}

// The folder of the effective user; a process that changes its user gets that user's folder.
// Shared folders stay open for the life of the process: locks keep using the one they were made in.
LockFolder& TheUserFolder() {
    static std::vector<std::unique_ptr<LockFolder>> folders;
    const uid_t uid = geteuid();
    const std::lock_guard<std::mutex> lock(g_foldersMutex);
    for (const auto& folder : folders) {
        if (folder->uid == uid) {
            return *folder;
        }
    }
    folders.push_back(std::make_unique<LockFolder>());
    folders.back()->uid = uid;
    OpenUserFolder(*folders.back());
    return *folders.back();
}

// The user's counter; one that could not be had before (a full file system) is tried again.
std::atomic<uint32_t>* TheCounter() {
    LockFolder& folder = TheUserFolder();
    const std::lock_guard<std::mutex> lock(g_foldersMutex);
    if (folder.counter == nullptr && folder.fd >= 0) {
        folder.counter = MapCounter(folder.fd);
    }
    return folder.counter;
}

// The folder a new lock goes in: the private one is made here when needed, and counts the lock.
int FolderForNewLock(LockFolder& folder) {
    const std::lock_guard<std::mutex> lock(g_foldersMutex);
    if (folder.isPrivate) {
        if (folder.fd < 0) {
            MakePrivateFolder(folder);
        }
        if (folder.fd >= 0) {
            ++folder.locksInPrivate;
        }
    }
    return folder.fd;
}

// A private folder goes with its last lock.
void LockLeaves(LockFolder& folder) {
    const std::lock_guard<std::mutex> lock(g_foldersMutex);
    if (!folder.isPrivate || folder.locksInPrivate == 0 || --folder.locksInPrivate > 0) {
        return;
    }
    close(folder.fd);
    folder.fd = -1;
    rmdir(folder.path.c_str());
    folder.path.clear();
}

bool IsObjectName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != kCounterName &&
           name.find('/') == std::string::npos;
}

// The user's folder for the lock `name`, counting the lock (FolderForNewLock), and its descriptor
// in `folderFd`; nullptr for a name no lock may have or when there is no folder.
LockFolder* FolderForLock(const std::string& name, int& folderFd) {
    if (!IsObjectName(name)) {
        return nullptr;
    }
    LockFolder& folder = TheUserFolder();
    folderFd = FolderForNewLock(folder);
    return folderFd < 0 ? nullptr : &folder;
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

ObjectLock::ObjectLock(std::string name, LockFolder* folder, int folderFd, int fd, Shared* shared,
                       bool owner)
    : m_name(std::move(name)),
      m_folder(folder),
      m_folderFd(folderFd),
      m_fd(fd),
      m_shared(shared),
      m_unlinkOnClose(owner) {}

std::string ObjectLock::Folder() {
    LockFolder& folder = TheUserFolder();
    const std::lock_guard<std::mutex> lock(g_foldersMutex);
    return folder.path;
}

std::unique_ptr<ObjectLock> ObjectLock::Create(const std::string& name) {
    int folderFd = -1;
    LockFolder* const folder = FolderForLock(name, folderFd);
    if (folder == nullptr) {
        return nullptr;
    }
    RemoveAbandonedLocks(folderFd, sizeof(Shared));
    const int fd =
        openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LockLeaves(*folder);
        return nullptr;
    }
    void* mapped = MAP_FAILED;
    if (flock(fd, LOCK_SH) == 0 && ReserveSpace(fd, sizeof(Shared))) {
        mapped = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    auto* shared = mapped == MAP_FAILED ? nullptr : static_cast<Shared*>(mapped);
    if (shared == nullptr || !InitMutex(&shared->mutex)) {
        if (shared != nullptr) {
            munmap(shared, sizeof(Shared));
        }
        unlinkat(folderFd, name.c_str(), 0);
        close(fd);
        LockLeaves(*folder);
        return nullptr;
    }
    shared->serial = NewSerial();
    return std::unique_ptr<ObjectLock>(new ObjectLock(name, folder, folderFd, fd, shared, true));
}

std::unique_ptr<ObjectLock> ObjectLock::Open(const std::string& name) {
    int folderFd = -1;
    LockFolder* const folder = FolderForLock(name, folderFd);
    if (folder == nullptr) {
        return nullptr;
    }
    const int fd = openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    void* mapped = MAP_FAILED;
    // A lock whose flock cannot be shared is being removed as abandoned.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        static_cast<size_t>(st.st_size) >= sizeof(Shared) && flock(fd, LOCK_SH | LOCK_NB) == 0) {
        mapped = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (mapped == MAP_FAILED) {
        if (fd >= 0) {
            close(fd);
        }
        LockLeaves(*folder);
        return nullptr;
    }
    return std::unique_ptr<ObjectLock>(
        new ObjectLock(name, folder, folderFd, fd, static_cast<Shared*>(mapped), false));
}

ObjectLock::~ObjectLock() {
    // A later lock never inherits what this thread recorded for this one.
    Forget(m_shared->serial);
    if (m_unlinkOnClose) {
        unlinkat(m_folderFd, m_name.c_str(), 0);
    }
    munmap(m_shared, sizeof(Shared));
    close(m_fd);
    LockLeaves(*m_folder);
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
    std::atomic<uint32_t>* counter = TheCounter();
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
