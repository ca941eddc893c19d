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
    DX_CAUSE_NONE = 0,               /* the last operation succeeded */
    DX_CAUSE_BAD_ARGUMENT = 1,       /* an argument or setting the operation cannot use */
    DX_CAUSE_NOT_CONNECTED = 2,      /* no connection is open */
    DX_CAUSE_ABSENT = 3,             /* no such port, disk, device or host */
    DX_CAUSE_PERMISSION_DENIED = 4,  /* the device or file exists but this user may not open it */
    DX_CAUSE_BUSY = 5,               /* another program holds the port or disk */
    DX_CAUSE_REFUSED = 6,            /* the peer refused the connection (TCP RST, ICMP) */
    DX_CAUSE_NO_ANSWER = 7,          /* nothing answered within the time limit */
    DX_CAUSE_MODEM_NO_CARRIER = 8,   /* the modem said NO CARRIER */
    DX_CAUSE_MODEM_BUSY = 9,         /* the modem said BUSY */
    DX_CAUSE_MODEM_NO_DIALTONE = 10, /* the modem said NO DIALTONE */
    DX_CAUSE_MODEM_NO_ANSWER = 11,   /* the modem said NO ANSWER */
    DX_CAUSE_MODEM_ERROR = 12,       /* the modem said ERROR or gave no usable reply */
    DX_CAUSE_PROTOCOL = 13,          /* the peer answered with a frame that does not fit */
    DX_CAUSE_TERMINAL_REFUSED = 14,  /* the terminal answered with status 0 */
    DX_CAUSE_IO_ERROR = 15,          /* the operating system failed a read, write or control call */
    DX_CAUSE_CANCELLED = 16,         /* stopped by a cancel from another thread */
    DX_CAUSE_NO_LINK = 17            /* the link object could not be created */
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

/* ---- The C functions ----
 *
 * One dx_device is one CTR750ViaDev: one connection at a time, the same operations, the same
 * result codes (DX_OK = 1, DX_NO_ADDRESS = 0, DX_ERR_CONNECT = -2, DX_ERR_SEND = -3,
 * DX_ERR_READ = -4, DX_ERR_REFUSED = -6, DX_ERR_NO_LINK = -9, DX_ERR_CANCELLED). Every function
 * runs on the calling thread; the ones marked "blocks" wait for the object's lock (held by
 * another thread's running operation) and then for their link, up to the link's time limits.
 * Operations of one object from several threads are serialised; different objects never wait
 * for each other. A null device gives DX_ERR_CONNECT (nothing for the functions without a
 * result). Nothing here keeps a pointer the caller passed, except the trace hook's and the
 * message pump's user data, until they are replaced. */

/* The result codes of TR750ViaDev.h, for C. */
#define DX_RESULT_OK 1
#define DX_RESULT_NO_ADDRESS 0
#define DX_RESULT_ERR_CONNECT (-2)
#define DX_RESULT_ERR_SEND (-3)
#define DX_RESULT_ERR_READ (-4)
#define DX_RESULT_ERR_REFUSED (-6)
#define DX_RESULT_ERR_NO_LINK (-9)
#define DX_RESULT_ERR_CANCELLED DX_ERR_CANCELLED

/* A device object; only pointers to it cross this interface. */
typedef struct dx_device dx_device;

/* The stored settings, as the "COMM Mode" dialog edits them. */
typedef struct dx_settings {
    int32_t call_type;    /* 1 serial, 2 TCP, 3 UDP, 4 USB serial, 5 USB disk */
    int32_t device_id;    /* terminal number */
    int32_t comm_port;    /* COM port number */
    int32_t baud_rate;    /* serial line rate */
    char ip_address[256]; /* terminal address, zero-terminated */
    int32_t net_port;     /* TCP or UDP port */
    int32_t net_password; /* kept, not sent */
    int32_t timeout;      /* connect time-out in ms */
    int32_t reserved;
} dx_settings;

/* Serves the calling thread's user-interface events while the library waits on a socket. */
typedef void (*dx_message_pump_fn)(void* context);

/* The library's version text, "MAJOR.MINOR.PATCH". Static storage; does not block. */
const char* dx_version(void);

/* A device object with the settings of section "TYPE" of `ini_file` (null: defaults, no file).
 * Returns null when memory runs out. Blocks for the file's read only. */
dx_device* dx_create(const char* ini_file);

/* Closes the connection if one is open, writes the settings back to the file named at
 * dx_create, and frees the object. Null does nothing. Blocks (lock, close, file write). No
 * other thread may use the object during or after this call. */
void dx_destroy(dx_device* device);

/* Connects with the stored settings (call type 4 or 5: the USB disk first, then the USB serial
 * port). Returns a result code. Blocks. */
int32_t dx_open_comm_port(dx_device* device);

/* A serial line at `baud_rate` on COM port `port`, directly (phone_number null or empty) or
 * through a Hayes modem that dials `phone_number` and may take `dial_wait` seconds (10 to 60)
 * to connect. A timeout below 3000 ms becomes 3000. Returns a result code; 1 at once when a
 * connection is already open. Blocks, up to the dial wait on a modem. */
int32_t dx_connect_comm(dx_device* device, int32_t device_id, int32_t port, int32_t baud_rate,
                        const char* phone_number, int32_t dial_wait, int32_t timeout);

/* TCP to `address` (dotted IPv4 text), or UDP when udp is 1. A timeout below 5000 ms becomes
 * 5000. Returns a result code; DX_RESULT_NO_ADDRESS for a null address. Blocks (connect, then
 * 100 ms). */
int32_t dx_connect_net(dx_device* device, int32_t device_id, const char* address, int32_t port,
                       int32_t udp, int32_t timeout);

/* The terminal's USB serial port, found by its USB IDs. Returns a result code. Blocks. */
int32_t dx_connect_usb(dx_device* device, int32_t device_id);

/* The terminal's USB disk, found by its signature sector. Returns a result code. Blocks. */
int32_t dx_connect_ums(dx_device* device, int32_t device_id);

/* Closes the open connection, if any. Blocks (lock; a modem call is held 3 s after the dial). */
void dx_disconnect(dx_device* device);

/* Wakes up the terminals on a serial line; does nothing on other links. Blocks (the burst). */
void dx_power_on_all(dx_device* device);

/* Sends power-off command `command` to terminal `device_id`. Returns a result code. Blocks. */
int32_t dx_power_off(dx_device* device, int32_t device_id, int32_t command);

/* One exchange: command code, 32-bit parameter, *value's low 16 bits out, the reply's status
 * and 32-bit value back. status and value may be null; they are written only for DX_RESULT_OK
 * and DX_RESULT_ERR_REFUSED. timeout 0 selects 6000 (ms; polls on the USB disk). Returns a
 * result code. Blocks until the reply or the time-out. */
int32_t dx_send_command(dx_device* device, int32_t device_id, int32_t command, uint32_t param,
                        uint16_t* status, uint32_t* value, uint32_t timeout);

/* Reads `length` bytes of a data area into `buffer`. `progress` (may be null) gets 0 to 100
 * with `progress_user` after each block, on this thread, while the object's lock is held; it
 * may call other functions of the same object. timeout 0 selects 9000. Returns a result code;
 * status and value as for dx_send_command. Blocks until the transfer ends or fails. */
int32_t dx_read_data(dx_device* device, int32_t device_id, int32_t command, void* buffer,
                     uint32_t length, uint32_t param, uint16_t* status, uint32_t* value,
                     uint32_t timeout, dx_progress_fn progress, void* progress_user);

/* Writes `length` bytes from `buffer` to a data area; otherwise as dx_read_data. */
int32_t dx_write_data(dx_device* device, int32_t device_id, int32_t command, const void* buffer,
                      uint32_t length, uint32_t param, uint16_t* status, uint32_t* value,
                      uint32_t timeout, dx_progress_fn progress, void* progress_user);

/* Replaces the host name in `name` (zero-terminated, `size` bytes of room) by its dotted IPv4
 * address when it resolves and the address fits; leaves it as it was otherwise. Returns
 * DX_RESULT_OK (also for a name that does not resolve), DX_RESULT_ERR_CONNECT for a null
 * name, a size of 0 or a name without its zero within `size`. Needs no connection. Blocks
 * (the lookup, then 100 ms). */
int32_t dx_connect_get_ip(dx_device* device, char* name, size_t size);

/* show nonzero: the "COMM Mode" dialog edits the stored settings (Set keeps them; closing
 * keeps nothing); without a display or the dialog's plug-in nothing is shown. show 0: no
 * window. Then *settings (may be null) receives the settings as they stand. Returns the
 * terminal number, or DX_RESULT_ERR_CONNECT for a null device. Blocks while the window is
 * open. Takes no lock: call it while no other thread uses the object. */
int32_t dx_show_com_property_dialog(dx_device* device, int show, dx_settings* settings);

/* The failure record of the last operation of `device`: *failure (may be null) receives it.
 * Returns its cause (DX_CAUSE_NONE after a success, or for a null device, whose record reads
 * as empty). Does not block: the record has a lock of its own, held only to copy it. */
int32_t dx_last_failure(const dx_device* device, dx_failure* failure);

/* From any thread: the operation now running on `device` returns DX_ERR_CANCELLED within 50 ms
 * (cause DX_CAUSE_CANCELLED). A cancelled exchange leaves the connection open and usable; a
 * cancelled connect leaves nothing open; with nothing running this does nothing, also to the
 * next operation. Does not block. To close a connection another thread is using, cancel, then
 * disconnect. */
void dx_cancel(dx_device* device);

/* Every frame sent and received on the links of `device` goes to `hook` with `user` (null hook:
 * none, at no cost), on the operation's thread with the object's lock held; the hook must not
 * call functions of the same object. Blocks for the object's lock. */
void dx_set_trace(dx_device* device, dx_trace_fn hook, void* user);

/* The baud rate in the port database's settings text of COM port `port` (9600 when it has
 * none): the rate to connect at when the user names none. Does not block beyond the file's
 * read. */
int32_t dx_port_baud_rate(int32_t port);

/* "DX_OK", "DX_ERR_CONNECT", ... for a result code; "unknown" for others. Static storage;
 * does not block. */
const char* dx_result_name(int32_t result);

/* "no answer", "permission denied", ... for a dx_cause; "unknown" for others. Static
 * storage; does not block. */
const char* dx_cause_name(int32_t cause);

/* Installs the calling thread's event pump (null removes it). Does not block. */
void dx_set_message_pump(dx_message_pump_fn pump, void* context);

#ifdef __cplusplus
}
#endif

#endif /* TR750VIADEV_C_H */
