// CUmsLink: the terminal's USB disk as a link (connection type 5).
//
// Requests and replies pass through one exchange area, the command sector at byte offset
// 0x100200: the host writes a request block (0x55 0xAA ...), then reads the sector once per
// millisecond tick until the terminal has replaced it by its reply (0xAA 0x55 ...). Data moves in
// chunks of at most 1024 bytes behind the 512-byte header of a 1536-byte block. Every operation
// returns nonzero on success and 0 on failure; callers hold the device object's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TR750ViaDevTypes.h"
#include "ums/Signature.h"

namespace platform {
class RawDrive;
struct IoResult;
}  // namespace platform

class CUmsLink {
public:
    static constexpr uint64_t kSignatureOffset = devlink::kUmsSignatureOffset;
    static constexpr uint64_t kCommandOffset = 0x100200;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kChunkSize = 1024;
    static constexpr uint32_t kBlockSize = kSectorSize + kChunkSize;
    static constexpr uint32_t kWriteWaitMs = 20000;
    static constexpr uint32_t kSignatureWaitMs = 3000;
    // Reads while polling for a reply: the platform keeps a limit on every transfer.
    static constexpr uint32_t kPollReadWaitMs = 20000;
    static constexpr uint32_t kPowerOffPolls = 3000;

    CUmsLink();
    ~CUmsLink();
    CUmsLink(const CUmsLink&) = delete;
    CUmsLink& operator=(const CUmsLink&) = delete;

    int Open();
    int Close();
    bool IsOpen() const { return m_hDrive != nullptr; }

    int SendCommand(uint8_t deviceId, uint8_t command, uint32_t param, uint16_t* status,
                    uint32_t* value, uint32_t polls);
    int WriteData(const void* buffer, uint32_t length, uint8_t deviceId, uint8_t command,
                  uint32_t param, uint16_t* status, uint32_t* value, uint32_t polls,
                  HPROGRESSWND progressWindow);
    int ReadData(void* buffer, uint32_t length, uint8_t deviceId, uint8_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t polls, HPROGRESSWND progressWindow);
    int PowerOn() { return 1; }
    int PowerOff(int32_t deviceId, int32_t command);

    int WriteSector(const void* buffer, uint32_t bytes, uint32_t offset);
    int ReadSector(void* buffer, uint32_t bytes, uint32_t offset, uint32_t waitMs);
    static void Delay(uint32_t ms);

    // The drive number (1..10) of the open drive, 0 when closed.
    int DriveNumber() const { return m_nDrive; }

private:
    // The worst reason a drive of the scan gave for not being the terminal's.
    class DriveProblem {
    public:
        void Take(int32_t cause, int error, const std::string& path);
        void Note() const;

    private:
        int32_t m_cause = 0;
        int m_error = 0;
        std::string m_path;
    };
    void NoteTransferFailure(const char* what) const;
    int Exchange(uint32_t requestBytes, uint32_t replyBytes, uint32_t polls);
    int Transfer(bool toTerminal, uint8_t* data, uint32_t length, uint8_t deviceId, uint8_t command,
                 uint32_t param, uint16_t* status, uint32_t* value, uint32_t polls,
                 HPROGRESSWND progressWindow);
    void PrepareRequest(uint8_t deviceId, uint8_t command, uint32_t param, const uint32_t* value);
    // Keeps the error and byte count of a sector transfer; 1 when all `bytes` went through.
    int KeepIoResult(const platform::IoResult& result, uint32_t bytes);

    std::unique_ptr<platform::RawDrive> m_hDrive;
    uint64_t m_ovRead = 0;   // byte offset of the last read
    uint64_t m_ovWrite = 0;  // byte offset of the last write
    uint32_t m_dwIoError = 0;
    uint32_t m_dwIoBytes = 0;
    int m_nDrive = 0;
    std::string m_strPath;  // of the open drive
    uint8_t m_request[kBlockSize] = {};
    uint8_t m_reply[kBlockSize] = {};
};
