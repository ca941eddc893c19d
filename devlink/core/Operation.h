// What an operation of a device object carries besides its arguments: the object's failure
// record, its interrupt and its trace hook, and the way the dispatcher reaches the link of the
// open connection.
//
// The state lives beside the object (a table keyed by its address, filled by the constructor
// and emptied by the destructor), so the exported class keeps its layout. While an operation runs,
// its thread sees the object's state as the current context (linkbase/OperationContext.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "TR750ViaDev.h"
#include "core/DeviceLock.h"
#include "linkbase/OperationContext.h"
#include "platform/Interrupt.h"
#include "tr750viadev.h"

class CSerialLink;
class CNetLink;
class CUmsLink;

namespace devlink {

ObjectState* StateOf(const CTR750ViaDev* device);
void AddState(const CTR750ViaDev* device);
void RemoveState(const CTR750ViaDev* device);

// Writes the record of `device` outside an operation (the dialog, which takes no lock): cause
// DX_CAUSE_NONE clears it.
void RecordFailure(const CTR750ViaDev* device, int32_t result, dx_cause cause,
                   std::string_view message);

// Puts back a record read earlier with DX_GetLastFailure.
void RestoreRecord(const CTR750ViaDev* device, const dx_failure& record);

}  // namespace devlink

// One exported operation: holds the object's lock, makes the object's state the thread's context
// (interrupt, failure notes, trace), and on Finish turns the result into the failure record.
class __attribute__((visibility("hidden"))) CTR750ViaDev::Operation {
public:
    // `link`: the connection type the operation works on (the one being connected, or
    // m_nConnected once the lock is held when 0 is given).
    Operation(CTR750ViaDev& device, int32_t link);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool Held() const { return m_lock.Held(); }
    bool Cancelled() const { return m_state != nullptr && m_state->interrupt.IsSet(); }

    // Records `result` (a success clears the record) and returns it; a failure of a cancelled
    // operation becomes DX_ERR_CANCELLED.
    int32_t Finish(int32_t result);

    // The first steps of every connect (of the type given at construction), under the lock:
    // without the lock DX_ERR_CONNECT; with a connection already open DX_OK at once; the link is
    // created when there is none (DX_ERR_NO_LINK when it cannot be). nullopt: go on with the
    // connect.
    std::optional<int32_t> StartConnect();
    // The connection is open to terminal `deviceId`: recorded as the open and the configured
    // type, and the operation finished with DX_OK.
    int32_t FinishConnect(int32_t deviceId);

    // Calls `call` with the link of the open connection (CSerialLink*, CNetLink* or CUmsLink*)
    // and returns its result; DX_ERR_CONNECT without a connection, DX_ERR_NO_LINK without the
    // link object.
    template <typename Call>
    int32_t OnCurrentLink(Call&& call) {
        return OnLink(m_device.m_nConnected, std::forward<Call>(call));
    }

private:
    // OnCurrentLink for the connection type `type`.
    template <typename Call>
    int32_t OnLink(int32_t type, Call&& call) {
        switch (type) {
            case CALL_SERIAL:
            case CALL_USBSERIAL:
                return m_device.m_pSerialLink != nullptr ? call(m_device.m_pSerialLink)
                                                         : DX_ERR_NO_LINK;
            case CALL_TCP:
            case CALL_UDP:
                return m_device.m_pNetLink != nullptr ? call(m_device.m_pNetLink) : DX_ERR_NO_LINK;
            case CALL_UMS:
                return m_device.m_pUmsLink != nullptr ? call(m_device.m_pUmsLink) : DX_ERR_NO_LINK;
            default:
                return DX_ERR_CONNECT;
        }
    }

    void Record(int32_t result);

    CTR750ViaDev& m_device;
    LockGuard m_lock;
    devlink::ObjectState* m_state;
    devlink::OperationContext m_context;
    devlink::OperationContext* m_previousContext;
    platform::InterruptScope m_interruptScope;
    bool m_counted = false;
};
