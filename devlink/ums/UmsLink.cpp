/*
 * Talks to a terminal that appears as a USB disk, by writing requests to the raw drive and reading
 * replies from it. Open keeps the first drive whose signature sector matches, and the other
 * operations work on that handle. Commands and data transfers fill the shared m_request, go
 * through Exchange, which writes it and polls the same offset for the answer, and take their
 * results from the shared m_reply. The buffers hold one exchange at a time, so a reply must be
 * used before the next request goes out. Each sector access keeps its error for the failure note
 * that follows.
 */
#include "ums/UmsLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "linkbase/BlockWalk.h"
#include "linkbase/ByteOrder.h"
#include "linkbase/OperationContext.h"
#include "platform/Interrupt.h"
#include "platform/RawDrive.h"
#include "platform/Tick.h"

namespace {

using devlink::GetLe32;
using devlink::PutLe16;
using devlink::PutLe32;

constexpr int kFirstDrive = 1;
constexpr int kLastDrive = 10;
// Leaves out the terminating zero: of the six bytes of "FPxxx" five are compared, so whatever
// follows the text on the disk does not matter.
constexpr size_t kSignatureLength = sizeof devlink::kUmsSignature - 1;

}  // namespace

CUmsLink::CUmsLink() = default;

// Closing is DX_DisConnect's job; the drive handle goes with the object all the same.
CUmsLink::~CUmsLink() = default;

// Candidates are tried from the lowest number up and the first match wins. Each round starts with
// Close, which drops the handle of the candidate before it; the Close after the loop does so for
// the last one. m_strPath and m_nDrive are set on a match alone.
int CUmsLink::Open() {
    const std::vector<std::string> drives = platform::UmsDrivePaths();
    // Why no drive answered: a drive this user may not open, or one held by another program, may
    // be the terminal's; that is what the failure names over a drive that is not.
    DriveProblem problem;
    for (int n = kFirstDrive; n <= kLastDrive && !platform::Interrupted(); ++n) {
        Close();
        if (static_cast<size_t>(n) > drives.size() || drives[n - 1].empty()) {
            continue;
        }
        m_hDrive = platform::RawDrive::Open(drives[n - 1]);
        if (!m_hDrive) {
            problem.Take(devlink::CauseOfErrno(errno), errno, drives[n - 1]);
            continue;
        }
        // m_reply is only scratch space here; no exchange is under way while drives are being
        // tried.
        if (ReadSector(m_reply, kSectorSize, kSignatureOffset, kSignatureWaitMs) == 0) {
            problem.Take(DX_CAUSE_IO_ERROR, static_cast<int>(m_dwIoError), drives[n - 1]);
            continue;
        }
        if (std::memcmp(m_reply, devlink::kUmsSignature, kSignatureLength) == 0) {
            m_nDrive = n;
            m_strPath = drives[n - 1];
            return 1;
        }
        // Error 0 marks a disk that was read but lacks the signature; Note uses it to tell this
        // case from a failed open.
        problem.Take(DX_CAUSE_ABSENT, 0, drives[n - 1]);
    }
    Close();
    problem.Note();
    return 0;
}

void CUmsLink::DriveProblem::Take(int32_t cause, int error, const std::string& path) {
    // Permission denied, then busy, then a failed transfer, then a disk without the signature.
    const auto rank = [](int32_t c) {
        switch (c) {
            case DX_CAUSE_PERMISSION_DENIED:
                return 4;
            case DX_CAUSE_BUSY:
                return 3;
            case DX_CAUSE_IO_ERROR:
                return 2;
            default:
                return 1;
        }
    };
    // The first test is needed because DX_CAUSE_NONE ranks 1 like an absent terminal, which would
    // otherwise never be recorded. Equal ranks keep the earlier drive: with no signature on drive
    // 1, permission denied on 2 and busy on 3, drive 2 is reported.
    if (m_cause == DX_CAUSE_NONE || rank(cause) > rank(m_cause)) {
        m_cause = cause;
        m_error = error;
        m_path = path;
    }
}

void CUmsLink::DriveProblem::Note() const {
    switch (m_cause) {
        case DX_CAUSE_NONE:
            devlink::NoteFailure(DX_CAUSE_ABSENT, 0, "", "no USB disk found");
            break;
        case DX_CAUSE_PERMISSION_DENIED:
            devlink::NoteFailure(DX_CAUSE_PERMISSION_DENIED, m_error, m_path,
                                 "permission denied: " + m_path);
            break;
        case DX_CAUSE_BUSY:
            devlink::NoteFailure(DX_CAUSE_BUSY, m_error, m_path,
                                 m_path + " is in use by another program");
            break;
        case DX_CAUSE_IO_ERROR:
            devlink::NoteFailure(DX_CAUSE_IO_ERROR, m_error, m_path,
                                 "the signature sector of " + m_path + " could not be read");
            break;
        default:
            // Reached for every cause without a case of its own. A nonzero error means the drive
            // failed to open, so its path is named; with 0 no single disk is to blame and the path
            // stays empty.
            devlink::NoteFailure(DX_CAUSE_ABSENT, m_error, m_error != 0 ? m_path : "",
                                 m_error != 0 ? m_path + " cannot be opened"
                                              : "no USB disk carries a terminal's signature");
            break;
    }
}

// Also works with nothing open, which Open relies on when it calls this before its first
// candidate.
int CUmsLink::Close() {
    m_hDrive.reset();
    m_ovRead = 0;
    m_ovWrite = 0;
    m_nDrive = 0;
    m_strPath.clear();
    return 1;
}

int CUmsLink::WriteSector(const void* buffer, uint32_t bytes, uint32_t offset) {
    if (buffer == nullptr || !m_hDrive) {
        return 0;
    }
    m_ovWrite = offset;
    return KeepIoResult(m_hDrive->Write(buffer, bytes, offset, kWriteWaitMs), bytes);
}

int CUmsLink::ReadSector(void* buffer, uint32_t bytes, uint32_t offset, uint32_t waitMs) {
    if (buffer == nullptr || !m_hDrive) {
        return 0;
    }
    m_ovRead = offset;
    return KeepIoResult(m_hDrive->Read(buffer, bytes, offset, waitMs), bytes);
}

// Error and byte count are kept on success too, so they describe the latest transfer that reached
// the drive. A failure must be noted before the next sector access replaces them.
int CUmsLink::KeepIoResult(const platform::IoResult& result, uint32_t bytes) {
    m_dwIoError = result.error;
    m_dwIoBytes = result.bytes;
    return result.Succeeded(bytes) ? 1 : 0;
}

void CUmsLink::Delay(uint32_t ms) {
    platform::SleepUntilTick(platform::TickCount(), ms);
}

// Clears the whole buffer, then fills the header: mark, device, command, param at bytes 4 to 7 and
// the low half of the value at 8 and 9. A value of 0x12345678 goes out as 0x5678, low byte first.
// Bytes 10 to 13 stay zero unless Transfer fills them for a chunk.
void CUmsLink::PrepareRequest(uint8_t deviceId, uint8_t command, uint32_t param,
                              const uint32_t* value) {
    std::memset(m_request, 0, sizeof m_request);
    m_request[0] = 0x55;
    m_request[1] = 0xAA;
    m_request[2] = deviceId;
    m_request[3] = command;
    PutLe32(m_request + 4, param);
    PutLe16(m_request + 8, value != nullptr ? *value & 0xFFFF : 0);
}

// One request and its answer. Every poll sleeps 1 ms before it reads, so `polls` is roughly the
// wait in milliseconds, with the time of the reads on top. With 0 polls the request is still
// written, but the exchange fails.
int CUmsLink::Exchange(uint32_t requestBytes, uint32_t replyBytes, uint32_t polls) {
    if (platform::Interrupted()) {
        return 0;
    }
    if (WriteSector(m_request, requestBytes, kCommandOffset) == 0) {
        NoteTransferFailure("the request could not be written");
        return 0;
    }
    devlink::TraceFrame(DX_TRACE_SENT,
                        requestBytes > kSectorSize ? DX_FRAME_DATA : DX_FRAME_COMMAND, m_request,
                        requestBytes);
    // A cancel is seen at the next poll, within a millisecond.
    for (uint32_t i = 0; i < polls && !platform::Interrupted(); ++i) {
        Delay(1);
        // Clears what an earlier reply left, so the marks tested below can only come from this
        // read.
        std::memset(m_reply, 0, replyBytes);
        // A failed read ends the exchange at once; only a sector without an answer is polled
        // again.
        if (ReadSector(m_reply, replyBytes, kCommandOffset, kPollReadWaitMs) == 0) {
            NoteTransferFailure("the reply sector could not be read");
            return 0;
        }
        // The request starts with 55 AA and the reply with AA 55, at the same offset. A sector
        // that still holds the request therefore does not pass for an answer.
        if (m_reply[0] == 0xAA) {
            devlink::TraceFrame(DX_TRACE_RECEIVED, DX_FRAME_REPLY, m_reply, replyBytes);
            if (m_reply[1] == 0x55) {
                return 1;
            }
            devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, m_strPath, "the reply sector does not fit");
            return 0;
        }
    }
    devlink::NoteFailure(DX_CAUSE_NO_ANSWER, 0, m_strPath, "the terminal did not answer in time");
    return 0;
}

void CUmsLink::NoteTransferFailure(const char* what) const {
    // Tested first because a sector call without a drive returns before it touches m_dwIoError,
    // which would then still describe an earlier transfer.
    if (!m_hDrive) {
        devlink::NoteFailure(DX_CAUSE_NOT_CONNECTED, 0, "", "no disk is open");
        return;
    }
    const int error = static_cast<int>(m_dwIoError);
    // A transfer that failed without an error code, such as one that came up short, is noted as no
    // answer.
    devlink::NoteFailure(error != 0 ? DX_CAUSE_IO_ERROR : DX_CAUSE_NO_ANSWER, error, m_strPath,
                         what);
}

// Returns 1 for any well-formed reply, whatever its status says, so a caller that cares about
// refusal must look at `status`. `value` works both ways: its low 16 bits go out and the reply's
// 32 bits come back. On failure neither is changed.
int CUmsLink::SendCommand(uint8_t deviceId, uint8_t command, uint32_t param, uint16_t* status,
                          uint32_t* value, uint32_t polls) {
    PrepareRequest(deviceId, command, param, value);
    if (Exchange(kSectorSize, kSectorSize, polls) == 0) {
        return 0;
    }
    if (status != nullptr) {
        *status = m_reply[3];
    }
    if (value != nullptr) {
        *value = GetLe32(m_reply + 4);
    }
    return 1;
}

int CUmsLink::WriteData(const void* buffer, uint32_t length, uint8_t deviceId, uint8_t command,
                        uint32_t param, uint16_t* status, uint32_t* value, uint32_t polls,
                        HPROGRESSWND progressWindow) {
    // The data is only read from; Transfer shares one loop for both directions.
    return Transfer(true, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, deviceId,
                    command, param, status, value, polls, progressWindow);
}

int CUmsLink::ReadData(void* buffer, uint32_t length, uint8_t deviceId, uint8_t command,
                       uint32_t param, uint16_t* status, uint32_t* value, uint32_t polls,
                       HPROGRESSWND progressWindow) {
    return Transfer(false, static_cast<uint8_t*>(buffer), length, deviceId, command, param, status,
                    value, polls, progressWindow);
}

// The header is prepared once; each chunk then changes only its index and length and has its own
// Exchange. A null buffer is accepted only for a length of 0.
int CUmsLink::Transfer(bool toTerminal, uint8_t* data, uint32_t length, uint8_t deviceId,
                       uint8_t command, uint32_t param, uint16_t* status, uint32_t* value,
                       uint32_t polls, HPROGRESSWND progressWindow) {
    if (data == nullptr && length > 0) {
        return 0;
    }
    PrepareRequest(deviceId, command, param, value);
    // The side that carries data uses a whole block, a header sector followed by the chunk; the
    // other side is a single sector. The size stays the same for a short last chunk, whose real
    // length is in the header.
    const uint32_t requestBytes = toTerminal ? kBlockSize : kSectorSize;
    const uint32_t replyBytes = toTerminal ? kSectorSize : kBlockSize;
    bool replied = false;
    const devlink::BlockOutcome outcome =
        devlink::WalkBlocks(length, kChunkSize, devlink::BlockProgress::kByBlockLength,
                            progressWindow, [&](uint32_t index, uint32_t position, uint32_t chunk) {
                                PutLe16(m_request + 10, index);
                                PutLe16(m_request + 12, chunk);
                                if (toTerminal) {
                                    // The chunk starts after the header sector, so kChunkSize must
                                    // not exceed what the buffer holds beyond kSectorSize.
                                    std::memcpy(m_request + kSectorSize, data + position, chunk);
                                }
                                if (Exchange(requestBytes, replyBytes, polls) == 0) {
                                    return devlink::BlockOutcome::kFailed;
                                }
                                replied = true;
                                // Refused: the chunks before this one were taken.
                                if (m_reply[3] != 1) {
                                    return devlink::BlockOutcome::kRefused;
                                }
                                if (!toTerminal) {
                                    // Copied only after the status check, so a refused chunk
                                    // leaves its part of the caller's buffer untouched.
                                    std::memcpy(data + position, m_reply + kSectorSize, chunk);
                                }
                                return devlink::BlockOutcome::kTaken;
                            });
    // A transfer of no bytes has no reply: the caller's value stays.
    const uint32_t lastValue = replied ? GetLe32(m_reply + 4) : value != nullptr ? *value : 0;
    return devlink::FinishTransfer(outcome, lastValue, status, value);
}

int CUmsLink::PowerOff(int32_t deviceId, int32_t command) {
    // Ids and commands are cut to their low byte, so 257 goes out as 1. The result tells only that
    // a reply came; its status is dropped.
    return SendCommand(static_cast<uint8_t>(deviceId & 0xFF), static_cast<uint8_t>(command & 0xFF),
                       0, nullptr, nullptr, kPowerOffPolls);
}
