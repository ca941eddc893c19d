// Transfers on a helper thread of the drive, for kernels without a usable io_uring: the caller
// hands each transfer over and waits for it with a time limit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/RawDriveEngines.h"

namespace platform::rawdrive {
namespace {

// State shared by the caller and the drive's I/O thread. The thread keeps it alive, so a
// transfer that outlives its time limit, or the drive object itself, still has its buffer.
struct Channel {
    enum class State { Idle, Pending, Running, Done };

    int fd = -1;
    TransferBuffer buffer;

    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Idle;
    bool stop = false;
    bool write = false;
    uint32_t bytes = 0;
    uint64_t offset = 0;
    IoResult result;
    std::thread worker;

    ~Channel() {
        if (fd >= 0) {
            close(fd);
        }
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return stop || state == State::Pending; });
            if (stop) {
                return;
            }
            state = State::Running;
            const bool isWrite = write;
            const uint32_t count = bytes;
            const uint64_t at = offset;
            lock.unlock();
            const IoResult r = DoTransfer(isWrite, count, at);
            lock.lock();
            result = r;
            state = State::Done;
            cv.notify_all();
        }
    }

    IoResult DoTransfer(bool isWrite, uint32_t count, uint64_t at) const {
        IoResult r;
        r.completed = true;
        uint8_t* p = buffer.get();
        while (r.bytes < count) {
            const ssize_t n =
                isWrite ? pwrite(fd, p + r.bytes, count - r.bytes, static_cast<off_t>(at + r.bytes))
                        : pread(fd, p + r.bytes, count - r.bytes, static_cast<off_t>(at + r.bytes));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                r.error = static_cast<uint32_t>(errno);
                break;
            }
            if (n == 0) {
                break;  // end of the drive: a short transfer
            }
            r.bytes += static_cast<uint32_t>(n);
        }
        return r;
    }
};

class ThreadDrive final : public RawDrive {
public:
    ThreadDrive(std::shared_ptr<Channel> channel, bool direct)
        : RawDrive(Engine::HelperThread, channel->fd, direct), m_channel(std::move(channel)) {}

    ~ThreadDrive() override {
        bool stuck = false;
        {
            std::lock_guard lock(m_channel->mutex);
            m_channel->stop = true;
            stuck = m_channel->state == Channel::State::Running ||
                    m_channel->state == Channel::State::Pending;
            m_channel->cv.notify_all();
        }
        if (stuck) {
            // The late transfer finishes on its own; the thread then drops the last reference,
            // which closes the drive.
            m_channel->worker.detach();
        } else {
            m_channel->worker.join();
        }
    }

private:
    IoResult Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                      uint64_t offset, uint32_t waitMs) override;

    std::shared_ptr<Channel> m_channel;
};

IoResult ThreadDrive::Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                               uint64_t offset, uint32_t waitMs) {
    Channel& c = *m_channel;
    std::unique_lock lock(c.mutex);
    if (c.state == Channel::State::Done) {
        c.state = Channel::State::Idle;  // the result of a transfer whose caller gave up
    }
    if (c.state != Channel::State::Idle) {
        return IoResult{false, EBUSY, 0};
    }
    if (write) {
        std::memcpy(c.buffer.get(), writeFrom, bytes);
    }
    c.write = write;
    c.bytes = bytes;
    c.offset = offset;
    c.state = Channel::State::Pending;
    c.cv.notify_all();

    const auto done = [&c] { return c.state == Channel::State::Done; };
    const bool finished = c.cv.wait_for(lock, std::chrono::milliseconds(waitMs), done);
    if (!finished) {
        return IoResult{false, ETIMEDOUT, 0};
    }
    const IoResult r = c.result;
    if (!write) {
        std::memcpy(readTo, c.buffer.get(), std::min(bytes, r.bytes));
    }
    c.state = Channel::State::Idle;
    return r;
}

}  // namespace

std::unique_ptr<RawDrive> NewThreadDrive(int fd, bool direct) {
    auto channel = std::make_shared<Channel>();
    channel->fd = fd;
    channel->buffer = NewTransferBuffer();
    if (!channel->buffer) {
        return nullptr;
    }
    try {
        channel->worker = std::thread([c = channel] { c->Run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::make_unique<ThreadDrive>(std::move(channel), direct);
}

}  // namespace platform::rawdrive
