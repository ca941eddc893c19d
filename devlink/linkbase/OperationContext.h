// What a link reports to the operation it runs under, without knowing which device object that
// is: why it failed (NoteFailure) and every frame it sent or received (TraceFrame).
//
// The state of a device object lives beside it (the dispatcher keeps the table); while an
// operation runs, its thread sees that state as the current context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/Interrupt.h"
#include "tr750viadev.h"

namespace devlink {

// What the failure record of one object holds, and what only operations touch.
struct ObjectState {
    platform::Interrupt interrupt;
    // Operations of this object now running (more than one only when one is nested in a host
    // callback on the same thread). Changed, and read by a cancel, under runningMutex: a cancel
    // that comes as an operation ends can then never reach the next one.
    std::mutex runningMutex;
    int running = 0;
    // Written only under the object's lock, read by the operation's thread.
    dx_trace_fn hook = nullptr;
    void* hookUser = nullptr;

    // The record; its own small mutex, so that a reader on another thread never waits for the
    // object's lock.
    mutable std::mutex recordMutex;
    dx_failure record{};
};

// What the running operation noted about its failure.
struct FailureNote {
    dx_cause cause = DX_CAUSE_NONE;
    int error = 0;
    char where[sizeof(dx_failure::where)] = {};
    char message[sizeof(dx_failure::message)] = {};
};

// The context of the operation running on this thread.
struct OperationContext {
    ObjectState* state = nullptr;
    int32_t link = 0;  // connection type the frames travel on
    FailureNote note;
};

OperationContext* CurrentOperation();
// Makes `context` the thread's current one (null: none); returns the one it replaces.
OperationContext* SwapCurrentOperation(OperationContext* context);

// The running operation failed for `cause`; a later note of the same operation replaces it.
// `error` is the errno or 0; `where` the path, port or address (may be empty).
void NoteFailure(dx_cause cause, int error, std::string_view where, std::string_view message);
// The cause an errno stands for.
dx_cause CauseOfErrno(int error);
// `text` cut to fit `size` bytes with its terminating zero.
void CopyText(char* to, size_t size, std::string_view text);

// A frame for the trace hook; costs a thread-local load and a test when no hook is set.
void TraceFrameSlow(const OperationContext& context, dx_trace_direction direction,
                    dx_trace_kind kind, const void* bytes, size_t length);
inline void TraceFrame(dx_trace_direction direction, dx_trace_kind kind, const void* bytes,
                       size_t length) {
    const OperationContext* context = CurrentOperation();
    if (context != nullptr && context->state != nullptr && context->state->hook != nullptr &&
        length != 0) {
        TraceFrameSlow(*context, direction, kind, bytes, length);
    }
}

}  // namespace devlink
