// The host's connection settings: the record that the device object keeps, the "COMM Mode" dialog
// edits and the tools read, with the keys, defaults and limits of the configuration file's section
// "TYPE". The record and its limits need nothing but this header; reading and writing the file
// (HostSettings.cpp) need the profile reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {
class Profile;
}

namespace devlink {

inline constexpr const char* kHostSection = "TYPE";

// Plain C layout: the dialog's plug-in receives it as it is. The address is at most
// kMaxAddressChars characters and always zero-terminated. The member order is the file's key order.
struct HostSettings {
    int32_t m_nDeviceId = 1;
    int32_t m_nCommPort = 1;
    int32_t m_nBaudRate = 38400;
    char m_szIpAddress[256] = "192.168.0.9";
    int32_t m_nNetPort = 5005;
    int32_t m_nNetPassword = 0;
    int32_t m_nTimeout = 5000;
    int32_t m_nCallType = 5;  // CALL_UMS
};

inline constexpr int kMaxAddressChars = sizeof HostSettings::m_szIpAddress - 1;
// A stored address: the text up to its zero, at most kMaxAddressChars characters.
inline std::string_view AddressOf(const char* text) {
    return {text, strnlen(text, kMaxAddressChars)};
}
// Copies at most kMaxAddressChars characters and a terminating zero into `dest`, which holds
// kMaxAddressChars + 1 bytes.
inline void CopyAddress(char* dest, std::string_view text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(kMaxAddressChars));
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

inline constexpr int32_t kMinCommPort = 1;
inline constexpr int32_t kMaxCommPort = 10;
inline constexpr int32_t kMinBaudRate = 9600;
inline constexpr int32_t kMaxBaudRate = 115200;
inline constexpr int32_t kMinTimeout = 5000;
inline constexpr int32_t kMaxCallType = 100;

// What a value read from the file may be; a value outside [low, high] becomes `outside` (the
// default, except for the type).
struct HostLimit {
    int32_t low;
    int32_t high;
    int32_t outside;
    constexpr int32_t Apply(int32_t value) const {
        return value < low || value > high ? outside : value;
    }
};

// One integer key of the section. The address ("IPADDRESS") is the one text key and sits between
// BAUDRATE and NETPORTNUM.
struct HostIntKey {
    const char* name;
    int32_t HostSettings::*member;
    HostLimit limit;
};

inline constexpr int32_t kAnyValueLow = INT32_MIN;
inline constexpr int32_t kAnyValueHigh = INT32_MAX;
inline constexpr HostLimit kNoLimit{kAnyValueLow, kAnyValueHigh, 0};

inline constexpr const char* kAddressKey = "IPADDRESS";
inline constexpr HostIntKey kKeysBeforeAddress[] = {
    {"DEVICEID", &HostSettings::m_nDeviceId, kNoLimit},
    {"COMMPORT",
     &HostSettings::m_nCommPort,
     {kMinCommPort, kMaxCommPort, HostSettings{}.m_nCommPort}},
    {"BAUDRATE",
     &HostSettings::m_nBaudRate,
     {kMinBaudRate, kMaxBaudRate, HostSettings{}.m_nBaudRate}},
};
inline constexpr HostIntKey kKeysAfterAddress[] = {
    {"NETPORTNUM", &HostSettings::m_nNetPort, kNoLimit},
    {"NETPASSWORD", &HostSettings::m_nNetPassword, kNoLimit},
    {"TIMEOUT", &HostSettings::m_nTimeout, {kMinTimeout, kAnyValueHigh, kMinTimeout}},
    // Every type up to the limit stays, also one the library cannot connect with.
    {"CALLTYPE", &HostSettings::m_nCallType, {kAnyValueLow, kMaxCallType, 1 /* CALL_SERIAL */}},
};

// The settings a file gives: each key as read, its default when missing, and out of its limit
// replaced as its HostLimit says. A file that could not be read gives the defaults.
HostSettings ReadHostSettings(const platform::Profile& ini);
// Sets all eight keys, in the file's key order; the caller saves.
void WriteHostSettings(platform::Profile& ini, const HostSettings& settings);

}  // namespace devlink
