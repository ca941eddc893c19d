// CNetLink: a terminal over TCP or UDP (connection types 2 and 3).
//
// Every operation is an exchange of request and reply packets over one CNetSocket: a 16-byte
// request header (0x55 0xAA, device, command, parameter, extra word, block index, length,
// sequence number; a write block adds 0x55 0xAA, the data and two zero bytes) and a 10-byte reply
// header (0xAA 0x55, -, status, value, sequence; a read reply adds 0x55 0xAA and the data). All
// fields are little-endian; there is no checksum.
//
// Operations block the calling thread until their exchange ends; every wait is bounded (the
// reply wait is the operation's time-out times the factor taken from the open time-out) and runs
// the thread's message pump. They answer 1 on success and 0 on failure. A host handler that runs
// inside a wait may call back in: a nested exchange on the same link fails at once, and a nested
// Close ends the running operation with failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TR750ViaDevTypes.h"

class CNetSocket;

namespace devlink {
enum class BlockProgress;
}

class CNetLink {
public:
    static constexpr int kBufferSize = 64000;

    CNetLink();
    // A socket still open stays in the library's open-socket table until the library unloads.
    ~CNetLink();
    CNetLink(const CNetLink&) = delete;
    CNetLink& operator=(const CNetLink&) = delete;

    // TCP (connect bounded by `timeout` ms) or UDP (udp nonzero). 0 for a null address or a
    // failed open.
    int Open(const char* address, int32_t port, int32_t timeout, int32_t udp);
    // Always 1.
    int Close();
    // One command, sent at most twice. status receives the reply's OK flag, value (in: extra
    // word) the reply's value. waitReply is always 1: every command awaits its reply.
    int SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                    uint32_t* value, uint32_t timeout, int32_t waitReply);
    // `length` bytes in blocks of blockSize, each block exchanged at most twice, with progress
    // messages. 1 also when a block was refused (status 0).
    int ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t timeout, int32_t blockSize,
                 HPROGRESSWND progressWindow);
    int WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                  uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                  int32_t blockSize, HPROGRESSWND progressWindow);
    int PowerOn() { return 1; }
    // One request, no reply awaited. 1 when it went out whole.
    int PowerOff(int32_t deviceId, int32_t command);
    // Replaces the host name in `name` (256 bytes) by its dotted address when it resolves.
    // Needs no open socket. Always 1.
    static int ResolveAddress(char* name);

protected:
    // The socket an operation runs on. Null when none is open or a wait on it is running (the
    // caller is a nested call and must leave the buffers alone).
    std::shared_ptr<CNetSocket> OperationSocket() const;
    // Checks a transfer's arguments and takes its socket; false when it must not run.
    bool BeginTransfer(const void* buffer, int32_t blockSize,
                       std::shared_ptr<CNetSocket>* socket) const;
    int SendPacket(CNetSocket* socket, int32_t deviceId, int32_t command, uint32_t param,
                   uint16_t extra, uint16_t block, uint32_t length, const uint8_t* data);
    int ReceiveReply(CNetSocket* socket, uint16_t* status, uint32_t* value, uint8_t* destination,
                     uint32_t length, uint32_t wait);
    int ReadBlock(CNetSocket* socket, uint8_t* destination, int32_t deviceId, int32_t command,
                  uint32_t param, uint16_t block, uint32_t count, uint16_t* status, uint32_t* value,
                  uint32_t wait);
    int WriteBlock(CNetSocket* socket, const uint8_t* source, int32_t deviceId, int32_t command,
                   uint32_t param, uint16_t block, uint32_t count, uint16_t* status, uint16_t extra,
                   uint32_t* replyValue, uint32_t wait);
    // The block walk of ReadData and WriteData: `exchange(socket, index, offset, count, status)`
    // moves one block; the outputs get `lastValue` as it stands when the walk ends.
    template <typename Exchange>
    int Transfer(const void* buffer, uint32_t length, int32_t blockSize,
                 devlink::BlockProgress rule, HPROGRESSWND progressWindow,
                 const uint32_t& lastValue, uint16_t* status, uint32_t* value, Exchange exchange);
    uint32_t ReplyWait(uint32_t timeout) const;
    // Failure notes for the device object's record.
    static std::string Where(const CNetSocket* socket);
    static void NoteOpenFailure(int error, const char* address, int32_t port, bool udp);
    static void NoteExchangeFailure(const CNetSocket* socket, const char* what);

    uint8_t m_SendBuf[kBufferSize] = {};
    uint8_t m_RecvBuf[kBufferSize] = {};
    int32_t m_nTimeFactor = 1;
    uint16_t m_wSequence = 0;
    // Shared with the open-socket table and with any operation running on it, so that a Close
    // from a host handler never destroys it under a wait.
    std::shared_ptr<CNetSocket> m_pSocket;
};
