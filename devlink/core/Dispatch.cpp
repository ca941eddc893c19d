// The exported operations: each takes the object's lock, calls one operation of the link that
// the open connection's type selects, and turns its answer into a result code.
#include <cxxabi.h>

#include <cerrno>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "TR750ViaDev.h"
#include "core/DeviceLock.h"
#include "core/Operation.h"
#include "net/NetLink.h"
#include "platform/PortDatabase.h"
#include "platform/Tick.h"
#include "serial/SerialLink.h"
#include "ums/UmsLink.h"

namespace {

// Drives the three links through one pattern. The connect functions open a link, keep what they
// used in the object's members and end in FinishConnect; later operations reach the open link
// through OnCurrentLink, which hands the lambda a pointer of the link's own type, so differences
// between links are settled at compile time. Commands and data transfers meet in RunExchange, and
// link calls go through Guarded, which turns an exception into the failure value 0. DX_ConnectComm
// and DX_DisConnect belong together: the second restores the port's default baud rate that the
// first replaced, using m_nOpenPort and m_nSavedBaudRate.
constexpr uint32_t kDefaultCommandTimeout = 6000;
// This and the command default replace a timeout of exactly 0 in RunExchange. Any other value is
// passed on as given, however small.
constexpr uint32_t kDefaultDataTimeout = 9000;
// The two minimums are lower bounds for connecting, not defaults: a timeout of 1000 becomes 3000
// on a serial line and 5000 on the network.
constexpr int32_t kMinSerialTimeout = 3000;
constexpr int32_t kMinNetTimeout = 5000;
constexpr uint32_t kSettleMs = 100;
constexpr size_t kPhoneBufferSize = 256;
// Stays below the buffer size, so a number cut at this length is still followed by zeros from the
// cleared buffer.
constexpr size_t kMaxPhoneChars = 254;
constexpr int32_t kCloseAfterCommand = 177;

// A link call that throws counts as a failed link call; nothing crosses the interface. The
// unwinding of a thread that is cancelled or exits inside the call is no exception: it goes on
// (releasing the lock on its way), or the process would abort. That unwinding carries no
// exception object, so the reference caught is null by design.
template <typename Call>
__attribute__((no_sanitize("null"), noinline)) int Guarded(Call&& call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        // This handler has to stand before catch (...), which would otherwise take the unwinding
        // and end it.
        throw;
    } catch (...) {
        // 0 is what the links give for failure, so callers need one test for a refused call and
        // for a thrown one.
        return 0;
    }
}

// Why SetCOMMBaudRate gave `old` (0 or less) for COM`port`.
void NotePortDefaultsFailure(int32_t port, int32_t old) {
    const std::string device = platform::PortDatabase::DevicePath(port);
    // The sign separates the two failures: 0 for a port that does not exist, below 0 for a port
    // database that could not be written.
    if (old == 0) {
        devlink::NoteFailure(DX_CAUSE_ABSENT, ENOENT, device,
                             "COM" + std::to_string(port) + " (" + device + ") does not exist");
        return;
    }
    const std::string file = platform::PortDatabase::FilePath();
    devlink::NoteFailure(DX_CAUSE_IO_ERROR, 0, file,
                         "the port database " + file + " could not be written");
}

// The link calls of one exchange, by link kind. The mass-storage link takes the low bytes of the
// terminal number and command code and no block size.
template <typename Link>
int SendCommandOn(Link* link, int32_t deviceId, int32_t command, uint32_t param, uint16_t* s,
                  uint32_t* v, uint32_t timeout) {
    // The choice must be made with if constexpr: the links take different argument lists, and a
    // plain if would make each branch compile for each link type.
    if constexpr (std::is_same_v<Link, CNetLink>) {
        return link->SendCommand(deviceId, command, param, s, v, timeout, 1);
    } else if constexpr (std::is_same_v<Link, CUmsLink>) {
        // Only the low byte survives the mask: terminal 300 goes out as 44, which is 300 - 256.
        return link->SendCommand(static_cast<uint8_t>(deviceId & 0xFF),
                                 static_cast<uint8_t>(command & 0xFF), param, s, v, timeout);
    } else {
        return link->SendCommand(deviceId, command, param, s, v, timeout);
    }
}

template <typename Link>
int TransferOn(Link* link, bool toTerminal, int32_t deviceId, int32_t command, void* buffer,
               uint32_t length, uint32_t param, uint16_t* s, uint32_t* v, uint32_t timeout,
               int32_t blockSize, HPROGRESSWND progressWindow) {
    // The mass-storage link also orders its arguments differently from the other two. Serial and
    // network share one signature and get the block size.
    if constexpr (std::is_same_v<Link, CUmsLink>) {
        const auto id = static_cast<uint8_t>(deviceId & 0xFF);
        const auto code = static_cast<uint8_t>(command & 0xFF);
        return toTerminal
                   ? link->WriteData(buffer, length, id, code, param, s, v, timeout, progressWindow)
                   : link->ReadData(buffer, length, id, code, param, s, v, timeout, progressWindow);
    } else {
        return toTerminal ? link->WriteData(buffer, length, deviceId, command, param, s, v, timeout,
                                            blockSize, progressWindow)
                          : link->ReadData(buffer, length, deviceId, command, param, s, v, timeout,
                                           blockSize, progressWindow);
    }
}

// True for command 177 with 32, 40 or 52 in the upper half of param. With param 0x00200005 the
// shift gives 0x20, which is 32, so the link closes; a plain 32 has an upper half of 0 and leaves
// it open.
bool ClosesNetLink(int32_t command, uint32_t param) {
    const uint32_t high = param >> 16;
    return command == kCloseAfterCommand && (high == 32 || high == 52 || high == 40);
}

// Status and value reach the caller only once the terminal answered (result 1 or -6).
int32_t FinishExchange(uint16_t s, uint32_t v, uint16_t* status, uint32_t* value) {
    if (status != nullptr) {
        *status = s;
    }
    if (value != nullptr) {
        *value = v;
    }
    // Status 0 is a refusal by the terminal although the exchange itself worked. Both outputs are
    // already written by then, so the caller can read the value that came with DX_ERR_REFUSED.
    return s == 0 ? DX_ERR_REFUSED : DX_OK;
}

// One exchange with the terminal on the open link: the value sent starts from `*value`, a zero
// `timeout` takes `defaultTimeout`, and `exchange(link, &s, &v, timeout)` gives the link's result.
template <typename Op, typename Exchange>
int32_t RunExchange(Op& op, uint32_t timeout, uint32_t defaultTimeout, uint16_t* status,
                    uint32_t* value, Exchange exchange) {
    if (!op.Held()) {
        return op.Finish(DX_ERR_CONNECT);
    }
    // The link works on local copies, so a failed exchange leaves the caller's variables as they
    // were.
    uint32_t v = value != nullptr ? *value : 0;
    // Starting at 0 means that a link call which succeeds without filling in a status counts as
    // refused.
    uint16_t s = 0;
    if (timeout == 0) {
        timeout = defaultTimeout;
    }
    const int32_t result =
        op.OnCurrentLink([&](auto* link) -> int32_t { return exchange(link, &s, &v, timeout); });
    // Leaves before FinishExchange, which is the one place that writes the caller's status and
    // value.
    if (result != DX_OK) {
        return op.Finish(result);
    }
    return op.Finish(FinishExchange(s, v, status, value));
}

}  // namespace

int32_t CTR750ViaDev::TM_OpenCommPort(int32_t /*unused*/) {
    switch (m_nCallType) {
        case CALL_SERIAL:
            // The stored settings hold no phone number for this call, so it is a direct line with
            // no dial wait.
            return DX_ConnectComm(m_nDeviceId, m_nCommPort, m_nBaudRate, nullptr, 0, m_nTimeout);
        case CALL_TCP:
        case CALL_UDP:
            return DX_ConnectNet(m_nDeviceId, m_szIpAddress, m_nNetPort,
                                 m_nCallType == CALL_UDP ? 1 : 0, m_nTimeout);
        case CALL_USBSERIAL:
        case CALL_UMS: {
            // Both USB settings take the same route, whichever of the two is stored: the disk link
            // first, the USB serial device only if that fails.
            if (DX_ConnectUMS(m_nDeviceId) == DX_OK) {
                return DX_OK;
            }
            // Copied now because the DX_ConnectUSB call below leaves its own failure in the
            // object's record.
            dx_failure disk{};
            DX_GetLastFailure(&disk);
            const int32_t result = DX_ConnectUSB(m_nDeviceId);
            // Without a USB serial device, what kept the disk out is the better answer.
            if (result != DX_OK && DX_GetLastFailure(nullptr) == DX_CAUSE_ABSENT &&
                disk.cause != DX_CAUSE_ABSENT) {
                // For example, a disk that was there but denied permission is reported as that,
                // not as an absent serial device. If the disk was absent too, the serial attempt's
                // record stands.
                devlink::RestoreRecord(this, disk);
            }
            return result;
        }
        default:
            // Takes no lock, as the connects it calls take it themselves.
            devlink::RecordFailure(this, DX_ERR_CONNECT, DX_CAUSE_BAD_ARGUMENT,
                                   "the configured connection type " + std::to_string(m_nCallType) +
                                       " is none of 1 to 5");
            return DX_ERR_CONNECT;
    }
}

int32_t CTR750ViaDev::DX_ConnectComm(int32_t deviceId, int32_t port, int32_t baudRate,
                                     const char* phoneNumber, int32_t dialWait, int32_t timeout) {
    Operation op(*this, CALL_SERIAL);
    if (const auto done = op.StartConnect()) {
        return op.Finish(*done);
    }
    // Kept for DX_DisConnect, which needs the port number to put the old default rate back.
    m_nOpenPort = port;
    // Changes the port's default rate before the port is opened and answers with the former rate,
    // or with 0 or less on failure.
    const int32_t old = SetCOMMBaudRate(port, baudRate);
    m_nSavedBaudRate = old;
    if (old <= 0) {
        NotePortDefaultsFailure(port, old);
        return op.Finish(DX_ERR_CONNECT);
    }
    // Nothing was changed, so nothing is to be restored: 9600 requested and 9600 found saves 0.
    // With 19200 found, 19200 stays saved and DX_DisConnect writes it back.
    if (old == baudRate) {
        m_nSavedBaudRate = 0;
    }
    char phone[kPhoneBufferSize] = {};
    int32_t modem = 0;
    // An empty number counts as none, so the modem flag stays 0 and the line is opened directly.
    if (phoneNumber != nullptr && phoneNumber[0] != 0) {
        modem = 1;
        std::strncpy(phone, phoneNumber, kMaxPhoneChars);
    }
    if (timeout < kMinSerialTimeout) {
        timeout = kMinSerialTimeout;
    }
    // Stores the raised value, which TM_OpenCommPort will use next time. This happens before the
    // open, so it holds even when the open fails.
    m_nTimeout = timeout;
    if (Guarded([&] { return m_pSerialLink->Open(port, modem, phone, dialWait, timeout); }) == 0) {
        return op.Finish(DX_ERR_CONNECT);
    }
    m_pSerialLink->m_bSmallWrites = m_bSmallWrites;
    // Stored only once the port is open, so a failed attempt does not replace the configured rate.
    m_nBaudRate = baudRate;
    return op.FinishConnect(deviceId);
}

int32_t CTR750ViaDev::DX_ConnectNet(int32_t deviceId, const char* address, int32_t port,
                                    int32_t udp, int32_t timeout) {
    // Only 1 means UDP. The flag for the link is derived from this type again below, so the link
    // and the object agree on the protocol.
    const int32_t type = udp == 1 ? CALL_UDP : CALL_TCP;
    Operation op(*this, type);
    if (const auto done = op.StartConnect()) {
        return op.Finish(*done);
    }
    // A missing address has its own result code, so the caller can tell it from a connection that
    // failed.
    if (address == nullptr) {
        return op.Finish(DX_NO_ADDRESS);
    }
    if (timeout < kMinNetTimeout) {
        timeout = kMinNetTimeout;
    }
    const int32_t udpFlag = type == CALL_UDP ? 1 : 0;
    if (Guarded([&] { return m_pNetLink->Open(address, port, timeout, udpFlag); }) == 0) {
        return op.Finish(DX_ERR_CONNECT);
    }
    // A cancel during the settling pause still leaves nothing open.
    if (platform::SleepUnlessInterrupted(kSettleMs)) {
        // The link is already open at this point, but FinishConnect has not run, so it has to be
        // closed here.
        Guarded([&] { return m_pNetLink->Close(); });
        return op.Finish(DX_ERR_CONNECT);
    }
    // TM_OpenCommPort passes the stored address itself: copying it onto itself would overlap.
    if (address != m_szIpAddress) {
        std::strncpy(m_szIpAddress, address, sizeof m_szIpAddress - 1);
        // strncpy writes no terminator when the address fills the space it was given, so the last
        // byte is set explicitly.
        m_szIpAddress[sizeof m_szIpAddress - 1] = 0;
    }
    // Address and port are stored only after the open and the pause succeeded; a failed attempt
    // keeps the previous ones.
    m_nNetPort = port;
    return op.FinishConnect(deviceId);
}

int32_t CTR750ViaDev::DX_ConnectUSB(int32_t deviceId) {
    Operation op(*this, CALL_USBSERIAL);
    if (const auto done = op.StartConnect()) {
        return op.Finish(*done);
    }
    m_nOpenPort = 0;
    const int32_t port = FindUsbSerialPort();
    if (port <= 0) {
        devlink::NoteFailure(DX_CAUSE_ABSENT, 0, "",
                             "no USB serial device of the terminal's IDs is present");
        return op.Finish(DX_ERR_CONNECT);
    }
    // Opens without modem, number or timeout, and the default rate of the port is not touched. The
    // port found is not stored as the configured one here, so the serial settings keep their own
    // port.
    if (Guarded([&] { return m_pSerialLink->Open(port, 0, nullptr, 0, 0); }) == 0) {
        return op.Finish(DX_ERR_CONNECT);
    }
    m_pSerialLink->m_bSmallWrites = m_bSmallWrites;
    return op.FinishConnect(deviceId);
}

int32_t CTR750ViaDev::DX_ConnectUMS(int32_t deviceId) {
    Operation op(*this, CALL_UMS);
    if (const auto done = op.StartConnect()) {
        return op.Finish(*done);
    }
    // Open is given nothing to look for; the device number matters only to FinishConnect.
    if (Guarded([&] { return m_pUmsLink->Open(); }) == 0) {
        return op.Finish(DX_ERR_CONNECT);
    }
    return op.FinishConnect(deviceId);
}

void CTR750ViaDev::DX_DisConnect(int32_t /*unused*/) {
    Operation op(*this, 0);
    if (op.Held()) {
        // The link is closed before the port's default rate is written back.
        op.OnCurrentLink(
            [&](auto* link) -> int32_t { return Guarded([&] { return link->Close(); }); });
        if (m_nConnected == CALL_SERIAL || m_nConnected == CALL_USBSERIAL) {
            // Above 0 only if a serial connect replaced a different rate; 0 and the negative
            // failure values leave the port database alone.
            if (m_nSavedBaudRate > 0) {
                SetCOMMBaudRate(m_nOpenPort, m_nSavedBaudRate);
            }
            m_nOpenPort = 0;
            m_nSavedBaudRate = 0;
        }
    }
    // Cleared last, because the choice of link and the serial test above both depend on the
    // connection type.
    m_nConnected = 0;
}

void CTR750ViaDev::DX_PowerOnAllDevice() {
    Operation op(*this, 0);
    if (!op.Held()) {
        return;
    }
    op.OnCurrentLink(
        [&](auto* link) -> int32_t { return Guarded([&] { return link->PowerOn(); }); });
}

int32_t CTR750ViaDev::DX_PowerOffDevice(int32_t deviceId, int32_t command) {
    Operation op(*this, 0);
    if (!op.Held()) {
        return op.Finish(DX_ERR_CONNECT);
    }
    return op.Finish(op.OnCurrentLink([&](auto* link) -> int32_t {
        // The result is taken before the network link is closed, so the closing cannot change the
        // answer. That link is closed whether or not the power-off succeeded.
        const int ok = Guarded([&] { return link->PowerOff(deviceId, command); });
        if constexpr (std::is_same_v<std::remove_pointer_t<decltype(link)>, CNetLink>) {
            Guarded([&] { return link->Close(); });
        }
        return ok != 0 ? DX_OK : DX_ERR_SEND;
    }));
}

int32_t CTR750ViaDev::DX_SendCommandToTM(int32_t deviceId, int32_t command, uint32_t param,
                                         uint16_t* status, uint32_t* value, uint32_t timeout) {
    Operation op(*this, 0);
    return RunExchange(
        op, timeout, kDefaultCommandTimeout, status, value,
        [&](auto* link, uint16_t* s, uint32_t* v, uint32_t limit) -> int32_t {
            const int ok =
                Guarded([&] { return SendCommandOn(link, deviceId, command, param, s, v, limit); });
            if constexpr (std::is_same_v<std::remove_pointer_t<decltype(link)>, CNetLink>) {
                // Closes only after a command that went through; a failed one leaves the link as
                // it is. The result is already fixed in ok, so a failing close is not reported.
                if (ok != 0 && ClosesNetLink(command, param)) {
                    Guarded([&] { return link->Close(); });
                }
            }
            return ok != 0 ? DX_OK : DX_ERR_SEND;
        });
}

int32_t CTR750ViaDev::DX_ReadDataFromTM(int32_t deviceId, int32_t command, void* buffer,
                                        uint32_t length, uint32_t param, uint16_t* status,
                                        uint32_t* value, uint32_t timeout,
                                        HPROGRESSWND progressWindow) {
    return TransferData(false, deviceId, command, buffer, length, param, status, value, timeout,
                        progressWindow);
}

int32_t CTR750ViaDev::DX_WriteDataToTM(int32_t deviceId, int32_t command, void* buffer,
                                       uint32_t length, uint32_t param, uint16_t* status,
                                       uint32_t* value, uint32_t timeout,
                                       HPROGRESSWND progressWindow) {
    return TransferData(true, deviceId, command, buffer, length, param, status, value, timeout,
                        progressWindow);
}

// Serves both directions: toTerminal picks the link's write or read call and, on failure, the
// matching result code. A read that fails gives DX_ERR_READ, a write DX_ERR_SEND.
int32_t CTR750ViaDev::TransferData(bool toTerminal, int32_t deviceId, int32_t command, void* buffer,
                                   uint32_t length, uint32_t param, uint16_t* status,
                                   uint32_t* value, uint32_t timeout, HPROGRESSWND progressWindow) {
    Operation op(*this, 0);
    return RunExchange(op, timeout, kDefaultDataTimeout, status, value,
                       [&](auto* link, uint16_t* s, uint32_t* v, uint32_t limit) -> int32_t {
                           const int ok = Guarded([&] {
                               // The block size comes from the object, not from the caller, and
                               // TransferOn leaves it out for the mass-storage link.
                               return TransferOn(link, toTerminal, deviceId, command, buffer,
                                                 length, param, s, v, limit, m_nBlockSize,
                                                 progressWindow);
                           });
                           if (ok != 0) {
                               return DX_OK;
                           }
                           return toTerminal ? DX_ERR_SEND : DX_ERR_READ;
                       });
}

// Uses no open connection: the lookup is a static call of the network link. It works in place, so
// name must be a writable buffer of 256 bytes holding a terminated text.
int32_t CTR750ViaDev::DX_ConnectGetIp(char* name) {
    Operation op(*this, 0);
    if (!op.Held()) {
        return op.Finish(DX_ERR_CONNECT);
    }
    if (name == nullptr) {
        devlink::NoteFailure(DX_CAUSE_BAD_ARGUMENT, 0, "", "no name buffer was given");
        return op.Finish(DX_ERR_CONNECT);
    }
    if (Guarded([&] { return CNetLink::ResolveAddress(name); }) == 0) {
        return op.Finish(DX_ERR_CONNECT);
    }
    // Pauses only after a successful lookup; a failed one returns at once. The Operation is still
    // alive here, so the pause falls inside it.
    platform::SleepMs(kSettleMs);
    return op.Finish(DX_OK);
}
