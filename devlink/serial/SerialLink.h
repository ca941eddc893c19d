// CSerialLink: a terminal on a COM port or a USB serial port (connection types 1 and 4).
//
// The port channel: the COM number's device node from the port database, opened exclusively, its
// line set from the port's default settings text ("9600,n,8,1"), every transfer bounded by the
// limits its step programs (LimitsFor). On it, the packet protocol: the host sends a 16-byte
// command packet (55 AA ...), the terminal answers with a 6-byte acknowledgement (5A A5 ...) and a
// 10-byte reply (AA 55 ...); data packets (55 AA device data checksum) travel between the two
// answers for a write and after the reply for a read. Checksums are 16-bit sums of the preceding
// bytes. Each exchange gets three attempts.
//
// Every operation runs on the calling thread and blocks until its exchange ends or its time-outs
// run out; it returns 1 on success and 0 on failure. The dispatcher holds the device object's
// lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "TR750ViaDevTypes.h"
#include "platform/SerialPort.h"
#include "serial/Modem.h"
#include "serial/SerialLine.h"
#include "tr750viadev.h"

class CSerialLink {
public:
    static constexpr uint32_t kBufferSize = 10005;
    static constexpr int32_t kMaxBlock = kBufferSize - 5;
    static constexpr int kCommandPacketSize = 16;
    static constexpr int kAckSize = 6;
    static constexpr int kReplySize = 10;
    // Part of a data packet's bytes written at once when small writes are asked for.
    static constexpr uint32_t kSmallWrite = 255;

    // The read and write time limits of a transfer: bytes × per-byte + constant.
    using CommTimeouts = devlink::CommTimeouts;

    CSerialLink();
    ~CSerialLink();
    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;

    // Opens COM`port` and sets its line. A time-out of 0 counts as 3000 for the factor that
    // scales every wait. With a modem flag the line is set for a modem and `phoneNumber` dialled
    // (dial wait in seconds, 10 to 60, else 10); a number that is no dial string (see
    // CModem::IsDialString) fails the open before the port is touched.
    int Open(int32_t port, int32_t modem, const char* phoneNumber, int32_t dialWait,
             int32_t timeout);
    // 1 when closed (also when nothing was open); 0 when the port failed to close. A modem
    // connection drops DTR, then lasts at least 3 seconds from its dial.
    int Close();

    int SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                    uint32_t* value, uint32_t timeout);
    // `length` bytes in blocks of `blockSize` (1 to kMaxBlock). Status out: 1 when every block
    // went through, 0 when the terminal ended the transfer. Progress goes to `progressWindow`.
    int ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t timeout, int32_t blockSize,
                 HPROGRESSWND progressWindow);
    int WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                  uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                  int32_t blockSize, HPROGRESSWND progressWindow);
    // The wake-up burst for every terminal on the line. Always 1. On a line that stopped
    // taking bytes it ends once one packet's write limit has passed without progress.
    int PowerOn();
    // The command packet alone; no answer is awaited: the next operation collects it.
    int PowerOff(int32_t deviceId, int32_t command);

    // Line setting from the port's default settings text: nonzero when set.
    int ConfigurePort(int32_t port);
    // The line of a modem connection (rate from the settings text, DTR and RTS on).
    int ConfigureModemPort(int32_t port);
    // Read limit: bytes × (19200 / baud, or 10 without a recorded rate) + ms × factor; write
    // limit: bytes × 2 + ms × factor.
    CommTimeouts LimitsFor(uint32_t ms) const;
    // Records LimitsFor(ms) as the port's time-outs (see Timeouts); 0 when the port is closed.
    int SetTimeouts(uint32_t ms);
    // What waits in the receive queue, at most 256 bytes, read within the recorded limits; 0 when
    // nothing does.
    int ReadAvailable(uint8_t* buffer);

    int32_t DialWait() const { return m_modem.DialWait(); }

    bool IsOpen() const { return m_hComm.IsOpen(); }
    // What was asked of the port: line settings, modem lines, and the time-outs last recorded.
    const platform::SerialPort& Port() const { return m_hComm; }
    const CommTimeouts& Timeouts() const { return m_timeouts; }
    int32_t TimeoutFactor() const { return m_nTimeoutFactor; }
    uint32_t RecordedBaudRate() const { return m_dwBaudRate; }
    int32_t PortNumber() const { return m_nPort; }

    // 1: data packets leave in pieces of at most kSmallWrite bytes.
    int32_t m_bSmallWrites = 0;

private:
    // The limits of a step that waits `ms` (scaled by the factor), recorded as the port's;
    // none when the port is closed.
    std::optional<CommTimeouts> ProgramTimeouts(uint32_t ms);
    int SendCommandPacket(uint8_t deviceId, uint8_t command, uint32_t param, uint16_t value,
                          uint16_t blockIndex, uint16_t blockLength);
    // A whole frame of `size` bytes within the limits of a step that waits `waitMs`, traced as
    // `kind`. False when the port is closed or the frame did not come whole (noted as `missing`).
    bool ReceiveFrame(uint8_t* frame, uint32_t size, uint32_t waitMs, dx_trace_kind kind,
                      const char* missing);
    int ReceiveAck(uint8_t deviceId, uint32_t waitMs);
    int ReceiveReply(uint8_t deviceId, uint16_t* status, uint32_t* result, uint32_t waitMs);
    int SendDataPacket(uint8_t deviceId, const uint8_t* data, uint32_t length);
    int ReceiveDataPacket(uint8_t deviceId, uint8_t* data, uint32_t length, uint32_t waitMs);
    int WriteBlock(const uint8_t* data, uint8_t deviceId, uint8_t command, uint32_t param,
                   uint16_t blockIndex, uint16_t blockLength, uint16_t* status, uint32_t* value,
                   uint32_t waitMs);
    int ReadBlock(uint8_t* data, uint8_t deviceId, uint8_t command, uint32_t param,
                  uint16_t blockIndex, uint16_t blockLength, uint16_t* status, uint32_t* value,
                  uint32_t waitMs);
    // The block walk of ReadData and WriteData; `block` moves one block, taking the arguments
    // of ReadBlock and WriteBlock.
    template <typename Byte, typename Block>
    int Transfer(Byte* data, uint32_t length, int32_t deviceId, int32_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t timeout, int32_t blockSize,
                 HPROGRESSWND progressWindow, Block block);

    uint32_t ReadBytes(void* buffer, uint32_t bytes, const CommTimeouts& limits);
    // bytes × read per-byte + ms × factor: the limit a step that waits `ms` gives a read of
    // `bytes`.
    uint64_t ReadLimit(uint32_t bytes, uint32_t ms) const;
    uint32_t ReadPerByteMs() const;
    uint32_t WriteBytes(const void* buffer, uint32_t bytes, const CommTimeouts& limits);
    // After a packet write begun at tick `start`: 1 ms, the bytes gone from the port, 1 ms.
    // False when they have not gone within the write limit: what is left of them is flushed and
    // the packet counts as not written.
    bool SettleAfterWrite(uint32_t start, uint32_t bytes, const CommTimeouts& limits);
    // Drops what waits in the receive queue; it counts as arrived.
    void PurgeReceived();
    // A packet has left whose answer (`bytes` of acknowledgement, reply and data) is due within
    // `windowMs` of the line's last traffic.
    void Owe(uint32_t bytes, uint64_t windowMs);
    void Received(uint32_t bytes);
    // Before a new exchange: reads and drops what is still owed to earlier packets, until it is
    // all in or the line has been quiet for its window.
    void CollectOwedAnswers();
    uint32_t Scaled(uint32_t ms) const;
    // Failure notes for the device object's record.
    std::string PortDevice() const;
    static void NoteOpenFailure(int error, const std::string& device);
    void NoteLineFailure(const char* what);
    // A frame that did not come whole: no answer, unless the exchange was cancelled.
    void MissedFrame(const char* what);

    platform::SerialPort m_hComm;
    int32_t m_nTimeoutFactor = 1;
    uint32_t m_dwBaudRate = 0;
    uint8_t m_Buffer[kBufferSize] = {};
    int32_t m_bModem = 0;
    int32_t m_nPort = 0;
    // The time-outs last programmed, as the port would hold them. Only what runs on the limits
    // the previous step left reads them: the wake-up burst, the close and ReadAvailable.
    CommTimeouts m_timeouts;
    // Answers still owed by the terminal to packets that left, in bytes; how long the line may
    // stay quiet before they count as lost; when a packet last left or a byte last arrived.
    uint32_t m_owedBytes = 0;
    uint64_t m_owedWindowMs = 0;
    uint32_t m_lastTraffic = 0;
    CModem m_modem;
};
