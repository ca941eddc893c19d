// CModem: the dial-up modem of a serial connection: set-up lines, the dial, the reply watcher
// and the hang-up.
//
// It talks over the line it is given (ModemLine): the open port and the limits its writes and
// reads run under. Each AT line is written, and once it has left the port a watcher thread
// collects what the modem sends back until the text confirms the line. The dialling thread only
// waits: for the watcher's success signal, or for the line's time to run out, in which case it
// stops the watcher through its wake-up event and joins it before it reports the failure. No
// thread is left reading the port when Dial returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/SerialPort.h"
#include "serial/DialNumber.h"
#include "serial/SerialLine.h"

// The line a modem talks over while it dials.
struct ModemLine {
    platform::SerialPort& port;
    devlink::CommTimeouts limits;
    std::string device;  // named by failure notes
};

class CModem {
public:
    static constexpr int32_t kMaxPhoneNumber = devlink::kMaxDialNumber;
    static constexpr size_t kReplyTextSize = 256;

    CModem() = default;
    CModem(const CModem&) = delete;
    CModem& operator=(const CModem&) = delete;

    // What devlink::FindDialNumberFault accepts; read no further than kMaxPhoneNumber + 1.
    static bool IsDialString(const char* phoneNumber);
    // The modem's reply text confirms a command: it holds a carriage return, and "OK", or it
    // begins with "ATD" (any case, after any carriage returns and line feeds) and holds
    // "CONNECT".
    static bool ModemReplyConfirms(const char* text);
    // The dx_cause of a modem reply that refuses the call (NO CARRIER, BUSY, NO DIALTONE,
    // NO ANSWER, ERROR); DX_CAUSE_NONE for any other text.
    static int32_t ModemFailureCause(const char* text);

    // The AT set-up lines and the dial over `line`, each confirmed within its time; then 1 s of
    // pause. Dial wait in seconds, 10 to 60, else 10. A failed dial holds DTR down long enough
    // for the modem to hang up.
    int Dial(const ModemLine& line, const char* phoneNumber, int32_t dialWait);
    // DTR is down already: hold the call for its minimum time, then drop the events.
    void Close();
    // Drops the watcher's events.
    void CloseEvents();
    int32_t DialWait() const { return m_nDialWait; }

private:
    // 1 when `text` and a carriage return have left the port within the line's limits.
    int SendAtCommand(const ModemLine& line, const char* text);
    // 1 when a watcher thread collected a confirming reply within the time allowed: 1 s, or the
    // dial wait for a line that begins with "ATD". The watcher is joined before this returns.
    int WaitForReply(const ModemLine& line, const char* text);
    // Thread entry: collects the reply text until it confirms (signals m_hEventOK, 1) or it is
    // stopped or the port hangs up (0).
    int Watch(const ModemLine& line);
    void HangUp(platform::SerialPort& port);
    // Why the modem line `text` was not confirmed, from the reply collected.
    void NoteFailure(const ModemLine& line, const char* text) const;

    platform::Event m_hEventOK;
    platform::Event m_hEventFail;
    platform::Event m_hWatcherStop;
    std::thread m_hWatcher;
    int32_t m_nDialWait = devlink::kMinDialWait;
    uint32_t m_tConnect = 0;  // tick count 1 s after the dial was confirmed
    char m_szModemReply[kReplyTextSize] = {};
};
