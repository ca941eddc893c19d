// The codes and callback types CTR750ViaDev speaks in: connection types, result codes, the
// progress message and its receiver, the message-pump hook. Part of TR750ViaDev.h; the library's
// links and platform layer take them from here without the class.
#pragma once

#include <cstdint>

// Connection types: values of m_nCallType and m_nConnected.
enum : int32_t {
    CALL_SERIAL = 1,     // COM port, optionally through a modem
    CALL_TCP = 2,        // TCP/IP
    CALL_UDP = 3,        // UDP/IP
    CALL_USBSERIAL = 4,  // USB serial device on a virtual COM port
    CALL_UMS = 5,        // USB mass-storage channel
};

// Result codes of the exported operations.
enum : int32_t {
    DX_OK = 1,            // success
    DX_NO_ADDRESS = 0,    // DX_ConnectNet was given no address
    DX_ERR_CONNECT = -2,  // not connected, unknown type, or the connect failed
    DX_ERR_SEND = -3,     // command, write or power-off failed at link level
    DX_ERR_READ = -4,     // read failed at link level
    DX_ERR_REFUSED = -6,  // the terminal answered with status 0
    DX_ERR_NO_LINK = -9,  // the link object could not be created
};

// Progress message sent during reads and writes: wParam carries the progress, lParam 0.
constexpr uint32_t WM_DX_PROGRESS = 0x0500;

// Receiver of progress messages. SendMessage is called synchronously on the thread that runs
// the transfer, with the object's lock held; it may call back into the same object.
class CProgressWnd {
public:
    virtual ~CProgressWnd() = default;
    virtual void SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};
using HPROGRESSWND = CProgressWnd*;

// A hook that serves the calling thread's user-interface events while the library waits on a
// socket; installed per thread, called between polls. A Qt host installs one that processes
// pending events.
using DxMessagePump = void (*)(void* context);
