// Opening a terminal's device node or disk the way the links open it. The links use these
// opens, and the tools that list where a terminal can be reached probe with them, so a place the
// tools call open is one the link can open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A drive (block device or disk image) opened read-write, uncached where the file system allows
// it (O_DIRECT), exclusively: O_EXCL on a block device, flock(LOCK_EX | LOCK_NB) on a file.
struct OpenedDrive {
    int fd = -1;
    bool direct = false;
};
// fd -1 with errno saying why not.
OpenedDrive OpenDriveExclusive(const std::string& path);
// Reads `length` bytes at `offset` of an opened drive, through an aligned buffer where the drive
// is uncached. False unless all of them were read.
bool ReadDriveBytes(const OpenedDrive& drive, uint64_t offset, void* out, size_t length);

// A serial device node opened read-write, without becoming the controlling terminal,
// non-blocking, exclusively (flock(LOCK_EX | LOCK_NB) and TIOCEXCL). -1 with errno saying why
// not.
int OpenSerialExclusive(const std::string& device);
// Gives the exclusive use up (on a pseudo-terminal TIOCEXCL outlives the descriptor and would
// lock the next open out) and closes. False when close() reports an error.
bool CloseSerialExclusive(int fd);

// Whether the node or drive opens the way its link opens it: 0, or the errno that says why not.
// Nothing is read, and the line settings stay as they are.
int ProbeSerialNode(const std::string& device);
int ProbeDrive(const std::string& path);

}  // namespace platform
