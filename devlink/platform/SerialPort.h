// A serial port: one tty device, opened exclusively and raw, with transfers bounded in time.
//
// Open() opens the node O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, takes flock(LOCK_EX | LOCK_NB)
// and TIOCEXCL (TIOCEXCL alone lets two opens race; it also does not stop root), and sets the
// line raw: VMIN = 0, VTIME = 0, CLOCAL | CREAD, no flow control. It fails on a node that is
// missing, busy or not a tty. Close() releases TIOCEXCL before closing: on a pseudo-terminal the
// flag outlives our descriptor and would lock out the next non-root open.
//
// Only Read, Write and WaitTransmitEmpty block, each for at most its limit (poll() against a
// monotonic deadline; EINTR retries with the time left). A transfer that reaches its limit
// returns the bytes it moved. A hung-up device (unplugged, or the far side of a pseudo-terminal
// gone) reads and writes nothing and ends a transfer at once.
//
// Write() returns once the kernel has queued the bytes, not once they have gone out on the line.
// WaitTransmitEmpty() is the one place that knows they have left; a wait for an answer starts
// after it. Nothing ever flushes the transmit queue except PurgeTransmit(), which is for bytes
// that did not leave within their limit: a flush on a line loses what has not left yet, and that
// is only right for what the caller is told failed.
//
// Line errors (framing, parity, overrun) never stop a Linux tty: a bad byte reads as 0 under
// parity checking, or as received. There is no error state to clear between transfers.
//
// Settings() keeps the line settings last asked for, field by field, also the ones termios has
// no place for (they are recorded and otherwise ignored), and survives Close() until the next
// Open(), so that callers and tests can see what was asked.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Event.h"

namespace platform {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : uint8_t { One, OneAndHalf, Two };
// How a modem control line is driven.
enum class LineControl : uint8_t { Disable, Enable, Handshake, Toggle };

struct LineSettings {
    uint32_t baudRate = 9600;
    bool binary = true;
    bool parityCheck = false;  // check received parity (INPCK)
    bool ctsFlow = false;      // hold output while CTS is low (CRTSCTS)
    bool dsrFlow = false;      // recorded only: Linux has no DSR flow control
    LineControl dtr = LineControl::Enable;
    bool dsrSensitivity = false;    // recorded only
    bool txContinueOnXoff = false;  // recorded only
    bool xonXoffOut = false;        // IXON
    bool xonXoffIn = false;         // IXOFF
    bool replaceErrors = false;     // recorded only
    bool discardNulls = false;      // recorded only
    LineControl rts = LineControl::Enable;
    bool hangUpOnClose = false;  // HUPCL: the last close drops DTR, and it stays down
    bool abortOnError = false;   // recorded only: see above
    uint16_t xonLimit = 0;       // recorded only
    uint16_t xoffLimit = 0;      // recorded only
    uint8_t byteSize = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    uint8_t xonChar = 0x11;
    uint8_t xoffChar = 0x13;
    uint8_t errorChar = 0;  // recorded only
    uint8_t eofChar = 0;    // recorded only
    uint8_t evtChar = 0;    // recorded only
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `device` (closing what was open). False when it is missing, busy or not a tty;
    // nothing stays open then.
    bool Open(const std::string& device);
    // False when the descriptor failed to close; closed all the same.
    bool Close();
    bool IsOpen() const { return m_fd >= 0; }

    // The record: as read at Open() for what termios holds, as last applied for the rest.
    const LineSettings& Settings() const { return m_settings; }
    // Applies `settings` (any baud rate: those without a termios constant go through BOTHER) and
    // records them. False when the port refuses them or runs at another rate afterwards (a UART
    // keeps its old rate for one it cannot make); the record then keeps the old ones.
    bool Apply(const LineSettings& settings);
    // The output speed termios now holds.
    uint32_t CurrentBaudRate() const;

    // At most `bytes`, within limitMs. Returns the count moved.
    uint32_t Read(void* buffer, uint32_t bytes, uint64_t limitMs);
    uint32_t Write(const void* buffer, uint32_t bytes, uint64_t limitMs);

    // Drops what has arrived and not been read: bytes left over from an earlier exchange.
    bool PurgeReceive();
    // Drops what we wrote and has not left yet.
    bool PurgeTransmit();
    // Blocks until every byte written has left the port, for at most limitMs, and fails early
    // when the output queue has not shrunk for stallMs: sleeps for the time the queue needs at
    // the line's rate, but never longer than the wait has lasted so far, and looks again; once
    // it is empty tcdrain() waits for the character still in the transmitter. False when that did
    // not happen in time (a device that stopped taking bytes) or the port failed. A
    // pseudo-terminal reports its queue empty at once; a USB modem port (cdc_acm) counts whole
    // transfers in flight and drains far faster than its nominal rate, so its queue empties in
    // steps and is looked at again soon.
    bool WaitTransmitEmpty(uint64_t limitMs, uint64_t stallMs = UINT64_MAX);
    uint32_t BytesWaiting() const;

    // Modem control lines. A device without them (a pseudo-terminal) accepts the request.
    bool SetDtr(bool on);
    bool SetRts(bool on);
    // The state last asked for, kept after Close().
    bool DtrOn() const { return m_dtrOn; }
    bool RtsOn() const { return m_rtsOn; }

    // Blocks until input waits (true), or until `wake` is set or the device hangs up (false).
    // For a second thread that collects input while the owner waits for it.
    bool WaitForInput(const Event& wake) const;

private:
    bool SetModemLine(int line, bool on);
    // Line time of `bytes` at the rate and framing last set, in ms, rounded up.
    uint64_t LineMs(uint32_t bytes) const;

    int m_fd = -1;
    LineSettings m_settings;
    bool m_dtrOn = false;
    bool m_rtsOn = false;
};

}  // namespace platform
