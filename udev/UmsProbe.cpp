// tr750viadev-probe: tells udev whether a disk is a fingerprint attendance terminal's USB disk,
// the way the device link library recognises it: the 512-byte sector at byte offset 0x100000
// begins with "FPxxx". Run by udev for every whole USB disk, so it only reads, never waits for
// a device that is not a disk, and never takes the disk from anyone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "TR750ViaDev.h"
#include "ums/Signature.h"

namespace {

constexpr uint64_t kSignatureOffset = devlink::kUmsSignatureOffset;
constexpr size_t kSectorSize = 512;
constexpr std::string_view kSignature = devlink::kUmsSignature;

enum : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

const char* const kUsage =
    "Usage: tr750viadev-probe DEVICE\n"
    "Reads the signature sector of DEVICE (a block device or a disk image) read-only and, when\n"
    "it is a fingerprint attendance terminal's USB disk, prints the udev property\n"
    "TR750VIADEV_UMS=1. Prints nothing for any other disk.\n"
    "\n"
    "Exit status: 0 the disk was checked; 1 it could not be read or is not a disk; 2 bad usage.\n";

// The size in bytes of a block device or a regular file; -1 for anything else.
int64_t DiskSize(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        return st.st_size;
    }
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
        return static_cast<int64_t>(bytes);
    }
    return -1;
}

// kExitOk with `isTerminal` set, or kExitFailed after a message.
int Probe(const char* path, bool& isTerminal) {
    // Non-blocking: a FIFO or a drive without a medium must not hold udev up.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "tr750viadev-probe: %s: %s\n", path, std::strerror(errno));
        return kExitFailed;
    }
    const int64_t size = DiskSize(fd);
    if (size < 0) {
        std::fprintf(stderr, "tr750viadev-probe: %s: not a disk\n", path);
        close(fd);
        return kExitFailed;
    }
    isTerminal = false;
    if (static_cast<uint64_t>(size) < kSignatureOffset + kSectorSize) {
        close(fd);
        return kExitOk;
    }
    char sector[kSectorSize];
    const ssize_t n = pread(fd, sector, sizeof sector, static_cast<off_t>(kSignatureOffset));
    const int readError = errno;
    close(fd);
    if (n != static_cast<ssize_t>(sizeof sector)) {
        std::fprintf(stderr, "tr750viadev-probe: %s: %s\n", path,
                     n < 0 ? std::strerror(readError) : "short read");
        return kExitFailed;
    }
    isTerminal = std::string_view(sector, kSignature.size()) == kSignature;
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tr750viadev-probe %s\n", TR750VIADEV_VERSION);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    bool isTerminal = false;
    const int rc = Probe(argv[1], isTerminal);
    if (rc == kExitOk && isTerminal) {
        std::printf("TR750VIADEV_UMS=1\n");
    }
    return rc;
}
