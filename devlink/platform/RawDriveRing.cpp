// Transfers on the caller's thread through io_uring: the transfer and a linked time-out go in one
// submission, and the same system call waits for both completions.
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/RawDriveEngines.h"
#include "platform/Tick.h"

namespace platform::rawdrive {
namespace {

constexpr unsigned kRingEntries = 4;
constexpr uint64_t kTransferTag = 1;
constexpr uint64_t kLimitTag = 2;
// How long a cancelled transfer may take to come back after its limit before it counts as stuck.
constexpr uint32_t kCancelGraceMs = 200;

__kernel_timespec Duration(uint64_t ms) {
    __kernel_timespec ts{};
    ts.tv_sec = static_cast<int64_t>(ms / 1000);
    ts.tv_nsec = static_cast<long long>(ms % 1000) * 1'000'000;
    return ts;
}

// A ring, the drive's descriptor and the buffer that the kernel reads from or writes into.
// Whoever holds it while a transfer is pending must not free it before the transfer comes back.
struct Ring {
    io_uring ring{};
    bool ringOpen = false;
    int fd = -1;
    TransferBuffer buffer;
    bool pending = false;     // the kernel still holds `buffer`
    bool limitFired = false;  // the current transfer's time limit ran out
    bool broken = false;      // a submission was refused: nothing more goes to this ring
    unsigned owed = 0;        // completions the kernel still owes
    int result = 0;           // the transfer's completion: bytes, or -errno

    ~Ring() {
        if (ringOpen) {
            io_uring_queue_exit(&ring);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // Takes every completion that has arrived.
    void Collect() {
        io_uring_cqe* cqe = nullptr;
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            if (cqe->user_data == kTransferTag) {
                pending = false;
                result = cqe->res;
            } else if (cqe->user_data == kLimitTag && cqe->res == -ETIME) {
                limitFired = true;
            }
        }
        io_uring_cq_advance(&ring, seen);
        owed -= std::min(owed, seen);
    }

    // Waits until the pending transfer has come back or `waitMs` have passed since `start`.
    void AwaitTransfer(uint32_t start, uint64_t waitMs) {
        Collect();
        while (pending && TicksSince(start) < waitMs) {
            __kernel_timespec left = Duration(waitMs - TicksSince(start));
            io_uring_cqe* cqe = nullptr;
            io_uring_wait_cqes(&ring, &cqe, owed, &left, nullptr);
            Collect();
        }
    }
};

class RingDrive final : public RawDrive {
public:
    RingDrive(std::unique_ptr<Ring> ring, bool direct)
        : RawDrive(Engine::IoUring, ring->fd, direct), m_ring(std::move(ring)) {}

    ~RingDrive() override {
        if (m_ring->pending) {
            m_ring->Collect();
        }
        if (!m_ring->pending) {
            return;
        }
        // The kernel still holds the buffer: it is freed, and the drive let go, when the late
        // transfer comes back.
        Ring* stuck = m_ring.release();
        try {
            std::thread([stuck] {
                const std::unique_ptr<Ring> ring(stuck);
                while (ring->pending) {
                    io_uring_cqe* cqe = nullptr;
                    io_uring_wait_cqe(&ring->ring, &cqe);
                    ring->Collect();
                }
            }).detach();
        } catch (...) {
            // Without a thread to wait for it, the buffer is never freed: better than freed early.
        }
    }

private:
    IoResult Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                      uint64_t offset, uint32_t waitMs) override;

    std::unique_ptr<Ring> m_ring;
};

IoResult RingDrive::Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                             uint64_t offset, uint32_t waitMs) {
    Ring& r = *m_ring;
    if (r.broken) {
        return IoResult{false, EIO, 0};
    }
    if (r.pending) {
        r.Collect();  // a transfer that outlived its limit may have come back since
        if (r.pending) {
            return IoResult{false, EBUSY, 0};
        }
    }
    uint8_t* data = r.buffer.get();
    if (write) {
        std::memcpy(data, writeFrom, bytes);
    }
    // The queue is empty between transfers, so both entries are there.
    io_uring_sqe* op = io_uring_get_sqe(&r.ring);
    io_uring_sqe* limit = io_uring_get_sqe(&r.ring);
    if (write) {
        io_uring_prep_write(op, r.fd, data, bytes, offset);
    } else {
        io_uring_prep_read(op, r.fd, data, bytes, offset);
    }
    op->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(op, kTransferTag);
    __kernel_timespec limitTs = Duration(waitMs);  // copied by the kernel on submission
    io_uring_prep_link_timeout(limit, &limitTs, 0);
    io_uring_sqe_set_data64(limit, kLimitTag);

    const uint32_t start = TickCount();
    const uint64_t bound = uint64_t{waitMs} + kCancelGraceMs;
    __kernel_timespec boundTs = Duration(bound);
    r.pending = true;
    r.limitFired = false;
    r.owed += 2;
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_submit_and_wait_timeout(&r.ring, &cqe, r.owed, &boundTs, nullptr);
    if (io_uring_sq_ready(&r.ring) != 0) {
        // Refused before the kernel took it: it would go out with the next submission.
        r.broken = true;
        r.pending = false;
        r.owed -= 2;
        return IoResult{false, static_cast<uint32_t>(rc < 0 ? -rc : EIO), 0};
    }
    r.AwaitTransfer(start, bound);
    if (r.pending) {
        return IoResult{false, ETIMEDOUT, 0};  // stuck in the kernel, which keeps the buffer
    }
    if (r.result < 0) {
        const bool cutOff = r.limitFired && (r.result == -ECANCELED || r.result == -EINTR);
        return IoResult{!cutOff, static_cast<uint32_t>(cutOff ? ETIMEDOUT : -r.result), 0};
    }
    const auto done = static_cast<uint32_t>(r.result);
    if (!write) {
        std::memcpy(readTo, data, std::min(bytes, done));
    }
    return IoResult{true, 0, done};
}

bool HasOperations(io_uring& ring) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) {
        return false;
    }
    bool all = true;
    for (int op : {IORING_OP_READ, IORING_OP_WRITE, IORING_OP_LINK_TIMEOUT}) {
        all = all && io_uring_opcode_supported(probe, op) != 0;
    }
    io_uring_free_probe(probe);
    return all;
}

}  // namespace

bool IoUringUsable() {
    io_uring ring{};
    if (io_uring_queue_init(kRingEntries, &ring, 0) != 0) {
        return false;
    }
    // The bounded wait must not cost a submission entry of its own.
    const bool usable = (ring.features & IORING_FEAT_EXT_ARG) != 0 && HasOperations(ring);
    io_uring_queue_exit(&ring);
    return usable;
}

std::unique_ptr<RawDrive> NewRingDrive(int fd, bool direct) {
    auto ring = std::make_unique<Ring>();
    ring->ringOpen = io_uring_queue_init(kRingEntries, &ring->ring, 0) == 0;
    ring->buffer = NewTransferBuffer();
    if (!ring->ringOpen || !ring->buffer) {
        return nullptr;  // the descriptor stays with the caller
    }
    ring->fd = fd;
    return std::make_unique<RingDrive>(std::move(ring), direct);
}

}  // namespace platform::rawdrive
