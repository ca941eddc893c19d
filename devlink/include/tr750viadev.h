/* tr750viadev.h: the C face of the TR750ViaDev device link library (C99, also valid C++).
 *
 * The types here are shared by the C++ class in TR750ViaDev.h (its failure record, cancel and
 * trace members) and by the C functions declared below them. Everything in this header belongs
 * to the library's version node TR750VIADEV_1.1; version 1.0 of the library had none of it. */
#ifndef TR750VIADEV_C_H
#define TR750VIADEV_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result code of an operation that was stopped by a cancel from another thread. The other
 * result codes are those of TR750ViaDev.h (DX_OK = 1, DX_ERR_CONNECT = -2, ...). */
#define DX_ERR_CANCELLED (-10)

/* Why the last operation of an object failed: one of a small fixed list. */
typedef enum dx_cause {
    DX_CAUSE_NONE = 0,              /* the last operation succeeded */
    DX_CAUSE_BAD_ARGUMENT = 1,      /* an argument or setting the operation cannot use */
    DX_CAUSE_NOT_CONNECTED = 2,     /* no connection is open */
    DX_CAUSE_ABSENT = 3,            /* no such port, disk, device or host */
    DX_CAUSE_PERMISSION_DENIED = 4, /* the device or file exists but this user may not open it */
    DX_CAUSE_BUSY = 5,              /* another program holds the port or disk */
    DX_CAUSE_REFUSED = 6,           /* the peer refused the connection (TCP RST, ICMP) */
    DX_CAUSE_NO_ANSWER = 7,         /* nothing answered within the time limit */
    DX_CAUSE_MODEM_NO_CARRIER = 8,  /* the modem said NO CARRIER */
    DX_CAUSE_MODEM_BUSY = 9,        /* the modem said BUSY */
    DX_CAUSE_MODEM_NO_DIALTONE = 10, /* the modem said NO DIALTONE */
    DX_CAUSE_MODEM_NO_ANSWER = 11,  /* the modem said NO ANSWER */
    DX_CAUSE_MODEM_ERROR = 12,      /* the modem said ERROR or gave no usable reply */
    DX_CAUSE_PROTOCOL = 13,         /* the peer answered with a frame that does not fit */
    DX_CAUSE_TERMINAL_REFUSED = 14, /* the terminal answered with status 0 */
    DX_CAUSE_IO_ERROR = 15,         /* the operating system failed a read, write or control call */
    DX_CAUSE_CANCELLED = 16,        /* stopped by a cancel from another thread */
    DX_CAUSE_NO_LINK = 17           /* the link object could not be created */
} dx_cause;

/* The failure record of an object: what the last failed operation met. A success clears it
 * (cause DX_CAUSE_NONE, result DX_OK, error_number 0, empty texts). */
typedef struct dx_failure {
    int32_t result;       /* the operation's result code */
    int32_t cause;        /* a dx_cause */
    int32_t error_number; /* the errno where there was one, else 0 */
    char where[256];      /* the path, port or address concerned, or empty */
    char message[256];    /* one line of English, no trailing newline */
} dx_failure;

/* Direction of a traced frame. */
typedef enum dx_trace_direction { DX_TRACE_SENT = 0, DX_TRACE_RECEIVED = 1 } dx_trace_direction;

/* What a traced frame is. */
typedef enum dx_trace_kind {
    DX_FRAME_COMMAND = 0,         /* a command or request packet or sector */
    DX_FRAME_ACKNOWLEDGEMENT = 1, /* the serial acknowledgement */
    DX_FRAME_REPLY = 2,           /* a reply packet or sector */
    DX_FRAME_DATA = 3,            /* a data block of a read or write */
    DX_FRAME_WAKE_UP = 4,         /* a serial wake-up packet */
    DX_FRAME_MODEM = 5,           /* an AT line sent or a modem reply received */
    DX_FRAME_OTHER = 6            /* bytes that fit none of the above (discarded, stray) */
} dx_trace_kind;

/* One traced frame. `link` is the connection type (1 serial, 2 TCP, 3 UDP, 4 USB serial,
 * 5 USB disk); time_us is CLOCK_MONOTONIC in microseconds. The bytes are valid only during the
 * call. The hook runs on the thread of the operation, with the object's lock held; it must not
 * call back into the same object. */
typedef void (*dx_trace_fn)(void* user, int32_t direction, int32_t link, int32_t kind,
                            uint64_t time_us, const uint8_t* bytes, size_t length);

/* Progress of a read or write, 0 to 100, on the thread of the transfer. */
typedef void (*dx_progress_fn)(void* user, int32_t percent);

#ifdef __cplusplus
}
#endif

#endif /* TR750VIADEV_C_H */
