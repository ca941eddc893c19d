// TR750ViaDev: reaching a fingerprint attendance terminal over a serial line, a modem, TCP, UDP,
// a USB serial port or the terminal's USB disk.
//
// One CTR750ViaDev object manages one connection at a time. Every operation runs on the calling
// thread and blocks until its exchange ends or its link gives up; operations of one object are
// serialised by the object's own lock (re-entrant for the owning thread), operations of different
// objects never wait for each other. Results are the DX_* codes below; nothing throws across this
// interface.
#pragma once

#include <cstdint>

#include "TR750ViaDevTypes.h"
#include "tr750viadev.h"

// The library's version. The shared object's name carries the major version, which changes only
// when a host built against an older header would no longer work.
#define TR750VIADEV_VERSION_MAJOR 1
#define TR750VIADEV_VERSION_MINOR 1
#define TR750VIADEV_VERSION_PATCH 0
#define TR750VIADEV_VERSION "1.1.0"

#define TR750_API __attribute__((visibility("default")))

class CSerialLink;
class CNetLink;
class CUmsLink;
namespace platform {
class ObjectLock;
}
namespace devlink {
class DeviceSettings;
}

class TR750_API CTR750ViaDev {
public:
    // Reads section "TYPE" of the INI file `iniFile` (may be null: defaults, no file).
    explicit CTR750ViaDev(const char* iniFile = nullptr);
    // Writes the settings back to the file named at construction. Closes no connection:
    // call DX_DisConnect first.
    ~CTR750ViaDev();
    CTR750ViaDev(const CTR750ViaDev&) = delete;
    CTR750ViaDev& operator=(const CTR750ViaDev&) = delete;

    // Connects with the stored configuration (m_nCallType). Result code.
    int32_t TM_OpenCommPort(int32_t unused = 0);
    // Direct serial line (phoneNumber null or empty) or modem. Timeout below 3000 becomes 3000.
    int32_t DX_ConnectComm(int32_t deviceId, int32_t port, int32_t baudRate,
                           const char* phoneNumber, int32_t dialWait, int32_t timeout);
    // TCP, or UDP when udp is 1. Timeout below 5000 becomes 5000. Null address: DX_NO_ADDRESS.
    int32_t DX_ConnectNet(int32_t deviceId, const char* address, int32_t port, int32_t udp,
                          int32_t timeout);
    // The terminal's USB serial port, found by hardware ID.
    int32_t DX_ConnectUSB(int32_t deviceId);
    // The terminal's USB disk, found by its signature sector.
    int32_t DX_ConnectUMS(int32_t deviceId);
    // Closes the open connection, if any.
    void DX_DisConnect(int32_t unused = 0);
    // Wakes up the terminals on a serial line; nothing on other links.
    void DX_PowerOnAllDevice();
    int32_t DX_PowerOffDevice(int32_t deviceId, int32_t command);

    // One exchange. status and value may be null; *value's low 16 bits go to the terminal and
    // the reply's 32-bit value comes back. Out-parameters are written only for DX_OK and
    // DX_ERR_REFUSED. timeout 0 selects 6000 (polls on the USB disk, milliseconds elsewhere).
    int32_t DX_SendCommandToTM(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                               uint32_t* value, uint32_t timeout);
    // Data transfers of `length` bytes; the buffer is the caller's for the call only.
    // timeout 0 selects 9000. progressWindow may be null.
    int32_t DX_ReadDataFromTM(int32_t deviceId, int32_t command, void* buffer, uint32_t length,
                              uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                              HPROGRESSWND progressWindow);
    int32_t DX_WriteDataToTM(int32_t deviceId, int32_t command, void* buffer, uint32_t length,
                             uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                             HPROGRESSWND progressWindow);
    // Replaces the host name in `name` (at least 256 bytes) by its dotted IPv4 address.
    int32_t DX_ConnectGetIp(char* name);

    // The "COMM Mode" dialog. show 0: no window. Otherwise the dialog edits the stored settings
    // (the connection type included) and Set keeps them; closing it keeps nothing. Then every
    // non-null pointer receives the settings as they stand; ipAddress must hold 256 bytes, and the
    // address (at most 255 characters) never takes more. Without a display or without the
    // dialog's plug-in (which needs Qt 6 Widgets) it shows nothing. Returns the terminal number.
    // Takes no lock: call it while no other thread uses the object.
    int32_t TM_ShowComPropertyDlgWindow(int show, int32_t* deviceId, int32_t* commPort,
                                        int32_t* baudRate, char* ipAddress, int32_t* netPort,
                                        int32_t* netPassword, int32_t* timeout, int32_t* reserved);

    // Installs the calling thread's event pump (null removes it).
    static void SetMessagePump(DxMessagePump pump, void* context);

    // ---- Since version 1.1 (version node TR750VIADEV_1.1) ----

    // The record of the last failed operation; *failure is filled when not null. Returns its cause
    // (DX_CAUSE_NONE after a success). Takes no lock.
    int32_t DX_GetLastFailure(dx_failure* failure) const;
    // Callable from any thread: the operation now running on this object returns DX_ERR_CANCELLED
    // within 50 ms (cause DX_CAUSE_CANCELLED). Does nothing to a later operation. Takes no lock.
    //
    // A cancelled exchange leaves the connection open and usable (on a serial line the next
    // exchange first collects the answer the cancelled one still had coming); a cancelled connect
    // leaves nothing open. To close a connection that another thread is using, cancel first, then
    // disconnect: DX_DisConnect waits for the object's lock, which the cancelled operation gives
    // up within 50 ms instead of at its time-out.
    //     dev.DX_CancelOperation();   // from the thread that wants to stop
    //     dev.DX_DisConnect();        // returns once the running exchange has ended
    void DX_CancelOperation();
    // Every frame sent and received on this object's links goes to hook (null: none, at no cost).
    // The hook runs on the operation's thread with the object's lock held and must not call into
    // this object. Waits for the object's lock.
    void DX_SetTraceHook(dx_trace_fn hook, void* user);

protected:
    int InitializeFirstApp();
    int InitApp();
    int CleanupLastApp();
    int CleanupApp();
    platform::ObjectLock* FP_GetMutexHandle();
    void InnerCreateClass(int32_t type);
    // Returns the port's previous default baud rate, 0 if its defaults cannot be read,
    // -1 if they cannot be written.
    int32_t SetCOMMBaudRate(int32_t port, int32_t baud);
    // 2 when `hardwareId` (upper case) is the third listed USB serial ID, 1 for the first or the
    // second, 0 otherwise; whole-string comparison. Sets m_bSmallWrites: 1 for the third, else 0.
    int32_t FindOfUSBSerialDevice(const char* hardwareId);
    // The COM port of the first present listed USB serial device whose tty is served by the
    // driver whose upper-cased name begins with `driverPrefix`. 0 when a listed device is present
    // but no port is confirmed, or the device list cannot be read; -1 when no listed device is
    // present or the prefix is null.
    int32_t FindExistingAndGetComPortOfUSBSerialDevice(const char* driverPrefix);

    int32_t m_nBlockSize = 1024;
    int32_t m_nCallType;
    int32_t m_bSmallWrites = 0;
    CSerialLink* m_pSerialLink = nullptr;
    CNetLink* m_pNetLink = nullptr;
    CUmsLink* m_pUmsLink = nullptr;
    char m_szIniFile[4096] = {};  // PATH_MAX: Linux paths are longer than Windows ones
    // The settings (address, terminal number, port, rates, time-out and, above, the type) start
    // at the library's defaults, which the constructor sets.
    char m_szIpAddress[256];
    int32_t m_nConnected = 0;
    int32_t m_nDeviceId;
    int32_t m_nCommPort;
    int32_t m_nBaudRate;
    int32_t m_nNetPort;
    int32_t m_nNetPassword;
    int32_t m_nTimeout;
    int32_t m_nReserved = 0;
    int32_t m_nOpenPort = 0;
    int32_t m_nSavedBaudRate = 0;
    platform::ObjectLock* m_hMutex = nullptr;

private:
    // Reads and stores the settings members as one record.
    friend class devlink::DeviceSettings;
    class LockGuard;
    class Operation;
    int32_t TransferData(bool toTerminal, int32_t deviceId, int32_t command, void* buffer,
                         uint32_t length, uint32_t param, uint16_t* status, uint32_t* value,
                         uint32_t timeout, HPROGRESSWND progressWindow);
    // The USB serial port search of DX_ConnectUSB: a port number, or 0 or less for none.
    int32_t FindUsbSerialPort();
    void ReadConfiguration();
    void WriteConfiguration() const;
};
