// Raw drives of the terminal's USB disk.
//
// Drives are numbered from 1. DEVLINK_UMS_DRIVES (paths separated by ':') names drives 1, 2, ...
// in order; without it, the whole-disk block devices under /sys/block whose device sits on a USB
// bus are drives 1 to 10, in name order.
//
// A drive is opened read-write, exclusively (O_EXCL on a block device, flock on a regular file)
// and uncached (O_DIRECT, dropped only where the file system refuses it). Transfers go through an
// aligned buffer owned by the drive and are carried out by the drive's own I/O thread, so every
// transfer has a time limit: when the limit passes, the call returns "not completed" and the
// caller's buffer is never touched again; the drive stays busy (later transfers fail at once)
// until the late transfer ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

    // Called on the I/O thread before each transfer. Only tests install one, to stand in for a
    // device that stops answering, which cannot be produced here.
    using TransferHook = std::function<void()>;

    // Null when the drive cannot be opened or is held by another handle.
    static std::unique_ptr<RawDrive> Open(const std::string& path, TransferHook hook = nullptr);
    ~RawDrive();
    RawDrive(const RawDrive&) = delete;
    RawDrive& operator=(const RawDrive&) = delete;

    // `bytes` up to kMaxTransfer at byte `offset`; waits at most waitMs.
    IoResult Read(void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs);
    IoResult Write(const void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs);

    bool IsUncached() const;

private:
    struct Channel;
    explicit RawDrive(std::shared_ptr<Channel> channel);
    IoResult Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                      uint64_t offset, uint32_t waitMs);

    std::shared_ptr<Channel> m_channel;
};

// The paths of drives 1, 2, ... (see above).
std::vector<std::string> UmsDrivePaths();

}  // namespace platform
