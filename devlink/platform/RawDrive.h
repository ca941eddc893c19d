// Raw drives of the terminal's USB disk.
//
// Drives are numbered from 1. DEVLINK_UMS_DRIVES (paths separated by ':') names drives 1, 2, ...
// in order; without it, the whole-disk block devices under /sys/block whose device sits on a USB
// bus are drives 1 to 10, in name order.
//
// A drive is opened read-write, exclusively (O_EXCL on a block device, flock on a regular file)
// and uncached (O_DIRECT, dropped only where the file system refuses it). Every transfer goes
// through an aligned buffer owned by the drive and has a time limit; a transfer that outlives it
// is cancelled and reported "not completed", and the caller's buffer is never touched again.
//
// Transfers run on the caller's thread through io_uring: one system call submits the transfer
// with a linked time-out and waits for it. Where io_uring is not available (switched off by
// kernel.io_uring_disabled, refused by a seccomp filter, an old kernel) each drive has a helper
// thread instead. The choice is made once per process; DEVLINK_UMS_NO_IO_URING set to anything but
// "" or "0" forces the helper thread.
//
// A disk image kept in memory (a regular file on tmpfs or ramfs) has no device to wait for (only
// swap, which the process's own memory waits for as well): its reads are one positional read on
// the caller's thread, with no engine, no hand-over and no time limit. Its writes, and every
// transfer of other drives, go through the engine.
//
// A transfer that the kernel cannot cancel (a read stuck in a device that stopped answering)
// keeps the drive's buffer until the kernel gives it back: until then later transfers through the
// engine fail at once, and a drive closed meanwhile is released only when the transfer ends.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/UmsDrivePaths.h"

namespace platform {

// What the completion of one transfer reported.
struct IoResult {
    bool completed = false;  // false: could not be queued, or the time limit passed
    uint32_t error = 0;      // errno of the failed transfer, 0 on success
    uint32_t bytes = 0;      // bytes transferred

    bool Succeeded(uint32_t expected) const { return completed && error == 0 && bytes == expected; }
};

class RawDrive {
public:
    static constexpr uint32_t kMaxTransfer = 64 * 1024;

    enum class Engine { IoUring, HelperThread };

    // The way this process moves transfers, decided on first use.
    static Engine ProcessEngine();

    // Null when the drive cannot be opened or is held by another handle, with errno from the
    // step that failed (EWOULDBLOCK or EBUSY for a drive held elsewhere).
    static std::unique_ptr<RawDrive> Open(const std::string& path);

    virtual ~RawDrive() = default;
    RawDrive(const RawDrive&) = delete;
    RawDrive& operator=(const RawDrive&) = delete;

    // `bytes` up to kMaxTransfer at byte `offset`; waits at most waitMs.
    IoResult Read(void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs);
    IoResult Write(const void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs) {
        return bytes > kMaxTransfer ? TooLarge()
                                    : Transfer(true, nullptr, buffer, bytes, offset, waitMs);
    }

    bool IsUncached() const { return m_uncached; }
    Engine UsedEngine() const { return m_engine; }
    // Whether reads skip the engine: the drive is a disk image in memory (see above).
    bool ReadsFromMemory() const { return m_readsFromMemory; }

protected:
    // `fd` stays the engine's, which closes it.
    RawDrive(Engine engine, int fd, bool uncached)
        : m_engine(engine), m_fd(fd), m_uncached(uncached) {}

    // A read into `readTo` or a write from `writeFrom`, of at most kMaxTransfer bytes.
    virtual IoResult Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                              uint64_t offset, uint32_t waitMs) = 0;

private:
    static IoResult TooLarge() { return IoResult{false, EINVAL, 0}; }

    Engine m_engine;
    int m_fd;
    bool m_uncached;
    bool m_readsFromMemory = false;
};

}  // namespace platform
