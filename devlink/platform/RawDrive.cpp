#include "platform/RawDrive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/RawDriveEngines.h"

namespace platform {

namespace {
constexpr size_t kAlignment = 4096;

bool SwitchedOff(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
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
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return nullptr;
    }
    const bool blockDevice = S_ISBLK(st.st_mode);
    const int base = O_RDWR | O_CLOEXEC | (blockDevice ? O_EXCL : 0);
    bool direct = true;
    int fd = open(path.c_str(), base | O_DIRECT);
    if (fd < 0 && errno == EINVAL) {
        direct = false;  // the file system has no uncached I/O
        fd = open(path.c_str(), base);
    }
    if (fd < 0) {
        return nullptr;
    }
    // O_EXCL guards block devices; regular files (disk images) take an exclusive lock instead.
    if (!blockDevice && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    if (ProcessEngine() == Engine::IoUring) {
        if (auto drive = rawdrive::NewRingDrive(fd, direct)) {
            return drive;
        }
        // No ring for this drive (memory limits, say): the helper thread serves it.
    }
    return rawdrive::NewThreadDrive(fd, direct);
}

}  // namespace platform
