/*
 * Keeps one pointer per thread to the context of the operation running there, so link code can
 * report a failure or a traced frame without being handed a device object. Whoever starts an
 * operation swaps its context in and must put the previous one back at the end, or an outer
 * operation on the same thread would lose its notes. A note is copied into the context.
 */
#include "linkbase/OperationContext.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace devlink {
namespace {

thread_local OperationContext* t_context = nullptr;

uint64_t MonotonicMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000U +
           static_cast<uint64_t>(ts.tv_nsec) / 1000U;
}

}  // namespace

// `size` must be at least 1, because size - 1 would wrap at 0. Of a 300-byte text, a 256-byte
// field keeps 255 bytes and the zero.
void CopyText(char* to, size_t size, std::string_view text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

OperationContext* CurrentOperation() {
    return t_context;
}

OperationContext* SwapCurrentOperation(OperationContext* context) {
    OperationContext* previous = t_context;
    t_context = context;
    return previous;
}

void NoteFailure(dx_cause cause, int error, std::string_view where, std::string_view message) {
    OperationContext* context = t_context;
    // Link code may run outside an operation; its note is then dropped.
    if (context == nullptr) {
        return;
    }
    context->note.cause = cause;
    context->note.error = error;
    CopyText(context->note.where, sizeof context->note.where, where);
    CopyText(context->note.message, sizeof context->note.message, message);
}

dx_cause CauseOfErrno(int error) {
    switch (error) {
        case 0:
            return DX_CAUSE_NONE;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ENOTTY:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return DX_CAUSE_ABSENT;
        case EACCES:
        case EPERM:
        case EROFS:
            return DX_CAUSE_PERMISSION_DENIED;
        case EBUSY:
        case EWOULDBLOCK:
            return DX_CAUSE_BUSY;
        case ECONNREFUSED:
            return DX_CAUSE_REFUSED;
        case ETIMEDOUT:
            return DX_CAUSE_NO_ANSWER;
        case ECANCELED:
            return DX_CAUSE_CANCELLED;
        case EINVAL:
        case EADDRNOTAVAIL:
            return DX_CAUSE_BAD_ARGUMENT;
        default:
            return DX_CAUSE_IO_ERROR;
    }
}

// Relies on TraceFrame's tests: the state and the hook are used here unchecked.
void TraceFrameSlow(const OperationContext& context, dx_trace_direction direction,
                    dx_trace_kind kind, const void* bytes, size_t length) {
    context.state->hook(context.state->hookUser, direction, context.link, kind,
                        MonotonicMicroseconds(), static_cast<const uint8_t*>(bytes), length);
}

}  // namespace devlink
