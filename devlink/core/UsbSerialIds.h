// The hardware IDs of the terminal's USB serial devices, upper-cased as sysfs IDs are compared.
#pragma once

namespace devlink {

inline constexpr const char* kUsbSerialIds[] = {
    "USB\\VID_0624&PID_2188",
    "USB\\VID_03EB&PID_6119",
    // This one drops data packets written in one piece.
    "USB\\VID_601A&PID_0725",
};

}  // namespace devlink
