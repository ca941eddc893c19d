/*
 * Keeps a state beside a device object, in a table keyed by the object's address, and wraps a
 * device call so that its result ends up in that state's failure record. An Operation takes the
 * device lock, becomes the thread's current context and counts itself as running; Finish settles
 * the result and writes the record, and the destructor undoes count and context. One mutex guards
 * the table, and a state has separate ones for its record and its running count. Without a state
 * an operation still runs, but has no record or cancel.
 */
#include "core/Operation.h"

#include <cstdio>
#include <memory>
#include <new>
#include <unordered_map>

#include "net/NetLink.h"
#include "platform/PortDatabase.h"
#include "serial/SerialLink.h"
#include "ums/UmsLink.h"

namespace devlink {
namespace {

using StateTable = std::unordered_map<const CTR750ViaDev*, std::unique_ptr<ObjectState>>;

std::mutex g_statesMutex;
// Constant-initialised, so it is valid before the table is built and after it is destroyed: an
// object torn down after the library's statics (or after an unload) finds no table, not a dead
// one, and works on without a state.
constinit StateTable* g_states = nullptr;

// Built when the library is loaded, destroyed when it is unloaded: the states go with it.
class StateTableHolder {
public:
    StateTableHolder() { g_states = &m_table; }
    // The body runs before m_table is destroyed, so the pointer is already null when the states
    // are freed.
    ~StateTableHolder() {
        const std::lock_guard<std::mutex> hold(g_statesMutex);
        g_states = nullptr;
    }
    StateTableHolder(const StateTableHolder&) = delete;
    StateTableHolder& operator=(const StateTableHolder&) = delete;

private:
    StateTable m_table;
};
// Must stay below g_statesMutex: statics of one file are destroyed in reverse order, so the mutex
// still exists when this destructor locks it.
StateTableHolder g_stateTable;

// What a failure says when no link noted more.
const char* DefaultMessage(int32_t result) {
    switch (result) {
        case DX_NO_ADDRESS:
            return "no address was given";
        case DX_ERR_CONNECT:
            return "no connection is open";
        case DX_ERR_SEND:
            return "the command or data could not be delivered";
        case DX_ERR_READ:
            return "the data could not be read";
        case DX_ERR_REFUSED:
            return "the terminal refused the request (status 0)";
        case DX_ERR_NO_LINK:
            return "the link object could not be created";
        case DX_ERR_CANCELLED:
            return "the operation was cancelled";
        default:
            return "the operation failed";
    }
}

// Send and read failures share the default: DX_ERR_SEND without a note keeps its own text from
// DefaultMessage but gets DX_CAUSE_NO_ANSWER.
dx_cause DefaultCause(int32_t result) {
    switch (result) {
        case DX_NO_ADDRESS:
            return DX_CAUSE_BAD_ARGUMENT;
        case DX_ERR_CONNECT:
            return DX_CAUSE_NOT_CONNECTED;
        case DX_ERR_REFUSED:
            return DX_CAUSE_TERMINAL_REFUSED;
        case DX_ERR_NO_LINK:
            return DX_CAUSE_NO_LINK;
        case DX_ERR_CANCELLED:
            return DX_CAUSE_CANCELLED;
        default:
            return DX_CAUSE_NO_ANSWER;
    }
}

}  // namespace

// The table lock is released on return, so the pointer is good only until RemoveState or the end
// of the table; the device must outlive its use.
ObjectState* StateOf(const CTR750ViaDev* device) {
    const std::lock_guard<std::mutex> hold(g_statesMutex);
    if (g_states == nullptr) {
        return nullptr;
    }
    const auto found = g_states->find(device);
    return found != g_states->end() ? found->second.get() : nullptr;
}

void AddState(const CTR750ViaDev* device) {
    auto state = std::unique_ptr<ObjectState>(new (std::nothrow) ObjectState);
    if (!state) {
        return;  // the object works without: no record, no cancel, no trace
    }
    state->interrupt.Create();
    const std::lock_guard<std::mutex> hold(g_statesMutex);
    if (g_states == nullptr) {
        return;
    }
    // If the insert throws, the move has not happened yet: `state` still owns the object and frees
    // it on return.
    try {
        (*g_states)[device] = std::move(state);
    } catch (const std::bad_alloc&) {
    }
}

void RemoveState(const CTR750ViaDev* device) {
    // Declared outside the block so that the state is destroyed after the table lock is released.
    std::unique_ptr<ObjectState> state;
    {
        const std::lock_guard<std::mutex> hold(g_statesMutex);
        if (g_states == nullptr) {
            return;
        }
        const auto found = g_states->find(device);
        if (found == g_states->end()) {
            return;
        }
        state = std::move(found->second);
        g_states->erase(found);
    }
}

void RecordFailure(const CTR750ViaDev* device, int32_t result, dx_cause cause,
                   std::string_view message) {
    ObjectState* state = StateOf(device);
    if (state == nullptr) {
        return;
    }
    dx_failure record{};
    record.result = result;
    record.cause = cause;
    CopyText(record.message, sizeof record.message, message);
    const std::lock_guard<std::mutex> hold(state->recordMutex);
    state->record = record;
}

void RestoreRecord(const CTR750ViaDev* device, const dx_failure& record) {
    ObjectState* state = StateOf(device);
    if (state == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> hold(state->recordMutex);
    state->record = record;
}

}  // namespace devlink

CTR750ViaDev::Operation::Operation(CTR750ViaDev& device, int32_t link)
    : m_device(device),
      m_lock(device.m_hMutex),
      m_state(devlink::StateOf(&device)),
      m_previousContext(nullptr),
      m_interruptScope(m_state != nullptr ? &m_state->interrupt : nullptr) {
    m_context.state = m_state;
    m_context.link = link != 0 ? link : (Held() ? device.m_nConnected : 0);
    m_previousContext = devlink::SwapCurrentOperation(&m_context);
    if (m_state != nullptr && Held()) {
        const std::lock_guard<std::mutex> hold(m_state->runningMutex);
        // What cancelled the previous operation does not reach this one.
        if (m_state->running == 0 && m_state->interrupt.IsSet()) {
            // Cleared only when nothing else is counted: for an operation started inside another,
            // running is already 1 and a pending cancel stays set for both. DX_CancelOperation
            // takes the same mutex, so no cancel falls between this clear and the count.
            m_state->interrupt.Clear();
        }
        ++m_state->running;
        m_counted = true;
    }
}

CTR750ViaDev::Operation::~Operation() {
    // m_lock is still held here, since members are destroyed after this body. An operation that
    // never got the lock was not counted and must not lower the count.
    if (m_counted) {
        const std::lock_guard<std::mutex> hold(m_state->runningMutex);
        --m_state->running;
    }
    devlink::SwapCurrentOperation(m_previousContext);
}

std::optional<int32_t> CTR750ViaDev::Operation::StartConnect() {
    if (!Held()) {
        return DX_ERR_CONNECT;
    }
    if (m_device.m_nConnected != 0) {
        return DX_OK;
    }
    const int32_t type = m_context.link;
    // The callback ignores the link, so DX_OK means just that the pointer for this type is set.
    // InnerCreateClass overwrites that pointer without deleting the old link, so it may run only
    // when there is none.
    const auto hasLink = [&] { return OnLink(type, [](auto*) { return DX_OK; }) == DX_OK; };
    if (!hasLink()) {
        m_device.InnerCreateClass(type);
        if (!hasLink()) {
            return DX_ERR_NO_LINK;
        }
    }
    return std::nullopt;
}

int32_t CTR750ViaDev::Operation::FinishConnect(int32_t deviceId) {
    m_device.m_nDeviceId = deviceId;
    m_device.m_nConnected = m_context.link;
    m_device.m_nCallType = m_context.link;
    return Finish(DX_OK);
}

int32_t CTR750ViaDev::Operation::Finish(int32_t result) {
    const bool failed = result != DX_OK;
    // Only failures change: an operation that succeeds despite a late cancel keeps DX_OK.
    if (failed && Cancelled()) {
        result = DX_ERR_CANCELLED;
    }
    Record(result);
    return result;
}

void CTR750ViaDev::Operation::Record(int32_t result) {
    if (m_state == nullptr) {
        return;
    }
    dx_failure record{};
    record.result = result;
    if (result != DX_OK) {
        const devlink::FailureNote& note = m_context.note;
        // These three results keep their default cause and text even if a step left a note; a
        // cancelled read, say, reports the cancel and not the noted read error.
        const bool noted = note.cause != DX_CAUSE_NONE && result != DX_ERR_CANCELLED &&
                           result != DX_ERR_REFUSED && result != DX_ERR_NO_LINK;
        record.cause = noted ? note.cause : devlink::DefaultCause(result);
        record.error_number = noted ? note.error : 0;
        std::snprintf(record.message, sizeof record.message, "%s",
                      noted ? note.message : devlink::DefaultMessage(result));
        // A note of the operation names its place, whatever the cause.
        std::snprintf(record.where, sizeof record.where, "%s", note.where);
    }
    const std::lock_guard<std::mutex> hold(m_state->recordMutex);
    m_state->record = record;
}
