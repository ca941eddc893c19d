#include "platform/SerialPort.h"

// termios2 and BOTHER come from the kernel's header, which clashes with <termios.h>: this unit
// talks to the tty through ioctl() alone.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include "platform/DeviceOpen.h"
#include "platform/Interrupt.h"
#include "platform/Tick.h"

namespace platform {
namespace {

struct SpeedCode {
    uint32_t rate;
    tcflag_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// CS5 to CS8, by data bits less 5.
constexpr tcflag_t kByteSizes[] = {CS5, CS6, CS7, CS8};

// By Parity: none, odd, even, mark, space.
constexpr tcflag_t kParityFlags[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                     PARENB | CMSPAR};

// The shortest sleep between two looks at the output queue while it drains.
constexpr uint64_t kQueueLookMs = 1;
constexpr uint64_t kMsPerSecond = 1000;

bool GetTermios(int fd, termios2& tio) {
    return ioctl(fd, TCGETS2, &tio) == 0;
}

void MakeRaw(termios2& tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

void SetSpeed(termios2& tio, uint32_t rate) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    const auto* it = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                  [rate](const SpeedCode& s) { return s.rate == rate; });
    // The input speed follows the output speed (input code 0).
    tio.c_cflag |= it != std::end(kSpeeds) ? it->code : BOTHER;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
}

bool Encode(const LineSettings& s, termios2& tio) {
    MakeRaw(tio);
    if (s.baudRate == 0) {
        return false;
    }
    SetSpeed(tio, s.baudRate);
    if (s.byteSize < 5 || s.byteSize > 8 ||
        static_cast<size_t>(s.parity) >= std::size(kParityFlags)) {
        return false;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    tio.c_cflag |= kByteSizes[s.byteSize - 5];
    tio.c_cflag |= kParityFlags[static_cast<size_t>(s.parity)];
    if (s.parityCheck) {
        tio.c_iflag |= INPCK;
    }
    if (s.stopBits != StopBits::One) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    if (s.hangUpOnClose) {
        tio.c_cflag |= HUPCL;
    }
    if (s.ctsFlow || s.rts == LineControl::Handshake) {
        tio.c_cflag |= CRTSCTS;
    }
    if (s.xonXoffOut) {
        tio.c_iflag |= IXON;
    }
    if (s.xonXoffIn) {
        tio.c_iflag |= IXOFF;
    }
    if (s.xonXoffOut || s.xonXoffIn) {
        tio.c_cc[VSTART] = s.xonChar;
        tio.c_cc[VSTOP] = s.xoffChar;
    }
    return true;
}

// What termios holds, over the fields it has no place for.
void Decode(const termios2& tio, LineSettings& s) {
    s.baudRate = tio.c_ospeed;
    const auto* size = std::find(std::begin(kByteSizes), std::end(kByteSizes), tio.c_cflag & CSIZE);
    s.byteSize = static_cast<uint8_t>(5 + (size - std::begin(kByteSizes)));
    const tcflag_t parity = tio.c_cflag & (PARENB | PARODD | CMSPAR);
    const auto* it = (parity & PARENB) == 0
                         ? std::begin(kParityFlags)
                         : std::find(std::begin(kParityFlags), std::end(kParityFlags), parity);
    s.parity = it == std::end(kParityFlags) ? Parity::None
                                            : static_cast<Parity>(it - std::begin(kParityFlags));
    s.parityCheck = (tio.c_iflag & INPCK) != 0;
    s.stopBits = (tio.c_cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
    s.ctsFlow = (tio.c_cflag & CRTSCTS) != 0;
    s.hangUpOnClose = (tio.c_cflag & HUPCL) != 0;
    s.xonXoffOut = (tio.c_iflag & IXON) != 0;
    s.xonXoffIn = (tio.c_iflag & IXOFF) != 0;
}

// Milliseconds left of `limitMs` since `start`; poll() takes an int.
int TimeLeft(uint32_t start, uint64_t limitMs) {
    return static_cast<int>(std::min<uint64_t>(TicksLeft(start, limitMs), INT_MAX));
}

// Waits for `events` on fd; false at the deadline, when the device reports an error or hang-up,
// or when the running operation is interrupted.
bool WaitFor(int fd, short events, uint32_t start, uint64_t limitMs) {
    for (;;) {
        const int left = TimeLeft(start, limitMs);
        if (left == 0) {
            return false;
        }
        pollfd p[2] = {{fd, events, 0}, {InterruptDescriptor(), POLLIN, 0}};
        const int rc = poll(p, 2, left);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0 || p[1].revents != 0) {
            return false;
        }
        return (p[0].revents & events) != 0;
    }
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::Open(const std::string& device) {
    Close();
    const int fd = OpenSerialExclusive(device);
    if (fd < 0) {
        return false;
    }
    termios2 tio{};
    // errno stays that of the step that failed, for the caller to report.
    bool ok = GetTermios(fd, tio);
    if (ok) {
        MakeRaw(tio);
        ok = ioctl(fd, TCSETS2, &tio) == 0 && GetTermios(fd, tio);
    }
    if (!ok) {
        const int error = errno;
        CloseSerialExclusive(fd);
        errno = error;
        return false;
    }
    m_fd = fd;
    m_settings = LineSettings{};
    Decode(tio, m_settings);
    int lines = 0;
    // Opening a tty raises DTR and RTS; a device without modem lines says nothing.
    m_dtrOn = m_rtsOn = true;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        m_dtrOn = (lines & TIOCM_DTR) != 0;
        m_rtsOn = (lines & TIOCM_RTS) != 0;
    }
    m_settings.dtr = m_dtrOn ? LineControl::Enable : LineControl::Disable;
    m_settings.rts = m_rtsOn ? LineControl::Enable : LineControl::Disable;
    return true;
}

bool SerialPort::Close() {
    if (m_fd < 0) {
        return true;
    }
    const bool closed = CloseSerialExclusive(m_fd);
    m_fd = -1;
    return closed;
}

bool SerialPort::Apply(const LineSettings& settings) {
    termios2 tio{};
    if (m_fd < 0 || !GetTermios(m_fd, tio) || !Encode(settings, tio) ||
        ioctl(m_fd, TCSETS2, &tio) != 0) {
        return false;
    }
    // The kernel takes a rate the hardware cannot make and keeps the old one without a word.
    termios2 now{};
    if (!GetTermios(m_fd, now) || now.c_ospeed != settings.baudRate) {
        return false;
    }
    const bool dtr = settings.dtr != LineControl::Disable;
    // Handshake hands RTS to the kernel (CRTSCTS); Toggle has no Linux form and keeps it raised.
    const bool rts = settings.rts != LineControl::Disable;
    if (!SetModemLine(TIOCM_DTR, dtr) || !SetModemLine(TIOCM_RTS, rts)) {
        return false;
    }
    m_dtrOn = dtr;
    m_rtsOn = rts;
    m_settings = settings;
    return true;
}

uint32_t SerialPort::CurrentBaudRate() const {
    termios2 tio{};
    return m_fd >= 0 && GetTermios(m_fd, tio) ? tio.c_ospeed : 0;
}

uint32_t SerialPort::Read(void* buffer, uint32_t bytes, uint64_t limitMs) {
    auto* p = static_cast<uint8_t*>(buffer);
    const uint32_t start = TickCount();
    uint32_t got = 0;
    bool waited = false;
    while (m_fd >= 0 && got < bytes && !Interrupted()) {
        const ssize_t n = read(m_fd, p + got, bytes - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // With VMIN = VTIME = 0 an empty queue reads 0. Reading 0 right after poll() said
        // "readable" means a hang-up (the kernel reports it that way), not data to come.
        if ((n < 0 && errno != EAGAIN) || waited) {
            break;
        }
        if (!WaitFor(m_fd, POLLIN, start, limitMs)) {
            break;
        }
        waited = true;
    }
    return got;
}

uint32_t SerialPort::Write(const void* buffer, uint32_t bytes, uint64_t limitMs) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    const uint32_t start = TickCount();
    uint32_t put = 0;
    while (m_fd >= 0 && put < bytes && !Interrupted()) {
        const ssize_t n = write(m_fd, p + put, bytes - put);
        if (n > 0) {
            put += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if ((n < 0 && errno != EAGAIN) || !WaitFor(m_fd, POLLOUT, start, limitMs)) {
            break;
        }
    }
    return put;
}

bool SerialPort::PurgeReceive() {
    return m_fd >= 0 && ioctl(m_fd, TCFLSH, TCIFLUSH) == 0;
}

bool SerialPort::PurgeTransmit() {
    return m_fd >= 0 && ioctl(m_fd, TCFLSH, TCOFLUSH) == 0;
}

bool SerialPort::WaitTransmitEmpty(uint64_t limitMs, uint64_t stallMs) {
    if (m_fd < 0) {
        return false;
    }
    // tcdrain() alone would wait without limit for a device that stopped taking bytes. A UART
    // reports its queue byte by byte and drains at the line's rate, so a sleep for the queue's
    // line time wakes about when it is empty; a USB port reports whole transfers and runs far
    // faster than its nominal rate, so no sleep lasts longer than the wait so far: it is seen
    // empty at most about twice as late as it was.
    const uint32_t start = TickCount();
    uint32_t progress = start;
    int last = -1;
    for (;;) {
        int queued = 0;
        if (ioctl(m_fd, TIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued <= 0) {
            break;
        }
        const uint64_t spent = TicksSince(start);
        if (last < 0 || queued < last) {
            progress = TickCount();
            last = queued;
        }
        if (spent >= limitMs || TicksSince(progress) >= stallMs || Interrupted()) {
            return false;
        }
        const uint64_t nap = std::clamp<uint64_t>(LineMs(static_cast<uint32_t>(queued)),
                                                  kQueueLookMs, std::max(spent, kQueueLookMs));
        SleepUnlessInterrupted(static_cast<uint32_t>(std::min(nap, limitMs - spent)));
    }
    int rc = 0;
    do {
        rc = ioctl(m_fd, TCSBRK, 1);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

uint64_t SerialPort::LineMs(uint32_t bytes) const {
    const uint64_t bits = 1U + m_settings.byteSize + (m_settings.parity != Parity::None ? 1U : 0U) +
                          (m_settings.stopBits == StopBits::One ? 1U : 2U);
    const uint64_t rate = m_settings.baudRate > 0 ? m_settings.baudRate : 1;
    return (static_cast<uint64_t>(bytes) * bits * kMsPerSecond + rate - 1) / rate;
}

uint32_t SerialPort::BytesWaiting() const {
    int waiting = 0;
    if (m_fd < 0 || ioctl(m_fd, TIOCINQ, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<uint32_t>(waiting);
}

bool SerialPort::SetDtr(bool on) {
    if (!SetModemLine(TIOCM_DTR, on)) {
        return false;
    }
    m_dtrOn = on;
    return true;
}

bool SerialPort::SetRts(bool on) {
    if (!SetModemLine(TIOCM_RTS, on)) {
        return false;
    }
    m_rtsOn = on;
    return true;
}

bool SerialPort::SetModemLine(int line, bool on) {
    if (m_fd < 0) {
        return false;
    }
    // A pseudo-terminal has no modem lines and answers ENOTTY.
    return ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || errno == ENOTTY;
}

bool SerialPort::WaitForInput(const Event& wake) const {
    // Without a wake-up nothing could end the wait.
    if (m_fd < 0 || !wake.IsCreated()) {
        return false;
    }
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {wake.Descriptor(), POLLIN, 0}};
        const int rc = poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up also reads as "readable", with nothing to read.
        return rc > 0 && (fds[1].revents & POLLIN) == 0 && BytesWaiting() > 0;
    }
}

}  // namespace platform
