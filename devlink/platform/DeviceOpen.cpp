/*
 * Opens drives and serial nodes for one holder at a time, leaving errno to tell why an open
 * failed. An opened drive carries a flag that tells ReadDriveBytes whether it must read whole
 * aligned blocks. The two probes run the same opens and close again at once, so a probe holds the
 * device for a moment itself.
 */
#include "platform/DeviceOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// O_DIRECT wants the file offset, the length and the buffer address aligned. ReadDriveBytes uses
// this size for all three, and aligned_alloc needs it to stay a power of two.
constexpr uint64_t kDirectAlignment = 4096;

// Closes `fd` after a failed step, keeping that step's errno for the caller.
int FailClosing(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

OpenedDrive OpenDriveExclusive(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return {};
    }
    const bool blockDevice = S_ISBLK(st.st_mode);
    const int base = O_RDWR | O_CLOEXEC | (blockDevice ? O_EXCL : 0);
    OpenedDrive drive{open(path.c_str(), base | O_DIRECT), true};
    if (drive.fd < 0 && errno == EINVAL) {
        // The file system has no uncached I/O.
        drive = {open(path.c_str(), base), false};
    }
    // O_EXCL guards block devices; regular files (disk images) take an exclusive lock instead.
    if (drive.fd >= 0 && !blockDevice && flock(drive.fd, LOCK_EX | LOCK_NB) != 0) {
        drive.fd = FailClosing(drive.fd);
    }
    return drive;
}

bool ReadDriveBytes(const OpenedDrive& drive, uint64_t offset, void* out, size_t length) {
    if (!drive.direct) {
        return pread(drive.fd, out, length, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(length);
    }
    // Widens the range to whole blocks: offset 5000 with length 100 gives start 4096, end 8192 and
    // span 4096, and the wanted bytes begin 904 into the buffer.
    const uint64_t start = offset / kDirectAlignment * kDirectAlignment;
    const uint64_t end =
        (offset + length + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    const auto span = static_cast<size_t>(end - start);
    const std::unique_ptr<void, decltype(&std::free)> buffer(
        std::aligned_alloc(kDirectAlignment, span), &std::free);
    if (!buffer) {
        return false;
    }
    const ssize_t got = pread(drive.fd, buffer.get(), span, static_cast<off_t>(start));
    // A short read still counts when it covers the request: in that example 1004 bytes are enough.
    if (got < 0 || static_cast<uint64_t>(got) < offset - start + length) {
        return false;
    }
    std::memcpy(out, static_cast<const uint8_t*>(buffer.get()) + (offset - start), length);
    return true;
}

int OpenSerialExclusive(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        return FailClosing(fd);
    }
    return fd;
}

bool CloseSerialExclusive(int fd) {
    ioctl(fd, TIOCNXCL);
    // Linux releases the descriptor even when close() reports an error.
    return close(fd) == 0;
}

int ProbeSerialNode(const std::string& device) {
    const int fd = OpenSerialExclusive(device);
    if (fd < 0) {
        // Still the errno of the step that failed, since FailClosing restores it after its own
        // close().
        return errno;
    }
    CloseSerialExclusive(fd);
    return 0;
}

int ProbeDrive(const std::string& path) {
    const OpenedDrive drive = OpenDriveExclusive(path);
    if (drive.fd < 0) {
        return errno;
    }
    close(drive.fd);
    return 0;
}

}  // namespace platform
