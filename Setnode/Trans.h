// CTrans: the setup tool's only path to a terminal. Every operation is one short connection
// (mass storage first, USB serial second), exactly one library call, and a disconnect; a failure
// is reported to the user through the message seam before the operation returns.
#pragma once

#include <cstdint>
#include <string>

#include "TR750ViaDev.h"

// The wrapper's message for any failed device call.
inline constexpr const char* kConnectErrorMessage = "Conect erro...";

// A device call that failed: its result (DX_ERR_CONNECT when no connection could be opened) and
// the library's record of it (its cause, the path concerned and a message; for a connect, the
// disk's record when no USB serial device was there to try). `result` DX_OK: none failed.
struct FailedCall {
    int32_t result = DX_OK;
    dx_failure record{};
};

// Where the wrapper's messages go: a modal warning box with one OK button in the window,
// standard error on the command line. Each returns once the user has dismissed the message.
class CMessageSink {
public:
    virtual ~CMessageSink() = default;
    virtual void ShowWarning(const std::string& text) = 0;
    // A failed device call; the message names no cause unless the sink adds it.
    virtual void ShowDeviceFailure(const FailedCall& /*failure*/) {
        ShowWarning(kConnectErrorMessage);
    }
};

class CTrans {
public:
    explicit CTrans(CMessageSink& messages);
    virtual ~CTrans();
    CTrans(const CTrans&) = delete;
    CTrans& operator=(const CTrans&) = delete;

    // 1 when a connection is open, -2 when neither interface answers (m_nDevNo then keeps its
    // value). Blocks while the library searches.
    int32_t Connect();
    void DisConnect();

    // One connection and one library call each. Null pParam sends 0; null pReply sends 0 and
    // receives nothing. The reply value is stored back whether or not the call succeeded. Result:
    // 1, -2 when no connection could be opened (the library is not called), or the library's
    // failure code. Time-outs are the library's defaults.
    int32_t SendCommand(int32_t command, const uint32_t* pParam, uint32_t* pReply);
    int32_t ReadData(int32_t command, const uint32_t* pParam, uint32_t* pReply, void* buffer,
                     uint32_t length);
    int32_t WriteData(int32_t command, const uint32_t* pParam, uint32_t* pReply, void* buffer,
                      uint32_t length);

    // 0 until the first successful connect, 1 from then on.
    int32_t DevNo() const { return m_nDevNo; }
    // The last operation that failed; its result is DX_OK while none has. Tells a terminal that
    // could not be reached from one that refused.
    const FailedCall& LastFailure() const { return m_LastFailure; }

private:
    // Connects, makes `call(param, &reply)`, reports a failure while the connection is still
    // open, stores the reply back and disconnects.
    template <typename Call>
    int32_t Operate(const uint32_t* pParam, uint32_t* pReply, Call&& call);
    using TransferCall = int32_t (CTR750ViaDev::*)(int32_t, int32_t, void*, uint32_t, uint32_t,
                                                   uint16_t*, uint32_t*, uint32_t, HPROGRESSWND);
    int32_t Transfer(TransferCall call, int32_t command, const uint32_t* pParam, uint32_t* pReply,
                     void* buffer, uint32_t length);

    CTR750ViaDev m_Dev{nullptr};
    int32_t m_nDevNo = 0;
    FailedCall m_LastFailure;
    CMessageSink& m_Messages;
};
