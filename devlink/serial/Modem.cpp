// The modem part of CSerialLink: set-up lines, the dial, the reply watcher and the hang-up.
//
// Each AT line is written, and once it has left the port a watcher thread collects what the
// modem sends back until the text confirms the line. The opening thread only waits: for the
// watcher's success signal, or for the line's time to run out, in which case it stops the
// watcher through its wake-up event and joins it before it reports the failure. No thread is
// left reading the port when Open returns.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/Operation.h"
#include "platform/Interrupt.h"
#include "platform/PortDatabase.h"
#include "platform/Tick.h"
#include "serial/DialNumber.h"
#include "serial/SerialLink.h"

namespace {

constexpr const char* kSetupLines[] = {"AT&F", "ATE1", "ATN1", "ATH0", "ATS0=1"};
constexpr char kDialPrefix[] = "ATD";
constexpr size_t kDialPrefixLength = 3;
constexpr size_t kDialLineSize = 64;
constexpr size_t kAtLineSize = 256;

using devlink::kMaxDialWait;
using devlink::kMinDialWait;
constexpr uint32_t kWaitSliceMs = 50;
constexpr uint32_t kSetupSlices = 20;  // 1 s
constexpr uint32_t kSlicesPerSecond = 20;
constexpr uint32_t kPauseMs = 1;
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

bool CSerialLink::IsDialString(const char* phoneNumber) {
    if (phoneNumber == nullptr) {
        return false;
    }
    const size_t length = strnlen(phoneNumber, kMaxPhoneNumber + 1);
    return devlink::FindDialNumberFault({phoneNumber, length}) == devlink::DialNumberFault::kNone;
}

int32_t CSerialLink::ModemFailureCause(const char* text) {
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

bool CSerialLink::ModemReplyConfirms(const char* text) {
    if (std::strchr(text, '\r') == nullptr) {
        return false;
    }
    // The line feed that ends the previous line's reply may come after this line was sent: the
    // dial's echo begins after it.
    const char* echo = text + std::strspn(text, "\r\n");
    return std::strstr(text, "OK") != nullptr ||
           (BeginsWithDial(echo) && std::strstr(text, "CONNECT") != nullptr);
}

int CSerialLink::DialModem(const char* phoneNumber, int32_t dialWait, const CommTimeouts& limits) {
    m_nDialWait = dialWait >= kMinDialWait && dialWait <= kMaxDialWait ? dialWait : kMinDialWait;
    if (!m_hWatcherStop.Create(platform::Event::Kind::ManualReset) ||
        !m_hEventOK.Create(platform::Event::Kind::AutoReset) ||
        !m_hEventFail.Create(platform::Event::Kind::AutoReset)) {
        return 0;
    }
    for (const char* line : kSetupLines) {
        if (SendAtCommand(line, limits) == 0 || WaitForModemReply(line) == 0) {
            return 0;
        }
    }
    char dial[kDialLineSize] = {};
    // Open has checked that the number fits.
    std::snprintf(dial, sizeof dial, "%s%s", kDialPrefix, phoneNumber);
    if (SendAtCommand(dial, limits) == 0 || WaitForModemReply(dial) == 0) {
        // NO CARRIER, BUSY or no answer: the modem may still be dialling.
        HangUpModem();
        return 0;
    }
    if (platform::SleepUnlessInterrupted(kConnectedPauseMs)) {
        return 0;
    }
    m_tConnect = platform::TickCount();
    return 1;
}

int CSerialLink::SendAtCommand(const char* text, const CommTimeouts& limits) {
    char line[kAtLineSize] = {};
    const size_t length = strnlen(text, kAtLineSize - 2);
    std::memcpy(line, text, length);
    line[length] = '\r';
    const auto total = static_cast<uint32_t>(length + 1);
    // Whatever the modem said before this line is dropped; our own output is never flushed,
    // and every earlier line has left already. The purge comes right before the write: write()
    // returns as soon as the line is queued, and the modem's echo of it, which the dial's reply
    // must begin with, may follow at once.
    platform::SleepMs(kPauseMs);
    m_hComm.PurgeReceive();
    const uint32_t start = platform::TickCount();
    const uint32_t written = WriteBytes(line, total, limits);
    devlink::TraceFrame(DX_TRACE_SENT, DX_FRAME_MODEM, line, written);
    // The reply counts from when the line has left, within the write limit from its start.
    if (written != total ||
        !m_hComm.WaitTransmitEmpty(platform::TicksLeft(start, limits.WriteLimit(total)))) {
        NoteLineFailure("the modem command did not leave");
        // A line reported failed must not reach the modem later.
        m_hComm.PurgeTransmit();
        platform::SleepMs(kPauseMs);
        return 0;
    }
    return 1;
}

void CSerialLink::HangUpModem() {
    m_hComm.SetDtr(false);
    // A cancel ends the hold early; DTR stays low after the close all the same (HUPCL).
    platform::SleepUnlessInterrupted(kHangUpMs);
}

int CSerialLink::WaitForModemReply(const char* text) {
    m_hWatcherStop.Reset();
    // A signal that came too late for an earlier line must not confirm this one.
    m_hEventOK.Reset();
    try {
        m_hWatcher = std::thread(ModemWatcher, this);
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
        NoteModemFailure(text);
        return 0;
    }
    return 1;
}

int CSerialLink::ModemWatcher(CSerialLink* link) {
    if (link == nullptr) {
        return 0;
    }
    char* reply = link->m_szModemReply;
    std::memset(reply, 0, kReplyTextSize);
    size_t used = 0;
    uint8_t chunk[kReplyTextSize];
    while (link->m_hComm.WaitForInput(link->m_hWatcherStop)) {
        bool got = false;
        for (int n = 0; (n = link->ReadAvailable(chunk)) > 0;) {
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
            link->m_hEventOK.Set();
            return 1;
        }
    }
    return 0;
}

void CSerialLink::CloseModem() {
    // Whole seconds of a monotonic clock: at least 3 s in all, and no clock change stretches it.
    const uint32_t elapsed = platform::TicksSince(m_tConnect) / kMsPerSecond;
    if (elapsed < kMinCallSeconds) {
        platform::SleepMs((kMinCallSeconds - elapsed) * kMsPerSecond);
    }
    CloseModemEvents();
}

void CSerialLink::CloseModemEvents() {
    m_hEventOK.Close();
    m_hEventFail.Close();
    m_hWatcherStop.Close();
}

void CSerialLink::NoteModemFailure(const char* line) {
    const std::string device = PortDevice();
    const auto cause = static_cast<dx_cause>(ModemFailureCause(m_szModemReply));
    if (cause == DX_CAUSE_NONE) {
        devlink::NoteFailure(DX_CAUSE_NO_ANSWER, 0, device,
                             std::string("the modem did not confirm ") + line + " in time");
        return;
    }
    static constexpr const char* kSaid[] = {"NO CARRIER", "BUSY", "NO DIALTONE", "NO ANSWER",
                                            "ERROR"};
    devlink::NoteFailure(
        cause, 0, device,
        std::string("the modem said ") + kSaid[cause - DX_CAUSE_MODEM_NO_CARRIER] + " to " + line);
}
