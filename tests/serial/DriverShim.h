// What a pseudo-terminal cannot show, for the tests that link DriverShim.cpp: a driver that
// reports its output queue (a UART or cdc_acm does; a pseudo-terminal always reports 0), a UART
// that cannot make every rate, and the line settings a port hands to the kernel (a
// pseudo-terminal forces 8 data bits without parity, so reading them back shows nothing).
//
// This is a fake, because no such device is here: DriverShim.cpp defines ioctl() and write() for
// the test program, so the port's calls pass through it on their way to the kernel. Only calls on
// the tty given to ScopedDriver change or are counted; every other call goes to the kernel as it
// is. The count of bytes written matters because the kernel hands a pseudo-terminal's bytes to
// the far side a moment after write() returns: a driver's queue holds them from the start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace drivershim {

struct Driver {
    // Answers the output-queue request from the count of bytes written to the tty so far;
    // unset: the kernel answers.
    std::function<uint32_t(uint64_t written)> outputQueue;
    // A UART's fastest rate: a faster one is not taken and the old rate stays. 0: any rate.
    uint32_t maxRate = 0;
};

// The termios flags of a line-settings request, as handed to the kernel.
struct Flags {
    uint32_t cflag = 0;
    uint32_t iflag = 0;
    uint32_t speed = 0;
};

// Installs `driver` for the tty at `path` while it lives. One at a time.
class ScopedDriver {
public:
    ScopedDriver(const std::string& path, Driver driver);
    ~ScopedDriver();
    ScopedDriver(const ScopedDriver&) = delete;
    ScopedDriver& operator=(const ScopedDriver&) = delete;

    // The last line settings set on the tty; nullopt before the first.
    std::optional<Flags> LastSet() const;
    // `dtr` is told of every change of DTR asked for (a pseudo-terminal has no such line), on
    // the asking thread, before the request goes on to the kernel.
    void OnDtr(std::function<void(bool on)> dtr);
};

}  // namespace drivershim
