// The two ways a raw drive moves its transfers (see RawDrive.h). Each takes an open, exclusive
// descriptor of the drive.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/RawDrive.h"

namespace platform::rawdrive {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// kMaxTransfer bytes, aligned for uncached transfers; null when memory runs out.
using TransferBuffer = std::unique_ptr<uint8_t, FreeDeleter>;
TransferBuffer NewTransferBuffer();

// Whether this kernel lets the process use io_uring with everything the ring drive needs.
bool IoUringUsable();

// Null, leaving `fd` open, when the kernel gives this drive no ring.
std::unique_ptr<RawDrive> NewRingDrive(int fd, bool direct);
// Takes `fd` in every case; null when memory or threads run out.
std::unique_ptr<RawDrive> NewThreadDrive(int fd, bool direct);

}  // namespace platform::rawdrive
