// The C functions of tr750viadev.h: each forwards to the CTR750ViaDev operation of the same
// meaning. A dx_device is the device object itself, so the C face shares its lock, its
// settings and its result codes; nothing here throws across the interface.
#include <algorithm>
#include <cstring>
#include <new>

#include "TR750ViaDev.h"
#include "platform/PortDatabase.h"
#include "tr750viadev.h"

// Gives C callers a flat interface to the device class: dx_create hands out the object, most calls
// forward to its member functions, and dx_destroy disconnects and frees it. A null device is
// answered here, before a member is touched: DX_ERR_CONNECT from the calls that return a result
// code, no action from the void ones, DX_CAUSE_NONE from dx_last_failure. Transfers wrap the
// caller's progress function in a stack object that lives as long as the call. The macro gives C
// linkage and keeps the symbol exported when the library is built with hidden visibility.
#define DX_EXPORT extern "C" __attribute__((visibility("default")))

// Derived only to read the stored call type, which the settings report needs and no public
// member gives; it adds no data, so a dx_device is laid out as a CTR750ViaDev.
struct dx_device : CTR750ViaDev {
    explicit dx_device(const char* iniFile) : CTR750ViaDev(iniFile) {}
    int32_t CallType() const { return m_nCallType; }
};

namespace {

// Hands the progress messages of a transfer to a C callback, clamped to 0..100 (the links'
// own figure can pass 100 on the last blocks).
class ProgressCallback : public CProgressWnd {
public:
    ProgressCallback(dx_progress_fn fn, void* user) : m_fn(fn), m_user(user) {}
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/) override {
        // Other window messages are dropped, so the C function is called for progress and nothing
        // else.
        if (message != WM_DX_PROGRESS) {
            return;
        }
        // A negative figure arrives in wParam as a huge unsigned number. Converting it back to
        // signed lets the clamp work from both ends: -1 is reported as 0, and 103 as 100.
        const auto percent = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        m_fn(m_user, std::clamp<int32_t>(percent, 0, 100));
    }

private:
    // Called without a null check. ProgressWindow::Handle keeps that correct by passing the object
    // on only when a function was given.
    dx_progress_fn m_fn;
    void* m_user;
};

// The transfers take a progress window; null when the caller gave no callback.
class ProgressWindow {
public:
    ProgressWindow(dx_progress_fn fn, void* user) : m_callback(fn, user), m_used(fn != nullptr) {}
    // The pointer leads into this object, so the ProgressWindow has to outlive the transfer that
    // uses it. The callers keep it as a local until the device call has returned.
    HPROGRESSWND Handle() { return m_used ? &m_callback : nullptr; }

private:
    ProgressCallback m_callback;
    bool m_used;
};

constexpr size_t kHostNameBuffer = 256;  // what DX_ConnectGetIp needs

}  // namespace

DX_EXPORT const char* dx_version(void) {
    return TR750VIADEV_VERSION;
}

// Memory that cannot be had gives null instead of an exception. The caller owns the object and
// gives it back through dx_destroy.
DX_EXPORT dx_device* dx_create(const char* ini_file) {
    return new (std::nothrow) dx_device(ini_file);
}

DX_EXPORT void dx_destroy(dx_device* device) {
    if (device == nullptr) {
        return;
    }
    // The class leaves closing to its host; a C host that forgets would leave a port open.
    device->DX_DisConnect();
    // Deleted as a dx_device, the type dx_create made, so this does not depend on the base class
    // having a virtual destructor. The pointer is dead from here on.
    delete device;
}

// Takes no connection parameters because the kind of connection and its settings come from the
// object's stored members.
DX_EXPORT int32_t dx_open_comm_port(dx_device* device) {
    return device != nullptr ? device->TM_OpenCommPort() : DX_ERR_CONNECT;
}

// A null or empty phone number means a direct line without a modem. A timeout below 3000 is raised
// to 3000 by the class.
DX_EXPORT int32_t dx_connect_comm(dx_device* device, int32_t device_id, int32_t port,
                                  int32_t baud_rate, const char* phone_number, int32_t dial_wait,
                                  int32_t timeout) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    return device->DX_ConnectComm(device_id, port, baud_rate, phone_number, dial_wait, timeout);
}

// Only a udp of exactly 1 selects UDP; any other value gives TCP. A timeout below 5000 is raised
// to 5000.
DX_EXPORT int32_t dx_connect_net(dx_device* device, int32_t device_id, const char* address,
                                 int32_t port, int32_t udp, int32_t timeout) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    return device->DX_ConnectNet(device_id, address, port, udp, timeout);
}

DX_EXPORT int32_t dx_connect_usb(dx_device* device, int32_t device_id) {
    return device != nullptr ? device->DX_ConnectUSB(device_id) : DX_ERR_CONNECT;
}

DX_EXPORT int32_t dx_connect_ums(dx_device* device, int32_t device_id) {
    return device != nullptr ? device->DX_ConnectUMS(device_id) : DX_ERR_CONNECT;
}

DX_EXPORT void dx_disconnect(dx_device* device) {
    if (device != nullptr) {
        device->DX_DisConnect();
    }
}

DX_EXPORT void dx_power_on_all(dx_device* device) {
    if (device != nullptr) {
        device->DX_PowerOnAllDevice();
    }
}

DX_EXPORT int32_t dx_power_off(dx_device* device, int32_t device_id, int32_t command) {
    return device != nullptr ? device->DX_PowerOffDevice(device_id, command) : DX_ERR_CONNECT;
}

// The number in *value is sent along, and both *status and *value are overwritten once the
// exchange succeeds, even if the terminal refuses with status 0. Either pointer may be null. A
// timeout of 0 means 6000.
DX_EXPORT int32_t dx_send_command(dx_device* device, int32_t device_id, int32_t command,
                                  uint32_t param, uint16_t* status, uint32_t* value,
                                  uint32_t timeout) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    return device->DX_SendCommandToTM(device_id, command, param, status, value, timeout);
}

DX_EXPORT int32_t dx_read_data(dx_device* device, int32_t device_id, int32_t command, void* buffer,
                               uint32_t length, uint32_t param, uint16_t* status, uint32_t* value,
                               uint32_t timeout, dx_progress_fn progress, void* progress_user) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    // Must stay in scope until the read returns, since the link calls back through it. A timeout
    // of 0 means 9000 for transfers.
    ProgressWindow window(progress, progress_user);
    return device->DX_ReadDataFromTM(device_id, command, buffer, length, param, status, value,
                                     timeout, window.Handle());
}

DX_EXPORT int32_t dx_write_data(dx_device* device, int32_t device_id, int32_t command,
                                const void* buffer, uint32_t length, uint32_t param,
                                uint16_t* status, uint32_t* value, uint32_t timeout,
                                dx_progress_fn progress, void* progress_user) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    ProgressWindow window(progress, progress_user);
    // The class takes a plain pointer for both directions; every link only reads this buffer.
    return device->DX_WriteDataToTM(device_id, command, const_cast<void*>(buffer), length, param,
                                    status, value, timeout, window.Handle());
}

DX_EXPORT int32_t dx_connect_get_ip(dx_device* device, char* name, size_t size) {
    // The name is both input and output, so it has to end with a zero inside its own size bytes.
    // The memchr test keeps the strncpy below from reading past the caller's buffer.
    if (device == nullptr || name == nullptr || size == 0 || memchr(name, 0, size) == nullptr) {
        return DX_ERR_CONNECT;
    }
    // The class writes into a 256-byte buffer; the caller's may be smaller or larger.
    char buffer[kHostNameBuffer] = {};
    // Copies at most 255 characters into a zeroed buffer, so the last byte stays zero and the text
    // is terminated whatever its length.
    std::strncpy(buffer, name, sizeof buffer - 1);
    const int32_t result = device->DX_ConnectGetIp(buffer);
    const size_t length = strnlen(buffer, sizeof buffer);
    // The terminator needs room too: an answer of 13 characters is copied into a buffer of 14
    // bytes or more.
    if (result == DX_OK && length < size) {
        std::memcpy(name, buffer, length + 1);
    }
    return result;
}

DX_EXPORT int32_t dx_show_com_property_dialog(dx_device* device, int show, dx_settings* settings) {
    if (device == nullptr) {
        return DX_ERR_CONNECT;
    }
    // A null record means that the caller wants only the returned number, so each output pointer
    // is passed as null.
    if (settings == nullptr) {
        return device->TM_ShowComPropertyDlgWindow(show, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    }
    // Filled as a zeroed local first, so a field the class leaves alone reaches the caller as zero
    // and not as leftover memory.
    dx_settings got{};
    const int32_t deviceId = device->TM_ShowComPropertyDlgWindow(
        show, &got.device_id, &got.comm_port, &got.baud_rate, got.ip_address, &got.net_port,
        &got.net_password, &got.timeout, &got.reserved);
    // Read after the dialog call, so that it shows the type which that call left stored.
    got.call_type = device->CallType();
    *settings = got;
    return deviceId;
}

DX_EXPORT int32_t dx_last_failure(const dx_device* device, dx_failure* failure) {
    // Clears the caller's record as well, so it holds no older failure. A null failure is fine
    // when only the cause is wanted.
    if (device == nullptr) {
        if (failure != nullptr) {
            *failure = dx_failure{};
        }
        return DX_CAUSE_NONE;
    }
    return device->DX_GetLastFailure(failure);
}

DX_EXPORT void dx_cancel(dx_device* device) {
    if (device != nullptr) {
        device->DX_CancelOperation();
    }
}

DX_EXPORT void dx_set_trace(dx_device* device, dx_trace_fn hook, void* user) {
    if (device != nullptr) {
        device->DX_SetTraceHook(hook, user);
    }
}

DX_EXPORT int32_t dx_port_baud_rate(int32_t port) {
    // A port without a settings text is treated as if its text were 9600.
    const int rate =
        platform::PortDatabase::BaudOf(platform::PortDatabase::SettingsText(port).value_or("9600"));
    // Covers a text that yields no positive rate, so the answer is above zero for any port number.
    return rate > 0 ? rate : 9600;
}

// Answers with string literals, which the caller must not free. An unlisted code gives "unknown",
// so the result is never null and can be printed directly.
DX_EXPORT const char* dx_result_name(int32_t result) {
    switch (result) {
        case DX_OK:
            return "DX_OK";
        case DX_NO_ADDRESS:
            return "DX_NO_ADDRESS";
        case DX_ERR_CONNECT:
            return "DX_ERR_CONNECT";
        case DX_ERR_SEND:
            return "DX_ERR_SEND";
        case DX_ERR_READ:
            return "DX_ERR_READ";
        case DX_ERR_REFUSED:
            return "DX_ERR_REFUSED";
        case DX_ERR_NO_LINK:
            return "DX_ERR_NO_LINK";
        case DX_ERR_CANCELLED:
            return "DX_ERR_CANCELLED";
        default:
            return "unknown";
    }
}

// Same contract as dx_result_name, but for the causes that dx_last_failure reports.
DX_EXPORT const char* dx_cause_name(int32_t cause) {
    switch (cause) {
        case DX_CAUSE_NONE:
            return "none";
        case DX_CAUSE_BAD_ARGUMENT:
            return "bad argument";
        case DX_CAUSE_NOT_CONNECTED:
            return "not connected";
        case DX_CAUSE_ABSENT:
            return "absent";
        case DX_CAUSE_PERMISSION_DENIED:
            return "permission denied";
        case DX_CAUSE_BUSY:
            return "busy";
        case DX_CAUSE_REFUSED:
            return "refused";
        case DX_CAUSE_NO_ANSWER:
            return "no answer";
        case DX_CAUSE_MODEM_NO_CARRIER:
            return "modem: NO CARRIER";
        case DX_CAUSE_MODEM_BUSY:
            return "modem: BUSY";
        case DX_CAUSE_MODEM_NO_DIALTONE:
            return "modem: NO DIALTONE";
        case DX_CAUSE_MODEM_NO_ANSWER:
            return "modem: NO ANSWER";
        case DX_CAUSE_MODEM_ERROR:
            return "modem: ERROR";
        case DX_CAUSE_PROTOCOL:
            return "protocol error";
        case DX_CAUSE_TERMINAL_REFUSED:
            return "refused by the terminal";
        case DX_CAUSE_IO_ERROR:
            return "input/output error";
        case DX_CAUSE_CANCELLED:
            return "cancelled";
        case DX_CAUSE_NO_LINK:
            return "no link";
        default:
            return "unknown";
    }
}

// Needs no device because SetMessagePump is a static member of the class.
DX_EXPORT void dx_set_message_pump(dx_message_pump_fn pump, void* context) {
    CTR750ViaDev::SetMessagePump(pump, context);
}
