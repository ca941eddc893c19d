// The lock of one device object, and the instance counter that names it.
//
// A lock is a robust, recursive, process-shared pthread mutex in a shared-memory file, so that any
// process of the same user can open it by name. Lock() blocks with no time limit and lets the
// owning thread in again; a lock whose owner died while holding it is taken over (it counts as
// taken, the same as a Windows mutex abandoned by its owner).
//
// Named objects belong to the user, as on Windows they belong to the user's session: they live
// in a folder of the user's own (0700, files 0600), where no other user can create, open or
// replace anything: $XDG_RUNTIME_DIR/mutx_TR750ATTEND when the runtime folder is the user's and
// closed to others, else /dev/shm/mutx_TR750ATTEND.u<uid>. Should another user have taken that
// name first, the process keeps its objects in a private folder, removed with its last lock.
//
// Shared memory is reserved before it is touched: a full file system fails the creation of a
// lock or counter (null, 0), it never kills the process.
//
// Every process that has a lock open holds a shared flock on it, so a lock nobody has open any
// more (its creator died without removing it) is provably abandoned: creating a lock removes
// those first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct LockFolder;

class ObjectLock {
public:
    // Creates the lock `name`; null when it exists and is in use, or shared memory cannot be had.
    static std::unique_ptr<ObjectLock> Create(const std::string& name);
    // Opens an existing lock created by another object or process; null when there is none.
    static std::unique_ptr<ObjectLock> Open(const std::string& name);

    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    // Waits without limit. False only when the mutex is unusable, or the thread holds 64 other
    // locks already (then nothing is held).
    bool Lock();
    // Releases one level of ownership when the calling thread holds the lock; false (and nothing
    // happens) when it does not.
    bool Unlock();

    const std::string& Name() const { return m_name; }

    // The folder that holds the effective user's named objects (empty while a private one is not
    // needed).
    static std::string Folder();

private:
    struct Shared;
    ObjectLock(std::string name, LockFolder* folder, int folderFd, int fd, Shared* shared,
               bool owner);

    std::string m_name;
    LockFolder* m_folder;
    int m_folderFd;
    int m_fd;  // kept open: its flock tells others the lock is in use
    Shared* m_shared;
    bool m_unlinkOnClose;
};

// Increments this user's instance counter and returns the incremented value (1 for the first
// call after the counter was created; 0 is skipped when it wraps). 0 when no counter can be had.
uint32_t NextInstanceNumber();

}  // namespace platform
