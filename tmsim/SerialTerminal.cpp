/*
 * Answers command packets arriving on a pseudo-terminal, paced to a baud rate when one is set. One
 * worker thread executes Run, which asks Fill for bytes; Fill sleeps in Pump, Pump hands what it
 * reads to Receive, and Advance moves bytes from m_line to m_in once they have crossed. Answers
 * collect in m_out through Queue and leave with Flush. While a modem is set and has no call,
 * ServeModem takes the input instead of the packet loop. m_in and m_out belong to the worker and
 * have no lock; m_line and the wire record are also read by other threads and have a mutex each.
 */
#include "SerialTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "RequestHeader.h"
#include "Worker.h"

namespace tmsim {
namespace {

constexpr size_t kCommandSize = 16;
// The last two bytes are a valid sum of the first 14: 0x55 + 13 * 0xAA = 0x08F7, stored low byte
// first. The packet therefore passes the same checksum test as a command.
constexpr uint8_t kWakeUp[kCommandSize] = {0x55, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                           0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xF7, 0x08};
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kBitsPerByte = 10;
constexpr int64_t kForever = INT64_MAX;
constexpr size_t kReadChunk = 4096;

// Monotonic, so that setting the system clock cannot stretch or cut a deadline.
int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

uint16_t Sum16(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    return static_cast<uint16_t>(sum);
}

// Keeps the low 16 bits of v and drops the rest, so callers may pass a wider value or a sum that
// has run over.
void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends the 16-bit sum of the frame so far, plus `bias` to spoil it.
void PutChecksum(std::vector<uint8_t>& frame, bool spoil) {
    PutLe16(frame, Sum16(frame.data(), frame.size()) + (spoil ? 1U : 0U));
}

bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    // Raw mode turns off echo, line editing and newline translation, which would alter binary
    // packets.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

timespec Timespec(int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

}  // namespace

SerialTerminal::SerialTerminal(TerminalState& state) : SerialTerminal(state, Options{}) {}

// m_byteNs is the time one byte takes on the line, rounded down: 115200 baud gives 10 * 1000000000
// / 115200 = 86805 ns. Zero means no pacing, and the code tests for it before dividing.
SerialTerminal::SerialTerminal(TerminalState& state, const Options& options)
    : m_state(state),
      m_options(options),
      m_byteNs(options.baud > 0 ? kBitsPerByte * kNsPerSecond / options.baud : 0) {
    if (options.modem) {
        m_modem.emplace(*options.modem);
    }
}

SerialTerminal::~SerialTerminal() {
    Stop();
}

bool SerialTerminal::Start() {
    // Non-blocking, because Pump and Send wait in poll, where the wake descriptor can interrupt
    // them, and not in read or write.
    m_master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128] = {};
    bool ok = m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0 &&
              ptsname_r(m_master, name, sizeof name) == 0;
    if (ok) {
        m_slavePath = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        int packetMode = 1;
        // Packet mode tells the master when the host flushes its queues.
        ok = m_slave >= 0 && MakeRaw(m_slave) && MakeRaw(m_master) &&
             ioctl(m_master, TIOCPKT, &packetMode) == 0;
    }
    if (ok && m_modem) {
        // With a modem the host must hold the only slave descriptor, or its last close would not
        // hang up the master. The watch is added afterwards, so it does not report our own open
        // and close.
        CloseFd(m_slave);
        m_hostWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ok = m_hostWatch >= 0 &&
             inotify_add_watch(m_hostWatch, m_slavePath.c_str(), IN_OPEN | IN_CLOSE) >= 0;
    }
    // A failure in any earlier step also leaves m_wake negative, so one branch cleans up after all
    // of them.
    m_wake = ok ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (m_wake < 0) {
        Stop();
        return false;
    }
    // Cleared before the thread exists, since Run leaves its loop as soon as it sees the flag.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void SerialTerminal::Stop() {
    // The worker has to end first: it polls, reads and writes the descriptors closed below.
    StopWorker(m_thread, m_stop, m_wake);
    for (int* fd : {&m_master, &m_slave, &m_wake, &m_hostWatch}) {
        CloseFd(*fd);
    }
}

std::vector<SerialTerminal::Frame> SerialTerminal::Wire() const {
    std::lock_guard lock(m_wireMutex);
    return m_wire;
}

void SerialTerminal::ClearWire() {
    std::lock_guard lock(m_wireMutex);
    m_wire.clear();
}

void SerialTerminal::Record(bool toHost, const uint8_t* bytes, size_t size) {
    std::lock_guard lock(m_wireMutex);
    m_wire.push_back({toHost, std::vector<uint8_t>(bytes, bytes + size)});
}

void SerialTerminal::Run() {
    uint8_t packet[kCommandSize];
    while (!m_stop) {
        if (m_modem && !m_modem->OnLine()) {
            ServeModem();
            continue;
        }
        // False with no deadline means a stop, a failed wait or an ended call. Going round again
        // tests the stop flag and the modem afresh.
        if (!Fill(kCommandSize, kForever)) {
            continue;
        }
        // Anything that is not a well-formed command packet is noise: skip a byte, look again.
        if (m_in[0] != 0x55 || m_in[1] != 0xAA || Sum16(m_in.data(), 14) != Le16(&m_in[14])) {
            m_in.erase(m_in.begin());
            continue;
        }
        // Copied out of m_in because serving the packet pumps further input into that vector.
        std::copy_n(m_in.begin(), kCommandSize, packet);
        m_in.erase(m_in.begin(), m_in.begin() + kCommandSize);
        Record(false, packet, kCommandSize);
        // While asleep, other well-formed packets are still recorded, but they are neither served
        // nor answered.
        if (std::memcmp(packet, kWakeUp, kCommandSize) == 0) {
            ++m_wakeUps;
            m_asleep = false;
        } else if (!m_asleep) {
            Serve(packet);
            // A power-off is answered like any command; then the terminal sleeps.
            if (m_options.powerOffCommand && packet[3] == *m_options.powerOffCommand &&
                Le16(packet + 12) == 0) {
                m_asleep = true;
            }
        }
    }
}

void SerialTerminal::Serve(const uint8_t* packet) {
    Request request;
    ReadRequestHeader(packet, request);
    // Length is tested first: a command registered as a write but sent with length 0 is a plain
    // command and brings no data packet.
    if (request.chunkLength == 0) {
        request.kind = Request::Kind::Command;
    } else if (m_state.IsWriteCommand(request.command)) {
        request.kind = Request::Kind::Write;
    } else {
        request.kind = Request::Kind::Read;
    }
    // One copy serves the whole exchange, so faults changed meanwhile take effect with the next
    // packet.
    const Faults faults = m_state.GetFaults();
    std::vector<uint8_t> data;
    // The delay runs through Pump, so the host's bytes are still taken off the pseudo-terminal and
    // a stop cuts it short.
    if (faults.replyDelayMs > 0 &&
        !WaitUntil(NowNs() + static_cast<int64_t>(faults.replyDelayMs) * kNsPerMs)) {
        return;
    }
    // The state still handles the request; only the line stays silent.
    if (faults.noReply) {
        m_state.Handle(request, data);
        m_state.CountExchange();
        return;
    }
    if (!faults.noiseBeforeAck.empty()) {
        Queue(faults.noiseBeforeAck);
    }
    const uint8_t ackDevice = faults.ackDevice.value_or(request.deviceId);
    if (!faults.noAck) {
        Queue({0x5A, 0xA5, ackDevice, 0x03, 0x00, 0x00});
    }
    if (request.kind == Request::Kind::Write) {
        // The acknowledgement has to leave now, because the host waits for it before sending data.
        // For other requests it stays in m_out and goes out together with the reply.
        Flush();
        // The host sends the data only after an acknowledgement it accepts.
        const bool ackSpoiled =
            faults.noAck || !faults.noiseBeforeAck.empty() || ackDevice != request.deviceId;
        // Three leading bytes and a two-byte sum surround the data: a length of 256 makes 261
        // bytes. At 115200 baud they add 261 * 86805 ns, or 22 whole milliseconds, to dataWaitMs.
        std::vector<uint8_t> in(request.chunkLength + 5U);
        // Its bytes need their line time on top.
        const auto lineMs =
            static_cast<uint32_t>(static_cast<int64_t>(in.size()) * m_byteNs / kNsPerMs);
        // A spoiled acknowledgement skips Take, which would otherwise wait out the full limit.
        // Either way the write never reaches the state and gets no reply.
        if (ackSpoiled || !Take(in.data(), in.size(), m_options.dataWaitMs + lineMs)) {
            m_state.CountExchange();
            return;
        }
        Record(false, in.data(), in.size());
        const size_t n = request.chunkLength;
        // The sum covers the leading bytes and the data: for n = 2 it runs over bytes 0 to 4 and
        // is compared with bytes 5 and 6.
        if (in[0] != 0x55 || in[1] != 0xAA || in[2] != request.deviceId ||
            Le16(&in[3 + n]) != Sum16(in.data(), 3 + n)) {
            m_state.CountExchange();
            return;
        }
        data.assign(in.begin() + 3, in.begin() + 3 + static_cast<ptrdiff_t>(n));
    }
    // For a write, data carries the host's bytes in; for a read, what it holds after the call
    // becomes the data packet.
    const Reply reply = m_state.Handle(request, data);
    // The acknowledgement may still be waiting in m_out, so it is flushed before giving up on the
    // reply.
    if (faults.silentAfterAck || !reply.send) {
        Flush();
        m_state.CountExchange();
        return;
    }
    std::vector<uint8_t> frame{0xAA, static_cast<uint8_t>(faults.replyWithout55 ? 0x00 : 0x55),
                               request.deviceId, reply.status};
    // Low half first: 0x00012345 leaves as 45 23 01 00.
    PutLe16(frame, reply.value);
    PutLe16(frame, reply.value >> 16);
    PutChecksum(frame, faults.badReplyChecksum);
    Queue(std::move(frame));
    if (request.kind == Request::Kind::Read && reply.status == 1) {
        std::vector<uint8_t> dataFrame{0x55, 0xAA, request.deviceId};
        dataFrame.insert(dataFrame.end(), data.begin(), data.end());
        PutChecksum(dataFrame, faults.badDataChecksum);
        Queue(std::move(dataFrame));
    }
    Flush();
    m_state.CountExchange();
}

// All or nothing: on a time-out the bytes that did arrive stay in m_in, where Run looks through
// them for the next packet.
bool SerialTerminal::Take(uint8_t* out, size_t bytes, std::optional<uint32_t> limitMs) {
    const int64_t deadline =
        limitMs ? NowNs() + static_cast<int64_t>(*limitMs) * kNsPerMs : kForever;
    if (!Fill(bytes, deadline)) {
        return false;
    }
    std::copy_n(m_in.begin(), bytes, out);
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<ptrdiff_t>(bytes));
    return true;
}

bool SerialTerminal::Fill(size_t bytes, int64_t deadlineNs) {
    while (!m_stop) {
        const int64_t now = NowNs();
        // Comes before the deadline test, so bytes that crossed just in time still count.
        Advance(now);
        if (m_in.size() >= bytes) {
            return true;
        }
        if (deadlineNs != kForever && now >= deadlineNs) {
            return false;
        }
        // Sleep until the bytes still missing have crossed, or something new comes.
        int64_t wake = deadlineNs;
        {
            // The lock ends with this block, because Pump reaches Receive and DropLine, which take
            // the same mutex.
            std::lock_guard lock(m_lineMutex);
            // With 10 bytes on the line and 4 missing, the wake time lies 6 byte times before
            // m_lineEndNs, when the fourth byte is across. A stalled line gives no such time.
            if (!m_line.empty() && !Stalled()) {
                const size_t missing = std::min(bytes - m_in.size(), m_line.size());
                wake = std::min(
                    wake, m_lineEndNs - static_cast<int64_t>(m_line.size() - missing) * m_byteNs);
            }
        }
        if (!Pump(wake, true)) {
            return false;
        }
    }
    return false;
}

bool SerialTerminal::Pump(int64_t deadlineNs, bool untilInput) {
    while (!m_stop) {
        const int64_t left =
            deadlineNs == kForever ? -1 : std::max<int64_t>(deadlineNs - NowNs(), 0);
        // With untilInput an expired deadline still gets one poll with zero time-out, which picks
        // up input already waiting.
        if (left == 0 && !untilInput) {
            return true;
        }
        // Without a modem m_hostWatch is -1, and poll ignores negative descriptors.
        pollfd fds[3] = {{m_master, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_hostWatch, POLLIN, 0}};
        const timespec ts = Timespec(left);
        const int rc = ppoll(fds, 3, left < 0 ? nullptr : &ts, nullptr);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // The wake event is not read here, so it stays pending and ends later waits too.
        if (rc < 0 || (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        // Before any byte is read: a new host's bytes follow the last one's close.
        if (m_modem && !FollowHosts()) {
            return false;
        }
        if (rc == 0) {
            return true;
        }
        uint8_t buffer[kReadChunk];
        const ssize_t n =
            (fds[0].revents & POLLIN) != 0 ? read(m_master, buffer, sizeof buffer) : 0;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0 && m_modem) {
            HungUp(deadlineNs);
            return false;
        }
        if (n <= 0) {
            // We hold the slave open, so the master cannot hang up; do not spin if it does.
            ppoll(&fds[1], 1, left < 0 ? nullptr : &ts, nullptr);
            return !m_stop;
        }
        // Packet mode: a data packet starts with 0, a status packet is one byte of flags.
        if (buffer[0] == TIOCPKT_DATA) {
            // The flag byte is not the host's: a read of 17 bytes brings 16. They are counted
            // after Receive, so a thread that sees the new total finds them on the line or already
            // past it.
            Receive(buffer + 1, static_cast<size_t>(n) - 1);
            m_taken += static_cast<uint64_t>(n) - 1;
        } else if ((buffer[0] & TIOCPKT_FLUSHWRITE) != 0) {
            ++m_transmitFlushes;
            DropLine(NowNs());
        }
        // A status packet ends the wait as well, since a flush may have emptied the line for which
        // Fill computed its wake time.
        if (untilInput) {
            return true;
        }
    }
    return false;
}

void SerialTerminal::ServeModem() {
    if (m_in.empty() && !Fill(1, kForever)) {
        return;
    }
    // Marks where the lines added by this input begin, so earlier ones are not recorded twice.
    const size_t known = m_modem->Lines().size();
    const auto outputs = m_modem->Receive(m_in);
    const auto& lines = m_modem->Lines();
    for (size_t i = known; i < lines.size(); ++i) {
        Record(false, reinterpret_cast<const uint8_t*>(lines[i].data()), lines[i].size());
    }
    for (const auto& output : outputs) {
        // If the wait fails, the remaining outputs are dropped.
        if (output.delayMs > 0 &&
            !WaitUntil(NowNs() + static_cast<int64_t>(output.delayMs) * kNsPerMs)) {
            return;
        }
        Queue(std::vector<uint8_t>(output.bytes.begin(), output.bytes.end()));
        Flush();
    }
}

void SerialTerminal::HungUp(int64_t deadlineNs) {
    constexpr int64_t kHangUpPollNs = 5 * kNsPerMs;
    EndCall();
    // The master reads as hung up until the next host opens the line: look again shortly.
    const int64_t left = std::clamp<int64_t>(deadlineNs - NowNs(), 0, kHangUpPollNs);
    const timespec ts = Timespec(left);
    // The master is left out: while hung up it would end the poll at once, and the loop would
    // spin.
    pollfd wake{m_wake, POLLIN, 0};
    ppoll(&wake, 1, &ts, nullptr);
}

bool SerialTerminal::FollowHosts() {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char events[4096];
    bool onLine = true;
    for (;;) {
        const ssize_t n = read(m_hostWatch, events, sizeof events);
        if (n <= 0) {
            return onLine;
        }
        // One read can return several records of differing size, each a header followed by
        // event->len bytes of name.
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) {
                ++m_hosts;
            } else if ((event->mask & IN_CLOSE) != 0 && m_hosts > 0 && --m_hosts == 0 &&
                       m_modem->OnLine()) {
                EndCall();
                // Stays false even if a later record opens the line again, so Pump returns before
                // it reads the next host's bytes.
                onLine = false;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void SerialTerminal::EndCall() {
    if (m_modem->OnLine()) {
        m_modem->HangUp();
        // Stored before the count goes up, so a thread that sees the new count does not read an
        // older time.
        m_lastHangUpNs = NowNs();
        ++m_hangUps;
    }
    // What the last host left behind goes with it.
    DropLine(NowNs());
    // Must follow DropLine, which first moves bytes that have already crossed into m_in.
    m_in.clear();
    m_out.clear();
}

void SerialTerminal::Receive(const uint8_t* bytes, size_t count) {
    if (m_byteNs == 0) {
        m_in.insert(m_in.end(), bytes, bytes + count);
        return;
    }
    // At 1 ms a byte, 3 bytes taken at 0 ms end at 3 ms; 2 more taken at 1 ms queue behind them
    // and end at 5 ms.
    std::lock_guard lock(m_lineMutex);
    // Behind what is still crossing, or at once on an idle line.
    m_lineEndNs = std::max(m_lineEndNs, NowNs()) + static_cast<int64_t>(count) * m_byteNs;
    m_line.insert(m_line.end(), bytes, bytes + count);
}

bool SerialTerminal::Stalled() const {
    return m_options.stopReading ||
           (m_options.stopReadingAfter > 0 && m_crossed >= m_options.stopReadingAfter);
}

size_t SerialTerminal::OnLine(int64_t nowNs) const {
    if (Stalled()) {
        return m_line.size();
    }
    // The division below rounds up: with 1000 ns a byte and 2500 ns left, 3499 / 1000 leaves 3
    // bytes on the line.
    size_t rest = 0;
    if (m_byteNs > 0 && m_lineEndNs > nowNs) {
        // The queue's bytes cross back to back and the last ends at m_lineEndNs; a byte halfway
        // across is still on the line.
        rest = std::min(static_cast<size_t>((m_lineEndNs - nowNs + m_byteNs - 1) / m_byteNs),
                        m_line.size());
    }
    if (m_options.stopReadingAfter > 0) {
        // What may still cross before the line stops.
        const uint64_t crossable = m_options.stopReadingAfter - m_crossed;
        // With a limit of 10, 7 bytes crossed and 5 queued, 3 may still cross and at least 2 stay.
        // The subtraction above cannot wrap, because Stalled has already caught a reached limit.
        rest = std::max<size_t>(rest, m_line.size() - std::min<uint64_t>(crossable, m_line.size()));
    }
    return rest;
}

void SerialTerminal::Advance(int64_t nowNs) {
    std::lock_guard lock(m_lineMutex);
    // OnLine never returns more than the queue holds, so this is not negative.
    const auto crossed = static_cast<ptrdiff_t>(m_line.size() - OnLine(nowNs));
    m_in.insert(m_in.end(), m_line.begin(), m_line.begin() + crossed);
    m_line.erase(m_line.begin(), m_line.begin() + crossed);
    m_crossed += static_cast<uint64_t>(crossed);
}

void SerialTerminal::DropLine(int64_t nowNs) {
    // Bytes already across survive a flush, so they are moved first. Advance takes the mutex
    // itself and must run before the lock below.
    Advance(nowNs);
    std::lock_guard lock(m_lineMutex);
    m_line.clear();
    // The lost bytes no longer occupy the line: the next byte starts at once.
    m_lineEndNs = nowNs;
}

uint32_t SerialTerminal::LineBacklog() const {
    std::lock_guard lock(m_lineMutex);
    // Computed for the present moment, so the figure is right even while the worker sleeps and has
    // not moved the crossed bytes yet.
    return static_cast<uint32_t>(OnLine(NowNs()));
}

void SerialTerminal::Queue(std::vector<uint8_t> frame) {
    // Recorded on queueing, so the record keeps the order of the frames, not the time they left.
    Record(true, frame.data(), frame.size());
    m_out.insert(m_out.end(), frame.begin(), frame.end());
}

void SerialTerminal::Flush() {
    Send(m_out);
    m_out.clear();
}

void SerialTerminal::Send(const std::vector<uint8_t>& bytes) {
    // Starts where the previous answer's line time ends, so answers sent in quick succession do
    // not overlap. Slices hold about 1 ms: 11 bytes at 115200 baud, and 1 at 9600, where the
    // division gives 0.
    const int64_t start = std::max(NowNs(), m_txFreeNs);
    // Paced: each slice leaves once its last byte would have crossed the line.
    const size_t slice =
        m_byteNs > 0 ? std::max<size_t>(1, static_cast<size_t>(kNsPerMs / m_byteNs)) : bytes.size();
    for (size_t sent = 0; sent < bytes.size();) {
        const size_t count = std::min(slice, bytes.size() - sent);
        // Due times count from start, so late wake-ups do not add up. A failed wait must return at
        // once: bytes refers to m_out, which EndCall may have cleared meanwhile.
        if (m_byteNs > 0 && !WaitUntil(start + static_cast<int64_t>(sent + count) * m_byteNs)) {
            return;
        }
        const ssize_t n = write(m_master, bytes.data() + sent, count);
        if (n > 0) {
            // A write may take only part of the slice; the next round goes on from there.
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        // The host is not reading: wait for room, or for a stop.
        pollfd fds[2] = {{m_master, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
    }
    m_txFreeNs = start + static_cast<int64_t>(bytes.size()) * m_byteNs;
}

}  // namespace tmsim
