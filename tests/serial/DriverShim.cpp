/*
 * Keeps one process-wide record, guarded by a mutex, that ScopedDriver fills and clears and that
 * the replaced ioctl() and write() consult on each call. write() adds up the bytes the tty
 * accepted, and ioctl() passes that total to the queue callback. Callbacks are copied under the
 * lock and run after it is released, so they may call ioctl() or write() themselves without
 * deadlock.
 */
#include "DriverShim.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/termios.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

struct Installed {
    std::mutex mutex;
    bool active = false;
    dev_t device = 0;
    drivershim::Driver driver;
    std::optional<drivershim::Flags> lastSet;
    std::function<void(bool)> dtr;
    uint64_t written = 0;
};

// Built on first use, so an ioctl() or write() made during static initialisation already finds it
// constructed.
Installed& Shim() {
    static Installed installed;
    return installed;
}

// Enters the kernel directly: calling ioctl() here would come back into the replacement below.
long Kernel(int fd, unsigned long request, void* arg) {
    return syscall(SYS_ioctl, fd, request, arg);
}

// Compares device numbers, not paths, so any descriptor open on the tty matches. Call it with the
// mutex held, as it reads `device`.
bool IsOurs(int fd) {
    Installed& shim = Shim();
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == shim.device;
}

}  // namespace

// The C library's ioctl() for this program: the requests the shim models, for its tty, are
// answered or changed here; everything goes on to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const bool modelled =
        request == TIOCOUTQ || request == TCSETS2 || request == TIOCMBIS || request == TIOCMBIC;
    Installed& shim = Shim();
    std::unique_lock lock(shim.mutex);
    if (!modelled || !shim.active || !IsOurs(fd)) {
        lock.unlock();
        return static_cast<int>(Kernel(fd, request, arg));
    }
    if (request == TIOCOUTQ && shim.driver.outputQueue) {
        const auto queue = shim.driver.outputQueue;
        const uint64_t written = shim.written;
        lock.unlock();
        *static_cast<int*>(arg) = static_cast<int>(queue(written));
        return 0;
    }
    // A request that names only other lines, such as RTS, falls through to the plain kernel call
    // at the end.
    if ((request == TIOCMBIS || request == TIOCMBIC) && shim.dtr &&
        (*static_cast<const int*>(arg) & TIOCM_DTR) != 0) {
        const auto dtr = shim.dtr;
        lock.unlock();
        dtr(request == TIOCMBIS);
        return static_cast<int>(Kernel(fd, request, arg));
    }
    if (request == TCSETS2) {
        auto tio = *static_cast<const termios2*>(arg);
        // Recorded before the rate is limited: with maxRate 115200 and a request for 230400,
        // LastSet() reports 230400 while the kernel is given the current rate.
        shim.lastSet = drivershim::Flags{tio.c_cflag, tio.c_iflag, tio.c_ospeed};
        if (shim.driver.maxRate != 0 && tio.c_ospeed > shim.driver.maxRate) {
            // As a UART driver does: the rate it cannot make is dropped, the old one stays.
            termios2 now{};
            if (Kernel(fd, TCGETS2, &now) != 0) {
                return -1;
            }
            // The rate is held both in these flag bits (output, and input shifted by IBSHIFT) and
            // in the numeric speeds, so both are put back together.
            tio.c_cflag = (tio.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) |
                          (now.c_cflag & (CBAUD | (CBAUD << IBSHIFT)));
            tio.c_ispeed = now.c_ispeed;
            tio.c_ospeed = now.c_ospeed;
        }
        lock.unlock();
        return static_cast<int>(Kernel(fd, request, &tio));
    }
    lock.unlock();
    return static_cast<int>(Kernel(fd, request, arg));
}

extern "C" ssize_t write(int fd, const void* buffer, size_t bytes) {
    // Done before locking, so a write that blocks does not hold up other threads' calls.
    const long n = syscall(SYS_write, fd, buffer, bytes);
    Installed& shim = Shim();
    std::lock_guard lock(shim.mutex);
    // Only accepted bytes count: a partial write of 10 out of 50 adds 10.
    if (n > 0 && shim.active && IsOurs(fd)) {
        shim.written += static_cast<uint64_t>(n);
    }
    return n;
}

namespace drivershim {

ScopedDriver::ScopedDriver(const std::string& path, Driver driver) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::abort();
    }
    Installed& shim = Shim();
    std::lock_guard lock(shim.mutex);
    shim.active = true;
    shim.device = st.st_rdev;
    shim.driver = std::move(driver);
    shim.lastSet.reset();
    shim.written = 0;
}

ScopedDriver::~ScopedDriver() {
    Installed& shim = Shim();
    std::lock_guard lock(shim.mutex);
    shim.active = false;
    shim.driver = {};
    shim.dtr = nullptr;
}

std::optional<Flags> ScopedDriver::LastSet() const {
    Installed& shim = Shim();
    std::lock_guard lock(shim.mutex);
    return shim.lastSet;
}

void ScopedDriver::OnDtr(std::function<void(bool on)> dtr) {
    Installed& shim = Shim();
    std::lock_guard lock(shim.mutex);
    shim.dtr = std::move(dtr);
}

}  // namespace drivershim
