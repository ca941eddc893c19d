#include "serial/Modem.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "linkbase/OperationContext.h"
#include "platform/Interrupt.h"
#include "platform/Tick.h"

namespace {

constexpr const char* kSetupLines[] = {"AT&F", "ATE1", "ATN1", "ATH0", "ATS0=1"};
constexpr char kDialPrefix[] = "ATD";
constexpr size_t kDialPrefixLength = 3;
constexpr size_t kDialLineSize = 64;
constexpr size_t kAtLineSize = 256;

using devlink::kMaxAvailable;
using devlink::kMaxDialWait;
using devlink::kMinDialWait;
using devlink::kPauseMs;
constexpr uint32_t kWaitSliceMs = 50;
constexpr uint32_t kSetupSlices = 20;  // 1 s
constexpr uint32_t kSlicesPerSecond = 20;
constexpr uint32_t kConnectedPauseMs = 1000;
constexpr uint32_t kMinCallSeconds = 3;
constexpr uint32_t kMsPerSecond = 1000;
// How long DTR stays down after a failed dial: longer than a modem's DTR detect time (S25),
// so that it hangs up before the next open raises DTR again.
constexpr uint32_t kHangUpMs = 1000;

bool BeginsWithDial(const char* text) {
    return strncasecmp(text, kDialPrefix, kDialPrefixLength) == 0;
}

}  // namespace

bool CModem::IsDialString(const char* phoneNumber) {
    if (phoneNumber == nullptr) {
        return false;
    }
    const size_t length = strnlen(phoneNumber, kMaxPhoneNumber + 1);
    return devlink::FindDialNumberFault({phoneNumber, length}) == devlink::DialNumberFault::kNone;
}

int32_t CModem::ModemFailureCause(const char* text) {
    // The modem's result words for a call that did not connect, as Hayes modems spell them.
    struct Word {
        const char* text;
        dx_cause cause;
    };
    static constexpr Word kWords[] = {
        {"NO CARRIER", DX_CAUSE_MODEM_NO_CARRIER},
        {"NO DIALTONE", DX_CAUSE_MODEM_NO_DIALTONE},
        {"NO DIAL TONE", DX_CAUSE_MODEM_NO_DIALTONE},
        {"NO ANSWER", DX_CAUSE_MODEM_NO_ANSWER},
        {"BUSY", DX_CAUSE_MODEM_BUSY},
        {"ERROR", DX_CAUSE_MODEM_ERROR},
    };
    for (const Word& word : kWords) {
        if (text != nullptr && std::strstr(text, word.text) != nullptr) {
            return word.cause;
        }
    }
    return DX_CAUSE_NONE;
}

bool CModem::ModemReplyConfirms(const char* text) {
    if (std::strchr(text, '\r') == nullptr) {
        return false;
    }
    // The line feed that ends the previous line's reply may come after this line was sent: the
    // dial's echo begins after it.
    const char* echo = text + std::strspn(text, "\r\n");
    return std::strstr(text, "OK") != nullptr ||
           (BeginsWithDial(echo) && std::strstr(text, "CONNECT") != nullptr);
}

int CModem::Dial(const ModemLine& line, const char* phoneNumber, int32_t dialWait) {
    m_nDialWait = dialWait >= kMinDialWait && dialWait <= kMaxDialWait ? dialWait : kMinDialWait;
    if (!m_hWatcherStop.Create(platform::Event::Kind::ManualReset) ||
        !m_hEventOK.Create(platform::Event::Kind::AutoReset) ||
        !m_hEventFail.Create(platform::Event::Kind::AutoReset)) {
        return 0;
    }
    for (const char* setup : kSetupLines) {
        if (SendAtCommand(line, setup) == 0 || WaitForReply(line, setup) == 0) {
            return 0;
        }
    }
    char dial[kDialLineSize] = {};
    // Open has checked that the number fits.
    std::snprintf(dial, sizeof dial, "%s%s", kDialPrefix, phoneNumber);
    if (SendAtCommand(line, dial) == 0 || WaitForReply(line, dial) == 0) {
        // NO CARRIER, BUSY or no answer: the modem may still be dialling.
        HangUp(line.port);
        return 0;
    }
    if (platform::SleepUnlessInterrupted(kConnectedPauseMs)) {
        return 0;
    }
    m_tConnect = platform::TickCount();
    return 1;
}

int CModem::SendAtCommand(const ModemLine& line, const char* text) {
    char bytes[kAtLineSize] = {};
    const size_t length = strnlen(text, kAtLineSize - 2);
    std::memcpy(bytes, text, length);
    bytes[length] = '\r';
    const auto total = static_cast<uint32_t>(length + 1);
    // Whatever the modem said before this line is dropped; our own output is never flushed,
    // and every earlier line has left already. The purge comes right before the write: write()
    // returns as soon as the line is queued, and the modem's echo of it, which the dial's reply
    // must begin with, may follow at once.
    platform::SleepMs(kPauseMs);
    line.port.PurgeReceive();
    const uint32_t start = platform::TickCount();
    const uint64_t limit = line.limits.WriteLimit(total);
    const uint32_t written = line.port.Write(bytes, total, limit);
    devlink::TraceFrame(DX_TRACE_SENT, DX_FRAME_MODEM, bytes, written);
    // The reply counts from when the line has left, within the write limit from its start.
    if (written != total || !line.port.WaitTransmitEmpty(platform::TicksLeft(start, limit))) {
        devlink::NoteFailure(line.port.IsOpen() ? DX_CAUSE_IO_ERROR : DX_CAUSE_NOT_CONNECTED, 0,
                             line.device, "the modem command did not leave");
        // A line reported failed must not reach the modem later.
        line.port.PurgeTransmit();
        platform::SleepMs(kPauseMs);
        return 0;
    }
    return 1;
}

void CModem::HangUp(platform::SerialPort& port) {
    port.SetDtr(false);
    // A cancel ends the hold early; DTR stays low after the close all the same (HUPCL).
    platform::SleepUnlessInterrupted(kHangUpMs);
}

int CModem::WaitForReply(const ModemLine& line, const char* text) {
    m_hWatcherStop.Reset();
    // A signal that came too late for an earlier line must not confirm this one.
    m_hEventOK.Reset();
    try {
        m_hWatcher = std::thread(&CModem::Watch, this, std::cref(line));
    } catch (const std::system_error&) {
        return 0;
    }
    const uint32_t slices =
        BeginsWithDial(text) ? static_cast<uint32_t>(m_nDialWait) * kSlicesPerSecond : kSetupSlices;
    // A cancel of the running operation ends the wait as a failure signal would.
    platform::Interrupt* interrupt = platform::CurrentInterrupt();
    const int signalled =
        interrupt != nullptr && interrupt->Descriptor() >= 0
            ? platform::Event::WaitAny({&m_hEventOK, &m_hEventFail, &interrupt->Signal()},
                                       slices * kWaitSliceMs)
            : platform::Event::WaitAny({&m_hEventOK, &m_hEventFail}, slices * kWaitSliceMs);
    if (signalled != 0) {
        m_hWatcherStop.Set();
    }
    m_hWatcher.join();
    // The watcher has ended: its reply text is ours to read.
    devlink::TraceFrame(DX_TRACE_RECEIVED, DX_FRAME_MODEM, m_szModemReply,
                        strnlen(m_szModemReply, kReplyTextSize));
    if (signalled != 0) {
        m_hEventOK.Reset();
        NoteFailure(line, text);
        return 0;
    }
    return 1;
}

int CModem::Watch(const ModemLine& line) {
    char* reply = m_szModemReply;
    std::memset(reply, 0, kReplyTextSize);
    size_t used = 0;
    uint8_t chunk[kReplyTextSize];
    while (line.port.WaitForInput(m_hWatcherStop)) {
        bool got = false;
        for (uint32_t n = 0;
             (n = devlink::ReadWaiting(line.port, chunk, kMaxAvailable, line.limits)) > 0;) {
            got = true;
            // A modem may send NUL bytes (line noise, a reset); in the text they would end the
            // search before the reply.
            auto count = static_cast<size_t>(std::remove(chunk, chunk + n, 0) - chunk);
            // The text keeps its last bytes when it outgrows its buffer (one byte for the
            // terminating zero).
            const size_t room = kReplyTextSize - 1;
            if (count > room) {
                std::memmove(chunk, chunk + (count - room), room);
                count = room;
            }
            if (used + count > room) {
                const size_t drop = used + count - room;
                std::memmove(reply, reply + drop, used - drop);
                used -= drop;
            }
            std::memcpy(reply + used, chunk, count);
            used += count;
            reply[used] = 0;
        }
        if (got && ModemReplyConfirms(reply)) {
            m_hEventOK.Set();
            return 1;
        }
    }
    return 0;
}

void CModem::Close() {
    // Whole seconds of a monotonic clock: at least 3 s in all, and no clock change stretches it.
    const uint32_t elapsed = platform::TicksSince(m_tConnect) / kMsPerSecond;
    if (elapsed < kMinCallSeconds) {
        platform::SleepMs((kMinCallSeconds - elapsed) * kMsPerSecond);
    }
    CloseEvents();
}

void CModem::CloseEvents() {
    m_hEventOK.Close();
    m_hEventFail.Close();
    m_hWatcherStop.Close();
}

void CModem::NoteFailure(const ModemLine& line, const char* text) const {
    const std::string& device = line.device;
    const auto cause = static_cast<dx_cause>(ModemFailureCause(m_szModemReply));
    if (cause == DX_CAUSE_NONE) {
        devlink::NoteFailure(DX_CAUSE_NO_ANSWER, 0, device,
                             std::string("the modem did not confirm ") + text + " in time");
        return;
    }
    static constexpr const char* kSaid[] = {"NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER",
                                            "ERROR"};
    devlink::NoteFailure(
        cause, 0, device,
        std::string("the modem said ") + kSaid[cause - DX_CAUSE_MODEM_NO_CARRIER] + " to " + text);
}
