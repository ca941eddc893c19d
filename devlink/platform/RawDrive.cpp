#include "platform/RawDrive.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/DeviceOpen.h"
#include "platform/RawDriveEngines.h"

namespace platform {

namespace {
constexpr size_t kAlignment = 4096;

bool SwitchedOff(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// A regular file whose file system keeps it in memory. (A device node under /dev sits on
// devtmpfs, which reports tmpfs too: hence regular files only.)
bool KeptInMemory(int fd) {
    struct stat st {};
    struct statfs fs {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fstatfs(fd, &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}
}  // namespace

namespace rawdrive {
TransferBuffer NewTransferBuffer() {
    return TransferBuffer(
        static_cast<uint8_t*>(std::aligned_alloc(kAlignment, RawDrive::kMaxTransfer)));
}
}  // namespace rawdrive

RawDrive::Engine RawDrive::ProcessEngine() {
    static const Engine engine = [] {
        if (SwitchedOff(std::getenv("DEVLINK_UMS_NO_IO_URING"))) {
            return Engine::HelperThread;
        }
        return rawdrive::IoUringUsable() ? Engine::IoUring : Engine::HelperThread;
    }();
    return engine;
}

std::unique_ptr<RawDrive> RawDrive::Open(const std::string& path) {
    const auto [fd, direct] = OpenDriveExclusive(path);
    if (fd < 0) {
        return nullptr;
    }
    const bool inMemory = KeptInMemory(fd);
    std::unique_ptr<RawDrive> drive;
    if (ProcessEngine() == Engine::IoUring) {
        // Null without a ring for this drive (memory limits, say): the helper thread serves it.
        drive = rawdrive::NewRingDrive(fd, direct);
    }
    if (!drive) {
        drive = rawdrive::NewThreadDrive(fd, direct);
    }
    if (drive) {
        drive->m_readsFromMemory = inMemory;
    }
    return drive;
}

IoResult RawDrive::Read(void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs) {
    if (bytes > kMaxTransfer) {
        return TooLarge();
    }
    if (m_readsFromMemory) {
        // A copy out of memory: nothing to hand over, nothing that could outlive a limit.
        const ssize_t n = pread(m_fd, buffer, bytes, static_cast<off_t>(offset));
        if (n == static_cast<ssize_t>(bytes)) {
            return IoResult{true, 0, bytes};
        }
        // A short read or an error: the engine does it again and reports it as for any drive.
    }
    return Transfer(false, buffer, nullptr, bytes, offset, waitMs);
}

}  // namespace platform
