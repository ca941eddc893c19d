#include "serial/SerialLink.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "linkbase/BlockWalk.h"
#include "linkbase/ByteOrder.h"
#include "linkbase/OperationContext.h"
#include "platform/Interrupt.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"
#include "platform/Tick.h"

namespace {

using devlink::GetLe16;
using devlink::GetLe32;
using devlink::kMaxAvailable;
using devlink::kNoBlock;
using devlink::kPauseMs;
using devlink::PutLe16;
using devlink::PutLe32;
using devlink::Sum16;
using platform::LineControl;
using platform::LineSettings;
using platform::Parity;
using platform::StopBits;

constexpr uint32_t kSupportedRates[] = {1200,  2400,  4800,   9600,   19200, 38400,
                                        56000, 57600, 115200, 128000, 256000};
constexpr uint32_t kDefaultRate = 9600;
// The settings text is read into a 20-byte buffer.
constexpr size_t kSettingsTextMax = 19;
constexpr size_t kStopBitOffset = 5;  // from the comma: ",n,8,1"

constexpr uint32_t kOpenTimeoutMs = 500;
constexpr uint32_t kDefaultConnectTimeout = 3000;
constexpr uint32_t kFactorStep = 3001;
constexpr uint32_t kCommandWriteMs = 1000;
constexpr uint32_t kDataWriteMs = 3000;
constexpr uint32_t kReadBlockAckMs = 3000;
constexpr uint32_t kWritePerByteMs = 2;
constexpr uint32_t kReadAllowanceBase = 19200;
constexpr uint32_t kUnknownRateAllowanceMs = 10;
constexpr uint32_t kRecoveryPauseMs = 10;
constexpr int kAttempts = 3;

constexpr uint8_t kSync1 = 0x55;
constexpr uint8_t kSync2 = 0xAA;
constexpr uint8_t kAckSync1 = 0x5A;
constexpr uint8_t kAckSync2 = 0xA5;
constexpr uint8_t kAckCode = 0x03;
constexpr uint8_t kStatusAccepted = 1;

// A command packet whose every byte from offset 1 to 13 is 0xAA; 0x08F7 is its checksum.
constexpr uint8_t kWakeUp[CSerialLink::kCommandPacketSize] = {
    0x55, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xF7, 0x08};

bool IsSupportedRate(int rate) {
    return std::find(std::begin(kSupportedRates), std::end(kSupportedRates),
                     static_cast<uint32_t>(rate)) != std::end(kSupportedRates) &&
           rate > 0;
}

// The text's first field as a supported baud rate; 0 when there is no comma or the rate is not
// one we support.
uint32_t RateField(const std::string& text) {
    if (text.find(',') == std::string::npos) {
        return 0;
    }
    const int rate = platform::ParseLeadingInt(text.c_str());
    return IsSupportedRate(rate) ? static_cast<uint32_t>(rate) : 0;
}

std::optional<std::string> SettingsText(int32_t port) {
    auto text = platform::PortDatabase::SettingsText(port);
    if (text && text->size() > kSettingsTextMax) {
        text->resize(kSettingsTextMax);
    }
    return text;
}

// What the direct and the modem configuration write alike: binary, 8 data bits, no flow control.
void SetCommonFields(LineSettings& line, uint32_t rate) {
    line.baudRate = rate;
    line.binary = true;
    line.ctsFlow = false;
    line.dsrFlow = false;
    line.txContinueOnXoff = false;
    line.xonXoffOut = false;
    line.xonXoffIn = false;
    line.discardNulls = false;
    line.byteSize = 8;
}

uint8_t LowByte(int32_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

CSerialLink::CSerialLink() = default;

// Disconnecting is the dispatcher's job; a port still open closes with the object all the same.
CSerialLink::~CSerialLink() = default;

int CSerialLink::Open(int32_t port, int32_t modem, const char* phoneNumber, int32_t dialWait,
                      int32_t timeout) {
    // A number that does not fit the dial line, or would end it, is refused before anything is
    // sent.
    if (modem != 0 && !CModem::IsDialString(phoneNumber)) {
        devlink::NoteFailure(DX_CAUSE_BAD_ARGUMENT, 0, "", "the number to dial is no dial string");
        return 0;
    }
    if (IsOpen()) {
        Close();
    }
    // Answers still owed on this port (a power-off's, a cancelled command's) may come in after the
    // reconnect: the first exchange takes them, as on the connection that owed them. A dialled
    // call, or another port, owes nothing.
    if (port != m_nPort || modem != 0 || m_bModem != 0) {
        m_owedBytes = 0;
        m_owedWindowMs = 0;
    }
    m_bModem = modem;
    const std::string device = platform::PortDatabase::DevicePath(port);
    if (!m_hComm.Open(device)) {
        NoteOpenFailure(errno, device);
        return 0;
    }
    // Nothing of ours is queued yet; what waits to be read is an earlier user's, or answers owed.
    PurgeReceived();
    // Time-outs with the factor and rate left by the previous connection; the modem's lines
    // run under them.
    if (const auto openLimits = ProgramTimeouts(kOpenTimeoutMs)) {
        m_nPort = port;
        const uint32_t ms = timeout == 0 ? kDefaultConnectTimeout : static_cast<uint32_t>(timeout);
        m_nTimeoutFactor = static_cast<int32_t>(ms / kFactorStep + 1);
        const int lineSet = modem != 0 ? ConfigureModemPort(port) : ConfigurePort(port);
        if (lineSet == 0) {
            devlink::NoteFailure(
                DX_CAUSE_BAD_ARGUMENT, 0, device,
                "the line settings of COM" + std::to_string(port) + " cannot be set on " + device);
        } else if (modem == 0 ||
                   m_modem.Dial({m_hComm, *openLimits, device}, phoneNumber, dialWait) != 0) {
            return 1;
        }
    }
    if (modem != 0) {
        m_modem.CloseEvents();
    }
    m_hComm.Close();
    return 0;
}

int CSerialLink::Close() {
    if (!IsOpen()) {
        return 1;
    }
    // Our last packet may still be on its way out: let it leave, within the write limit it was
    // given (the time-outs last programmed). Only
    // what a device refuses to take is thrown away, so that the close does not hang on it.
    if (!m_hComm.WaitTransmitEmpty(m_timeouts.writeConstantMs)) {
        m_hComm.PurgeTransmit();
    }
    m_hComm.SetDtr(false);
    m_hComm.PurgeReceive();
    if (m_bModem != 0) {
        m_modem.Close();
    }
    return m_hComm.Close() ? 1 : 0;
}

int CSerialLink::ConfigurePort(int32_t port) {
    LineSettings line = m_hComm.Settings();
    uint32_t rate = kDefaultRate;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    // No settings text: 9600 baud, no parity, one stop bit, and no rate recorded.
    if (const auto text = SettingsText(port)) {
        rate = RateField(*text);
        if (rate == 0) {
            return 0;
        }
        m_dwBaudRate = rate;
        const size_t comma = text->find(',');
        // n, e or o; m, s, upper case and anything else are refused.
        constexpr Parity kParities[] = {Parity::None, Parity::Even, Parity::Odd};
        const size_t letter = comma + 1 < text->size()
                                  ? std::string_view("neo").find((*text)[comma + 1])
                                  : std::string_view::npos;
        if (letter == std::string_view::npos) {
            return 0;
        }
        parity = kParities[letter];
        // The data-bit field is not read: the line always runs 8 data bits.
        const size_t at = comma + kStopBitOffset;
        const char stop = at < text->size() ? (*text)[at] : 0;
        if (stop != '1' && stop != '2') {
            return 0;
        }
        stopBits = stop == '2' ? StopBits::Two : StopBits::One;
    }
    SetCommonFields(line, rate);
    line.parityCheck = parity != Parity::None;
    line.dtr = LineControl::Disable;
    line.dsrSensitivity = false;
    line.replaceErrors = false;
    line.rts = LineControl::Disable;
    line.abortOnError = true;
    line.xonLimit = 0;
    line.xoffLimit = 0;
    line.parity = parity;
    line.stopBits = stopBits;
    line.xonChar = 0;
    line.xoffChar = 1;
    line.errorChar = 0;
    line.eofChar = 0;
    line.evtChar = 0;
    return m_hComm.Apply(line) ? 1 : 0;
}

int CSerialLink::ConfigureModemPort(int32_t port) {
    LineSettings line = m_hComm.Settings();
    uint32_t rate = kDefaultRate;
    // Parity and stop bits of the text do not matter: a modem line runs 8-N-1.
    if (const auto text = SettingsText(port)) {
        rate = RateField(*text);
        if (rate == 0) {
            return 0;
        }
    }
    m_dwBaudRate = rate;
    // Replacement of bad bytes, abort-on-error and the special characters stay as read.
    SetCommonFields(line, rate);
    line.parityCheck = false;
    line.dtr = LineControl::Enable;
    line.dsrSensitivity = true;
    line.rts = LineControl::Enable;
    line.xonLimit = 100;
    line.xoffLimit = 100;
    line.parity = Parity::None;
    line.stopBits = StopBits::One;
    line.xonChar = 0;
    line.xoffChar = 0;
    // Should the call end with the port's last close, the modem still sees DTR drop.
    line.hangUpOnClose = true;
    return m_hComm.Apply(line) ? 1 : 0;
}

CSerialLink::CommTimeouts CSerialLink::LimitsFor(uint32_t ms) const {
    const uint64_t constant = static_cast<uint64_t>(ms) * static_cast<uint32_t>(m_nTimeoutFactor);
    return {.readPerByteMs = ReadPerByteMs(),
            .readConstantMs = constant,
            .writePerByteMs = kWritePerByteMs,
            .writeConstantMs = constant};
}

std::optional<CSerialLink::CommTimeouts> CSerialLink::ProgramTimeouts(uint32_t ms) {
    if (!IsOpen()) {
        return std::nullopt;
    }
    m_timeouts = LimitsFor(ms);
    return m_timeouts;
}

int CSerialLink::SetTimeouts(uint32_t ms) {
    return ProgramTimeouts(ms) ? 1 : 0;
}

int CSerialLink::ReadAvailable(uint8_t* buffer) {
    const uint32_t got = devlink::ReadWaiting(m_hComm, buffer, kMaxAvailable, m_timeouts);
    Received(got);
    return static_cast<int>(got);
}

uint32_t CSerialLink::ReadBytes(void* buffer, uint32_t bytes, const CommTimeouts& limits) {
    const uint32_t got = m_hComm.Read(buffer, bytes, limits.ReadLimit(bytes));
    Received(got);
    return got;
}

uint32_t CSerialLink::ReadPerByteMs() const {
    return m_dwBaudRate == 0 ? kUnknownRateAllowanceMs : kReadAllowanceBase / m_dwBaudRate;
}

uint64_t CSerialLink::ReadLimit(uint32_t bytes, uint32_t ms) const {
    return LimitsFor(ms).ReadLimit(bytes);
}

void CSerialLink::PurgeReceived() {
    Received(m_hComm.BytesWaiting());
    m_hComm.PurgeReceive();
}

// The terminal answers every command packet, a power-off too, and in order; the frames carry no
// sequence number. So the link counts the answer bytes each packet that left is owed and the
// bytes that arrive (read or purged). What is still owed when an exchange ends (a power-off's
// answer, an attempt's answer that came too late for it) is collected before the next exchange
// purges and sends, so it can never be taken for that exchange's answer. The wait ends as soon as
// the bytes are in; when they do not come, it ends once the line has been quiet for as long as
// the exchange that owes them would have waited for its answer. An exchange whose answers all
// came in time owes nothing and the next one starts at once.
void CSerialLink::Owe(uint32_t bytes, uint64_t windowMs) {
    m_owedBytes += bytes;
    m_owedWindowMs = std::max(m_owedWindowMs, windowMs);
}

void CSerialLink::Received(uint32_t bytes) {
    if (bytes == 0) {
        return;
    }
    m_owedBytes -= std::min(bytes, m_owedBytes);
    m_lastTraffic = platform::TickCount();
}

void CSerialLink::CollectOwedAnswers() {
    // A cancelled operation leaves the debt to the next one.
    if (platform::Interrupted()) {
        return;
    }
    uint8_t sink[kAckSize + kReplySize];
    while (m_owedBytes > 0) {
        const uint64_t left = platform::TicksLeft(m_lastTraffic, m_owedWindowMs);
        if (left == 0) {
            break;
        }
        const uint32_t want = std::min<uint32_t>(m_owedBytes, sizeof sink);
        const uint32_t got = m_hComm.Read(sink, want, left);
        Received(got);
        // Short: the window passed without the rest, or the port hung up.
        if (got < want) {
            break;
        }
    }
    m_owedBytes = 0;
    m_owedWindowMs = 0;
}

uint32_t CSerialLink::WriteBytes(const void* buffer, uint32_t bytes, const CommTimeouts& limits) {
    return m_hComm.Write(buffer, bytes, limits.WriteLimit(bytes));
}

bool CSerialLink::SettleAfterWrite(uint32_t start, uint32_t bytes, const CommTimeouts& limits) {
    platform::SleepMs(kPauseMs);
    // The bytes must have left within the write limit, counted from the write's start, as a
    // write that completes only once its bytes are out would have to.
    const bool left =
        m_hComm.WaitTransmitEmpty(platform::TicksLeft(start, limits.WriteLimit(bytes)));
    if (left) {
        m_lastTraffic = platform::TickCount();
    } else {
        // The caller is told the packet failed: none of it may reach the terminal later, behind
        // the retry or the next command.
        m_hComm.PurgeTransmit();
    }
    platform::SleepMs(kPauseMs);
    return left;
}

uint32_t CSerialLink::Scaled(uint32_t ms) const {
    const uint64_t scaled = static_cast<uint64_t>(ms) * static_cast<uint32_t>(m_nTimeoutFactor);
    return static_cast<uint32_t>(std::min<uint64_t>(scaled, UINT32_MAX));
}

int CSerialLink::SendCommandPacket(uint8_t deviceId, uint8_t command, uint32_t param,
                                   uint16_t value, uint16_t blockIndex, uint16_t blockLength) {
    uint8_t packet[kCommandPacketSize];
    packet[0] = kSync1;
    packet[1] = kSync2;
    packet[2] = deviceId;
    packet[3] = command;
    PutLe32(packet + 4, param);
    PutLe16(packet + 8, value);
    PutLe16(packet + 10, blockIndex);
    PutLe16(packet + 12, blockLength);
    PutLe16(packet + 14, Sum16(packet, 14));
    // Whatever an earlier exchange left in the receive queue is dropped here. Our own output is
    // never flushed: every write has left the port (or been flushed) before the link goes on.
    PurgeReceived();
    const auto limits = ProgramTimeouts(kCommandWriteMs);
    if (!limits) {
        return 0;
    }
    platform::SleepMs(kPauseMs);
    const uint32_t start = platform::TickCount();
    const uint32_t written = WriteBytes(packet, sizeof packet, *limits);
    devlink::TraceFrame(DX_TRACE_SENT, DX_FRAME_COMMAND, packet, written);
    const bool left = SettleAfterWrite(start, sizeof packet, *limits);
    if (written == sizeof packet && left) {
        return 1;
    }
    if (written != 0 && platform::Interrupted()) {
        // Cancelled while it left: it may still reach the terminal, which then answers it.
        Owe(kAckSize + kReplySize,
            ReadLimit(kAckSize, kCommandWriteMs) + ReadLimit(kReplySize, kCommandWriteMs));
    }
    NoteLineFailure("the command packet did not leave");
    return 0;
}

bool CSerialLink::ReceiveFrame(uint8_t* frame, uint32_t size, uint32_t waitMs, dx_trace_kind kind,
                               const char* missing) {
    const auto limits = ProgramTimeouts(waitMs);
    if (!limits) {
        return false;
    }
    const uint32_t got = ReadBytes(frame, size, *limits);
    devlink::TraceFrame(DX_TRACE_RECEIVED, kind, frame, got);
    if (got != size) {
        MissedFrame(missing);
        return false;
    }
    return true;
}

int CSerialLink::ReceiveAck(uint8_t deviceId, uint32_t waitMs) {
    uint8_t ack[kAckSize];
    // A missing acknowledgement leaves the reply still due after it.
    if (!ReceiveFrame(ack, sizeof ack, waitMs, DX_FRAME_ACKNOWLEDGEMENT,
                      "no acknowledgement came in time")) {
        return 0;
    }
    // The last two bytes carry nothing we use.
    if (ack[0] == kAckSync1 && ack[1] == kAckSync2 && ack[2] == deviceId && ack[3] == kAckCode) {
        return 1;
    }
    devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, PortDevice(), "the acknowledgement does not fit");
    return 0;
}

int CSerialLink::ReceiveReply(uint8_t deviceId, uint16_t* status, uint32_t* result,
                              uint32_t waitMs) {
    uint8_t reply[kReplySize];
    if (!ReceiveFrame(reply, sizeof reply, waitMs, DX_FRAME_REPLY, "no reply came in time")) {
        return 0;
    }
    if (reply[0] != kSync2 || reply[1] != kSync1 || reply[2] != deviceId ||
        GetLe16(reply + 8) != Sum16(reply, 8)) {
        devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, PortDevice(), "the reply does not fit");
        return 0;
    }
    // A refusal is still a valid reply.
    if (status != nullptr) {
        *status = reply[3] == kStatusAccepted ? 1 : 0;
    }
    if (result != nullptr) {
        *result = GetLe32(reply + 4);
    }
    return 1;
}

int CSerialLink::SendDataPacket(uint8_t deviceId, const uint8_t* data, uint32_t length) {
    m_Buffer[0] = kSync1;
    m_Buffer[1] = kSync2;
    m_Buffer[2] = deviceId;
    std::memcpy(m_Buffer + 3, data, length);
    PutLe16(m_Buffer + 3 + length, Sum16(m_Buffer, length + 3));
    // No purge: the terminal's acknowledgement has been read, nothing else is due.
    const auto limits = ProgramTimeouts(kDataWriteMs);
    if (!limits) {
        return 0;
    }
    const uint32_t total = length + 5;
    const uint32_t start = platform::TickCount();
    devlink::TraceFrame(DX_TRACE_SENT, DX_FRAME_DATA, m_Buffer, total);
    uint32_t written = 0;
    if (m_bSmallWrites == 1) {
        // A failed piece is not repeated; the count tells.
        for (uint32_t at = 0; at < total; at += kSmallWrite) {
            written += WriteBytes(m_Buffer + at, std::min(total - at, kSmallWrite), *limits);
        }
    } else {
        written = WriteBytes(m_Buffer, total, *limits);
    }
    const bool left = SettleAfterWrite(start, total, *limits);
    if (written == total && left) {
        return 1;
    }
    if (written != 0 && platform::Interrupted()) {
        Owe(kReplySize, ReadLimit(kReplySize, kDataWriteMs));
    }
    NoteLineFailure("the data packet did not leave");
    return 0;
}

int CSerialLink::ReceiveDataPacket(uint8_t deviceId, uint8_t* data, uint32_t length,
                                   uint32_t waitMs) {
    if (!ReceiveFrame(m_Buffer, length + 5, waitMs, DX_FRAME_DATA, "no data packet came in time")) {
        return 0;
    }
    if (m_Buffer[0] != kSync1 || m_Buffer[1] != kSync2 || m_Buffer[2] != deviceId) {
        devlink::NoteFailure(DX_CAUSE_PROTOCOL, 0, PortDevice(), "the data packet does not fit");
        return 0;
    }
    // Copied before the check: after a bad checksum the caller's buffer holds the unverified
    // bytes until a later attempt replaces them; a failed read says so by its result.
    std::memcpy(data, m_Buffer + 3, length);
    return GetLe16(m_Buffer + 3 + length) == Sum16(m_Buffer, length + 3) ? 1 : 0;
}

int CSerialLink::WriteBlock(const uint8_t* data, uint8_t deviceId, uint8_t command, uint32_t param,
                            uint16_t blockIndex, uint16_t blockLength, uint16_t* status,
                            uint32_t* value, uint32_t waitMs) {
    const auto carried = static_cast<uint16_t>(*value);
    CollectOwedAnswers();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (SendCommandPacket(deviceId, command, param, carried, blockIndex, blockLength) == 0) {
            return 0;
        }
        Owe(kAckSize + kReplySize, ReadLimit(kAckSize, waitMs) + ReadLimit(kReplySize, waitMs));
        if (ReceiveAck(deviceId, waitMs) == 0) {
            continue;
        }
        if (SendDataPacket(deviceId, data, blockLength) == 0) {
            return 0;
        }
        uint32_t result = 0;
        if (ReceiveReply(deviceId, status, &result, waitMs) != 0) {
            *value = result;
            return 1;
        }
    }
    return 0;
}

int CSerialLink::ReadBlock(uint8_t* data, uint8_t deviceId, uint8_t command, uint32_t param,
                           uint16_t blockIndex, uint16_t blockLength, uint16_t* status,
                           uint32_t* value, uint32_t waitMs) {
    const auto carried = static_cast<uint16_t>(*value);
    const uint32_t dataPacket = blockLength + 5U;
    CollectOwedAnswers();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (SendCommandPacket(deviceId, command, param, carried, blockIndex, blockLength) == 0) {
            return 0;
        }
        Owe(kAckSize + kReplySize + dataPacket, ReadLimit(kAckSize, kReadBlockAckMs) +
                                                    ReadLimit(kReplySize, waitMs) +
                                                    ReadLimit(dataPacket, waitMs));
        // The acknowledgement's wait does not follow the caller's time-out.
        if (ReceiveAck(deviceId, kReadBlockAckMs) == 0) {
            continue;
        }
        uint32_t result = 0;
        if (ReceiveReply(deviceId, status, &result, waitMs) == 0) {
            continue;
        }
        if (*status != 1) {
            m_owedBytes -= std::min(dataPacket, m_owedBytes);
        }
        // A refusal comes without data.
        if (*status == 1 && ReceiveDataPacket(deviceId, data, blockLength, waitMs) == 0) {
            continue;
        }
        *value = result;
        return 1;
    }
    return 0;
}

int CSerialLink::SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                             uint32_t* value, uint32_t timeout) {
    const uint8_t id = LowByte(deviceId);
    const uint16_t carried = value != nullptr ? static_cast<uint16_t>(*value) : 0;
    const uint32_t waitMs = Scaled(timeout);
    CollectOwedAnswers();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (SendCommandPacket(id, LowByte(command), param, carried, kNoBlock, 0) == 0) {
            return 0;
        }
        Owe(kAckSize + kReplySize, ReadLimit(kAckSize, waitMs) + ReadLimit(kReplySize, waitMs));
        if (ReceiveAck(id, waitMs) == 0) {
            continue;
        }
        uint32_t result = 0;
        if (ReceiveReply(id, status, &result, waitMs) != 0) {
            if (value != nullptr) {
                *value = result;
            }
            return 1;
        }
    }
    return 0;
}

template <typename Byte, typename Block>
int CSerialLink::Transfer(Byte* data, uint32_t length, int32_t deviceId, int32_t command,
                          uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                          int32_t blockSize, HPROGRESSWND progressWindow, Block block) {
    // Lengths past 2 GiB would read as negative and "succeed" without moving a byte; blocks
    // must fit the packet buffer.
    if (data == nullptr || length > INT32_MAX || blockSize <= 0 || blockSize > kMaxBlock) {
        return 0;
    }
    const uint8_t id = LowByte(deviceId);
    const uint8_t code = LowByte(command);
    const uint32_t waitMs = Scaled(timeout);
    uint32_t running = value != nullptr ? *value : 0;
    const devlink::BlockOutcome outcome = devlink::WalkBlocks(
        length, static_cast<uint32_t>(blockSize), devlink::BlockProgress::kByBlockSize,
        progressWindow, [&](uint32_t index, uint32_t at, uint32_t blockLength) {
            uint16_t blockStatus = 0;
            const bool exchanged =
                block(data + at, id, code, param, static_cast<uint16_t>(index),
                      static_cast<uint16_t>(blockLength), &blockStatus, &running, waitMs) != 0;
            return devlink::OutcomeOf(exchanged, blockStatus);
        });
    return devlink::FinishTransfer(outcome, running, status, value);
}

int CSerialLink::ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                          uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                          int32_t blockSize, HPROGRESSWND progressWindow) {
    // A failed block ends the read.
    return Transfer(static_cast<uint8_t*>(buffer), length, deviceId, command, param, status, value,
                    timeout, blockSize, progressWindow,
                    [this](auto... block) { return ReadBlock(block...); });
}

int CSerialLink::WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                           uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                           int32_t blockSize, HPROGRESSWND progressWindow) {
    return Transfer(static_cast<const uint8_t*>(buffer), length, deviceId, command, param, status,
                    value, timeout, blockSize, progressWindow, [this](auto... block) {
                        if (WriteBlock(block...) != 0) {
                            return 1;
                        }
                        // A failed block gets one more exchange on a line set up afresh (a
                        // cancelled one none). A modem line keeps the modem's settings: the
                        // direct line's would drop DTR, and the modem the call with it.
                        if (platform::Interrupted()) {
                            return 0;
                        }
                        const int lineSet =
                            m_bModem != 0 ? ConfigureModemPort(m_nPort) : ConfigurePort(m_nPort);
                        if (lineSet == 0) {
                            return 0;
                        }
                        platform::SleepMs(kRecoveryPauseMs);
                        return WriteBlock(block...);
                    });
}

int CSerialLink::PowerOn() {
    CollectOwedAnswers();
    PurgeReceived();
    platform::SleepMs(kPauseMs);
    int repeat = 30;
    if (m_dwBaudRate == 1200 || m_dwBaudRate == 2400) {
        repeat = 20;
    } else if (m_dwBaudRate == 4800) {
        repeat = 25;
    }
    // Back to back with the time-outs the previous operation left: the burst programs none of
    // its own. The packets are queued at once and leave as the line takes them; the burst is
    // over when the last has left, within the limits of its writes. The next command's waits
    // start after that, not before. Once the line has taken nothing for one packet's write
    // limit, the packets behind cannot leave in theirs either: the burst ends there, and what is
    // left of it is dropped. So does a cancel.
    const CommTimeouts left = m_timeouts;
    const uint64_t packetLimit = left.WriteLimit(sizeof kWakeUp);
    int queued = 0;
    while (queued < repeat && WriteBytes(kWakeUp, sizeof kWakeUp, left) == sizeof kWakeUp) {
        devlink::TraceFrame(DX_TRACE_SENT, DX_FRAME_WAKE_UP, kWakeUp, sizeof kWakeUp);
        ++queued;
    }
    if (queued < repeat ||
        !m_hComm.WaitTransmitEmpty(static_cast<uint64_t>(repeat) * packetLimit, packetLimit)) {
        m_hComm.PurgeTransmit();
    }
    platform::SleepMs(kPauseMs);
    return 1;
}

int CSerialLink::PowerOff(int32_t deviceId, int32_t command) {
    CollectOwedAnswers();
    if (SendCommandPacket(LowByte(deviceId), LowByte(command), 0, 0, kNoBlock, 0) == 0) {
        return 0;
    }
    // Not awaited here: the next exchange collects the answer, under the limits the command
    // packet's time-outs give a read.
    Owe(kAckSize + kReplySize,
        ReadLimit(kAckSize, kCommandWriteMs) + ReadLimit(kReplySize, kCommandWriteMs));
    return 1;
}

std::string CSerialLink::PortDevice() const {
    return platform::PortDatabase::DevicePath(m_nPort);
}

void CSerialLink::NoteOpenFailure(int error, const std::string& device) {
    const dx_cause cause = devlink::CauseOfErrno(error);
    std::string message;
    switch (cause) {
        case DX_CAUSE_ABSENT:
            message = device + " does not exist or is no serial port";
            break;
        case DX_CAUSE_PERMISSION_DENIED:
            message = "permission denied: " + device;
            break;
        case DX_CAUSE_BUSY:
            message = device + " is in use by another program";
            break;
        default:
            message = device + " could not be opened";
            break;
    }
    devlink::NoteFailure(cause, error, device, message);
}

void CSerialLink::NoteLineFailure(const char* what) {
    devlink::NoteFailure(IsOpen() ? DX_CAUSE_IO_ERROR : DX_CAUSE_NOT_CONNECTED, 0, PortDevice(),
                         what);
}

void CSerialLink::MissedFrame(const char* what) {
    // A cancelled exchange's answer stays owed (see Owe) and is collected by the next exchange.
    if (!platform::Interrupted()) {
        devlink::NoteFailure(DX_CAUSE_NO_ANSWER, 0, PortDevice(), what);
    }
}
