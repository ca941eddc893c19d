#include "platform/RawDrive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace platform {

namespace {
constexpr size_t kAlignment = 4096;
constexpr size_t kMaxDrives = 10;
}  // namespace

// State shared by the caller and the drive's I/O thread. The thread keeps it alive, so a
// transfer that outlives its time limit, or the drive object itself, still has its buffer.
struct RawDrive::Channel {
    enum class State { Idle, Pending, Running, Done };

    int fd = -1;
    bool direct = false;
    void* buffer = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Idle;
    bool stop = false;
    bool write = false;
    uint32_t bytes = 0;
    uint64_t offset = 0;
    IoResult result;
    TransferHook hook;
    std::thread worker;

    ~Channel() {
        if (fd >= 0) {
            close(fd);
        }
        std::free(buffer);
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
            if (hook) {
                hook();
            }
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
        auto* p = static_cast<char*>(buffer);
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

RawDrive::RawDrive(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}

std::unique_ptr<RawDrive> RawDrive::Open(const std::string& path, TransferHook hook) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return nullptr;
    }
    const bool blockDevice = S_ISBLK(st.st_mode);
    const int base = O_RDWR | O_CLOEXEC | (blockDevice ? O_EXCL : 0);
    bool direct = true;
    int fd = open(path.c_str(), base | O_DIRECT);
    if (fd < 0 && errno == EINVAL) {
        direct = false;  // the file system has no uncached I/O (tmpfs, for one)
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
    auto channel = std::make_shared<Channel>();
    channel->fd = fd;
    channel->direct = direct;
    channel->hook = std::move(hook);
    channel->buffer = std::aligned_alloc(kAlignment, kMaxTransfer);
    if (channel->buffer == nullptr) {
        return nullptr;
    }
    channel->worker = std::thread([c = channel] { c->Run(); });
    return std::unique_ptr<RawDrive>(new RawDrive(std::move(channel)));
}

RawDrive::~RawDrive() {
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

bool RawDrive::IsUncached() const {
    return m_channel->direct;
}

IoResult RawDrive::Read(void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs) {
    return Transfer(false, buffer, nullptr, bytes, offset, waitMs);
}

IoResult RawDrive::Write(const void* buffer, uint32_t bytes, uint64_t offset, uint32_t waitMs) {
    return Transfer(true, nullptr, buffer, bytes, offset, waitMs);
}

IoResult RawDrive::Transfer(bool write, void* readTo, const void* writeFrom, uint32_t bytes,
                            uint64_t offset, uint32_t waitMs) {
    Channel& c = *m_channel;
    if (bytes > kMaxTransfer) {
        return IoResult{false, EINVAL, 0};
    }
    std::unique_lock lock(c.mutex);
    if (c.state == Channel::State::Done) {
        c.state = Channel::State::Idle;  // the result of a transfer whose caller gave up
    }
    if (c.state != Channel::State::Idle) {
        return IoResult{false, EBUSY, 0};
    }
    if (write) {
        std::memcpy(c.buffer, writeFrom, bytes);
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
        std::memcpy(readTo, c.buffer, std::min(bytes, r.bytes));
    }
    c.state = Channel::State::Idle;
    return r;
}

std::vector<std::string> UmsDrivePaths() {
    std::vector<std::string> drives;
    if (const char* list = std::getenv("DEVLINK_UMS_DRIVES"); list != nullptr) {
        std::string text(list);
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find(':', start), text.size());
            drives.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return drives;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        // The link resolves into the device tree; a USB disk has a "usb" bus element on the way.
        const std::string target = fs::canonical(entry.path(), ec).string();
        if (!ec && target.find("/usb") != std::string::npos) {
            drives.push_back("/dev/" + entry.path().filename().string());
        }
    }
    std::sort(drives.begin(), drives.end());
    if (drives.size() > kMaxDrives) {
        drives.resize(kMaxDrives);
    }
    return drives;
}

}  // namespace platform
