/*
 * Carries numbered request packets over one TCP or UDP socket and picks the matching reply out of
 * what comes back. Commands and block transfers use SendPacket and then ReceiveReply, tried twice
 * before the exchange counts as failed; a power-off only sends. Packets are built and received in
 * buffers of the link itself, so one exchange must end before the next starts. Each operation
 * holds its own reference to the socket, so a close during a wait cannot free it.
 */
#include "net/NetLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "linkbase/BlockWalk.h"
#include "linkbase/OperationContext.h"
#include "linkbase/SocketTable.h"
#include "platform/Interrupt.h"
#include "platform/NetSocket.h"

namespace {

constexpr uint8_t kRequestMark0 = 0x55;
constexpr uint8_t kRequestMark1 = 0xAA;
constexpr uint8_t kReplyMark0 = 0xAA;
constexpr uint8_t kReplyMark1 = 0x55;
constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kStatusFailed = 253;
constexpr uint32_t kHeaderSize = 16;
// Marks at 0 and 1, status at 3, value at 4 to 7, sequence number at 8 and 9.
constexpr uint32_t kReplyHeaderSize = 10;
constexpr uint32_t kDataOffset = 18;
// 0x55 0xAA before the data and two trailing bytes after it.
constexpr uint32_t kDataOverhead = 4;
constexpr uint32_t kReplyDataOffset = 12;
constexpr uint32_t kSendLimitMs = 10000;
// Open divides the connect time-out by this and adds 1: 5000 ms gives factor 1, 5001 gives 2,
// 10002 gives 3.
constexpr int32_t kTimeFactorStep = 5001;
constexpr int kExchangeAttempts = 2;
using devlink::kNoBlock;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The length is taken as signed: "0 or less" sends nothing.
uint32_t TransferLength(uint32_t length) {
    return static_cast<uint32_t>(std::max(static_cast<int32_t>(length), 0));
}

template <typename T>
void Store(T* out, T value) {
    if (out != nullptr) {
        *out = value;
    }
}

}  // namespace

CNetLink::CNetLink() = default;

CNetLink::~CNetLink() = default;

// A null address is turned down before the old connection is touched. Otherwise the old connection
// is closed before the new one is tried, so a failed connect does not bring it back.
int CNetLink::Open(const char* address, int32_t port, int32_t timeout, int32_t udp) {
    if (address == nullptr) {
        return 0;
    }
    if (m_pSocket) {
        Close();
    }
    timeout = std::max(timeout, 0);
    m_wSequence = 0;
    m_nTimeFactor = timeout / kTimeFactorStep + 1;
    auto socket = std::make_shared<CNetSocket>();
    const int opened = udp != 0 ? socket->OpenUdp(address, port)
                                : socket->ConnectTcp(address, port, static_cast<uint32_t>(timeout));
    if (opened == 0) {
        NoteOpenFailure(errno, address, port, udp != 0);
        return 0;
    }
    // A host handler may have opened the link again while the connect waited.
    if (m_pSocket) {
        Close();
    }
    // The table takes a copy of the pointer, so this must come before the move below empties
    // `socket`.
    if (CSocketTable* table = CSocketTable::Instance()) {
        table->Add(socket->Peer(), socket);
    }
    m_pSocket = std::move(socket);
    return 1;
}

int CNetLink::Close() {
    if (!m_pSocket) {
        return 1;
    }
    // Detached first: whatever runs during the close pause sees the link closed. An operation
    // still waiting on the socket keeps the object alive and finds it closed.
    const std::shared_ptr<CNetSocket> socket = std::move(m_pSocket);
    socket->Close();
    if (CSocketTable* table = CSocketTable::Instance()) {
        table->Remove(socket->Peer(), socket.get());
    }
    return 1;
}

// Null has two causes: no connection, or a socket that is already busy, as when a host handler
// calls back in during a wait. The second keeps a nested request from overwriting the buffers of
// the outer one.
std::shared_ptr<CNetSocket> CNetLink::OperationSocket() const {
    if (m_pSocket && m_pSocket->IsBusy()) {
        return nullptr;
    }
    return m_pSocket;
}

bool CNetLink::BeginTransfer(const void* buffer, int32_t blockSize,
                             std::shared_ptr<CNetSocket>* socket) const {
    // WalkBlocks would never advance with a block size of 0.
    if (buffer == nullptr || blockSize <= 0) {
        return false;
    }
    *socket = OperationSocket();
    // Without a socket the transfer still runs (and fails at its first block); nested in a
    // wait of this link it must not start at all.
    return !m_pSocket || *socket;
}

// The limit for one receive. A link opened with 6000 ms has factor 2, so a timeout of 9000 waits
// 18000 ms. The product is taken in 64 bits and capped, so a huge timeout cannot wrap to a short
// one.
uint32_t CNetLink::ReplyWait(uint32_t timeout) const {
    const uint64_t wait = static_cast<uint64_t>(timeout) * static_cast<uint32_t>(m_nTimeFactor);
    return static_cast<uint32_t>(std::min<uint64_t>(wait, std::numeric_limits<uint32_t>::max()));
}

// Returns 1 only when the whole packet was sent. The header holds the marks, the low bytes of
// terminal and command, the parameter at 4, then 16-bit fields: extra at 8, block at 10, byte
// count at 12, sequence number at 14. A read passes its block length with null data: the count is
// stated, but the packet stays at 16 bytes.
int CNetLink::SendPacket(CNetSocket* socket, int32_t deviceId, int32_t command, uint32_t param,
                         uint16_t extra, uint16_t block, uint32_t length, const uint8_t* data) {
    if (socket == nullptr || !socket->IsOpen()) {
        NoteExchangeFailure(socket, "the connection is closed");
        return 0;
    }
    // A cancelled operation sends nothing more.
    if (platform::Interrupted()) {
        return 0;
    }
    // Every attempt takes a new number, and 0 (which a reply uses for "any") is never sent.
    if (++m_wSequence == 0) {
        m_wSequence = 1;
    }
    const auto count = static_cast<uint16_t>(length);
    uint8_t* p = m_SendBuf;
    p[0] = kRequestMark0;
    p[1] = kRequestMark1;
    p[2] = static_cast<uint8_t>(deviceId);
    p[3] = static_cast<uint8_t>(command);
    Put32(p + 4, param);
    Put16(p + 8, extra);
    Put16(p + 10, block);
    Put16(p + 12, count);
    Put16(p + 14, m_wSequence);
    uint32_t size = kHeaderSize;
    if (data != nullptr && count != 0) {
        size = count + kDataOverhead + kHeaderSize;
        if (size > kBufferSize) {
            return 0;
        }
        p[16] = kRequestMark0;
        p[17] = kRequestMark1;
        std::memcpy(p + kDataOffset, data, count);
        // The buffer is reused; unset, these two bytes would keep an earlier packet's content.
        p[kDataOffset + count] = 0;
        p[kDataOffset + count + 1] = 0;
    }
    // Whatever came before this request cannot answer it: a late or duplicated reply to an
    // earlier one would pass for this one's when it carries sequence number 0.
    if (socket->IsDatagram()) {
        socket->DiscardQueued();
    }
    const int sent = socket->Send(m_SendBuf, static_cast<int>(size), kSendLimitMs, 0);
    devlink::TraceFrame(DX_TRACE_SENT, size > kHeaderSize ? DX_FRAME_DATA : DX_FRAME_COMMAND,
                        m_SendBuf, static_cast<size_t>(std::max(sent, 0)));
    if (sent == static_cast<int>(size)) {
        return 1;
    }
    NoteExchangeFailure(socket, "the request could not be sent");
    return 0;
}

// Returns 1 once the terminal has answered, even with a refusal: *status is then 0 and the callers
// do not retry. 0 means no usable reply or status 253, and the callers may send again.
int CNetLink::ReceiveReply(CNetSocket* socket, uint16_t* status, uint32_t* value,
                           uint8_t* destination, uint32_t length, uint32_t wait) {
    // The reply may sit behind noise or a stale reply; a second receive is made only when the
    // first held no reply at all.
    uint32_t n = 0;
    uint32_t at = 0;
    bool found = false;
    // Each pass may last the full `wait`. With the caller's two attempts, one exchange can spend
    // four waits receiving: 24000 ms for a wait of 6000.
    for (int pass = 0; pass < kExchangeAttempts && !found; ++pass) {
        const int received = socket->Receive(m_RecvBuf, kBufferSize, wait, 0);
        devlink::TraceFrame(DX_TRACE_RECEIVED, DX_FRAME_REPLY, m_RecvBuf,
                            static_cast<size_t>(std::max(received, 0)));
        if (received < static_cast<int>(kReplyHeaderSize)) {
            NoteExchangeFailure(socket,
                                received > 0 ? "the reply was cut short" : "no reply came in time");
            return 0;
        }
        n = static_cast<uint32_t>(received);
        // Tries every offset that leaves room for a header: with 4 stray bytes before a 10-byte
        // reply, n is 14 and the reply is found at 4.
        for (at = 0; at + kReplyHeaderSize <= n; ++at) {
            const uint8_t* r = m_RecvBuf + at;
            // A retry has a new number, so a late reply to the first attempt is passed over unless
            // it carries 0.
            const uint16_t sequence = Get16(r + 8);
            if (r[0] == kReplyMark0 && r[1] == kReplyMark1 &&
                (sequence == 0 || sequence == m_wSequence)) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, Where(socket), "no reply to this request came");
        return 0;
    }
    const uint8_t* r = m_RecvBuf + at;
    const uint8_t s = r[3];
    if (s == kStatusFailed) {
        devlink::NoteFailure(DX_CAUSE_TERMINAL_REFUSED, 0, Where(socket),
                             "the terminal reported a failure (status 253)");
        return 0;
    }
    Store<uint16_t>(status, s == kStatusOk ? 1 : 0);
    Store(value, Get32(r + 4));
    // A refusal needs no data. A block of 1024 needs 1036 bytes from `at` on; that test comes
    // first, so the marks at 10 and 11 are read only from received bytes.
    if (destination != nullptr && length != 0 && s == kStatusOk) {
        // The whole data block must be in this receive.
        if (n - at < length + kReplyDataOffset || r[10] != kRequestMark0 ||
            r[11] != kRequestMark1) {
            devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, Where(socket),
                                 "the reply does not carry the data asked for");
            return 0;
        }
        std::memcpy(destination, r + kReplyDataOffset, length);
    }
    return 1;
}

// *value is input and output: its low 16 bits go out as extra, and the reply's value replaces it
// on success. A command whose reply was lost is sent again, so the terminal may see it twice.
int CNetLink::SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                          uint32_t* value, uint32_t timeout, int32_t /*waitReply*/) {
    const std::shared_ptr<CNetSocket> socket = OperationSocket();
    const uint16_t extra = value != nullptr ? static_cast<uint16_t>(*value) : 0;
    const uint32_t wait = ReplyWait(timeout);
    for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        uint32_t replyValue = 0;
        if (SendPacket(socket.get(), deviceId, command, param, extra, kNoBlock, 0, nullptr) &&
            ReceiveReply(socket.get(), status, &replyValue, nullptr, 0, wait)) {
            Store(value, replyValue);
            return 1;
        }
    }
    return 0;
}

// `value` must not be null. The reply's value replaces it only after a successful exchange, so the
// second attempt sends the same one as the first. A refusal also returns 1 and shows only in
// `status`.
int CNetLink::ReadBlock(CNetSocket* socket, uint8_t* destination, int32_t deviceId, int32_t command,
                        uint32_t param, uint16_t block, uint32_t count, uint16_t* status,
                        uint32_t* value, uint32_t wait) {
    for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        uint32_t replyValue = 0;
        if (SendPacket(socket, deviceId, command, param, static_cast<uint16_t>(*value), block,
                       count, nullptr) &&
            ReceiveReply(socket, status, &replyValue, destination, count, wait)) {
            *value = replyValue;
            return 1;
        }
    }
    return 0;
}

// The data travels with the request and the reply's header is enough, so ReceiveReply gets no
// destination. Both attempts send the same `extra`.
int CNetLink::WriteBlock(CNetSocket* socket, const uint8_t* source, int32_t deviceId,
                         int32_t command, uint32_t param, uint16_t block, uint32_t count,
                         uint16_t* status, uint16_t extra, uint32_t* replyValue, uint32_t wait) {
    for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        if (SendPacket(socket, deviceId, command, param, extra, block, count, source) &&
            ReceiveReply(socket, status, replyValue, nullptr, 0, wait)) {
            return 1;
        }
    }
    return 0;
}

// Runs the block walk for reads and writes. `lastValue` is a reference because `exchange` changes
// that variable during the walk; a copy would hand back the starting value. A length of 0 sends
// nothing and returns 1 with status 1, even without a connection.
template <typename Exchange>
int CNetLink::Transfer(const void* buffer, uint32_t length, int32_t blockSize,
                       devlink::BlockProgress rule, HPROGRESSWND progressWindow,
                       const uint32_t& lastValue, uint16_t* status, uint32_t* value,
                       Exchange exchange) {
    std::shared_ptr<CNetSocket> socket;
    if (!BeginTransfer(buffer, blockSize, &socket)) {
        return 0;
    }
    const devlink::BlockOutcome outcome = devlink::WalkBlocks(
        TransferLength(length), static_cast<uint32_t>(blockSize), rule, progressWindow,
        [&](uint32_t index, uint32_t at, uint32_t count) {
            uint16_t s = 0;
            const bool exchanged =
                exchange(socket.get(), static_cast<uint16_t>(index), at, count, &s) != 0;
            // A refused block stops the walk and Transfer returns 1 with *status 0; a failed one
            // returns 0 and leaves the outputs alone.
            return devlink::OutcomeOf(exchanged, s);
        });
    return devlink::FinishTransfer(outcome, lastValue, status, value);
}

// For 2500 bytes in blocks of 1024 the window gets 41, 82, 123 and a closing 100. Blocks read
// before a failure stay in the buffer.
int CNetLink::ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                       uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                       int32_t blockSize, HPROGRESSWND progressWindow) {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t wait = ReplyWait(timeout);
    // Each block carries the value the previous block's reply returned.
    uint32_t current = value != nullptr ? *value : 0;
    return Transfer(
        buffer, length, blockSize, devlink::BlockProgress::kByBlockSize, progressWindow, current,
        status, value,
        [&](CNetSocket* socket, uint16_t index, uint32_t at, uint32_t count, uint16_t* s) {
            return ReadBlock(socket, out + at, deviceId, command, param, index, count, s, &current,
                             wait);
        });
}

// 2500 bytes in blocks of 1024 report 41, 100, 100: after the second block only 452 are left, less
// than a block.
int CNetLink::WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                        uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                        int32_t blockSize, HPROGRESSWND progressWindow) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint32_t wait = ReplyWait(timeout);
    // Every block repeats the caller's value; the output gets the last reply's.
    const uint16_t extra = value != nullptr ? static_cast<uint16_t>(*value) : 0;
    uint32_t replyValue = 0;
    return Transfer(
        buffer, length, blockSize, devlink::BlockProgress::kFullWhenLessThanABlockLeft,
        progressWindow, replyValue, status, value,
        [&](CNetSocket* socket, uint16_t index, uint32_t at, uint32_t count, uint16_t* s) {
            return WriteBlock(socket, in + at, deviceId, command, param, index, count, s, extra,
                              &replyValue, wait);
        });
}

// One send, no reply and no retry: 1 means the packet was sent, not that the terminal acted on it.
int CNetLink::PowerOff(int32_t deviceId, int32_t command) {
    const std::shared_ptr<CNetSocket> socket = OperationSocket();
    return SendPacket(socket.get(), deviceId, command, 0, 0, kNoBlock, 0, nullptr);
}

int CNetLink::ResolveAddress(char* name) {
    CNetSocket::ResolveHost(name);
    return 1;
}

std::string CNetLink::Where(const CNetSocket* socket) {
    return socket != nullptr ? socket->Peer() + ":" + std::to_string(socket->Port()) : "";
}

// Causes without a sentence of their own, such as a denied permission or a cancel, share the
// default one.
void CNetLink::NoteOpenFailure(int error, const char* address, int32_t port, bool udp) {
    const std::string where = std::string(address) + ":" + std::to_string(port);
    const dx_cause cause = devlink::CauseOfErrno(error);
    std::string message;
    switch (cause) {
        case DX_CAUSE_REFUSED:
            message = "the connection to " + where + " was refused";
            break;
        case DX_CAUSE_NO_ANSWER:
            message = where + " did not accept the connection in time";
            break;
        case DX_CAUSE_BAD_ARGUMENT:
            message = std::string(address) + " is no IPv4 address";
            break;
        case DX_CAUSE_ABSENT:
            message = where + " cannot be reached";
            break;
        default:
            message = std::string(udp ? "a UDP" : "a TCP") + " socket for " + where +
                      " could not be opened";
            break;
    }
    devlink::NoteFailure(cause, error, where, message);
}

// Tests the specific reasons first; `what` is used only when none fits. Without an errno the
// failure counts as no answer. A second attempt's note replaces the first's.
void CNetLink::NoteExchangeFailure(const CNetSocket* socket, const char* what) {
    if (socket == nullptr || !socket->IsOpen()) {
        devlink::NoteFailure(DX_CAUSE_NOT_CONNECTED, 0, Where(socket), "the connection is closed");
        return;
    }
    const int error = socket->LastError();
    if (error == ECONNRESET || error == EPIPE) {
        devlink::NoteFailure(DX_CAUSE_NOT_CONNECTED, error, Where(socket),
                             "the terminal closed the connection");
        return;
    }
    if (error == ECONNREFUSED) {
        devlink::NoteFailure(DX_CAUSE_REFUSED, error, Where(socket),
                             "nothing listens on " + Where(socket));
        return;
    }
    devlink::NoteFailure(error != 0 ? DX_CAUSE_IO_ERROR : DX_CAUSE_NO_ANSWER, error, Where(socket),
                         what);
}
