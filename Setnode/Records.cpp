/*
 * Turns the setup window's values into the terminal's two settings blocks and back.
 * BlocksFromWindow scans the address texts into integers and bytes, copies the other texts into
 * fixed char fields and finishes with the checksums; WindowFromBlocks formats the same fields back
 * into text. The scanners report no errors: what they cannot read becomes 0, so text that must be
 * refused has to be checked before it gets here. Nothing is kept between calls; the caller owns
 * the blocks and supplies their reserved bytes.
 */
#include "Records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The six characters isspace accepts in the C locale, compared directly so that the result depends
// neither on the locale nor on the sign of char.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Scans numbers separated by `separator` the way sscanf does with a repeated conversion: blanks
// before each number are skipped and the scan stops at the first mismatch, leaving the numbers
// not reached as they are. `read` converts one number at `i` and advances `i`.
template <size_t N, typename Read>
void ScanSeparated(const std::string& text, char separator, uint8_t (&numbers)[N], Read read) {
    // `i` is the one position shared by this loop and `read`. With '.' and the text "10. 20.x", 10
    // is read, the blank before 20 is skipped, and the x ends the scan: the third and fourth
    // numbers stay as the caller set them.
    size_t i = 0;
    for (size_t n = 0; n < N; ++n) {
        if (n > 0) {
            // The separator must follow the number directly, because blanks are skipped only after
            // it: "1 .2.3.4" stops here with just the 1 stored.
            if (i >= text.size() || text[i] != separator) {
                return;
            }
            ++i;
        }
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (!read(text, i, numbers[n])) {
            return;
        }
    }
}

// The text and one NUL from the start of the field; the rest of the field keeps its bytes.
template <size_t N>
void PutText(char (&field)[N], const std::string& text) {
    // N - 1 leaves room for the NUL: a 40-character name in a 32-byte field keeps 31 characters,
    // and the NUL goes to field[31]. A NUL inside the text ends it early.
    const size_t n = strnlen(text.c_str(), std::min(text.size(), N - 1));
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// A field from the terminal need not hold a NUL: never read past it.
template <size_t N>
std::string GetText(const char (&field)[N]) {
    // A field filled to its last byte gives all N characters; PutText would store one fewer on the
    // way back.
    return {field, strnlen(field, N)};
}

uint8_t Sum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    // The checksum is the sum modulo 256: 63 bytes of 0xFF add up to 16065, which leaves 193.
    return static_cast<uint8_t>(sum);
}

}  // namespace

SetnodeValues DefaultValues() {
    SetnodeValues v;
    v.m_bDHCP = 1;
    v.m_bDNS = 0;
    v.m_bOffline = 1;
    v.m_nResWaitTime = 10;
    // The endpoint defaults are placeholders for the site to replace; the NTP server is NIST's
    // public one.
    v.m_strServerName = "attend.example.com";
    v.m_strDeviceID = "aaa";
    v.m_strDeviceName = "000000001";
    v.m_strServerIP = "192.0.2.10";
    v.m_strMACAddress = "00-80-10-30-10-00";
    v.m_strIPAddress = "192.168.0.100";
    v.m_strSubnetMask = "255.255.255.0";
    v.m_strGateway = "192.168.0.1";
    v.m_strNTPAddress = "129.6.15.28";
    v.m_lServerPort = 80;
    return v;
}

uint32_t ScanIPv4(const std::string& text) {
    uint8_t octets[4] = {};
    ScanSeparated(text, '.', octets, [](const std::string& t, size_t& i, uint8_t& octet) {
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            negative = t[i] == '-';
            ++i;
        }
        // A sign with no digit after it is a mismatch, so the octet keeps its 0 and the scan ends.
        if (i >= t.size() || !IsDigit(t[i])) {
            return false;
        }
        // Only the low 8 bits are kept, so the number can be accumulated modulo 256.
        uint8_t value = 0;
        while (i < t.size() && IsDigit(t[i])) {
            // "300" runs through 3 and 30 to 300, which is kept as 44. Cutting at each step also
            // means that a long run of digits cannot overflow.
            value = static_cast<uint8_t>(value * 10 + (t[i] - '0'));
            ++i;
        }
        octet = negative ? static_cast<uint8_t>(-value) : value;
        return true;
    });
    return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
           octets[3];
}

std::string FormatIPv4(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFU,
                  (address >> 16) & 0xFFU, (address >> 8) & 0xFFU, address & 0xFFU);
    return text;
}

void ScanMAC(const std::string& text, uint8_t (&mac)[6]) {
    // Scanning into a zeroed copy keeps bytes of the previous address in `mac` from showing
    // through where the text has too few groups.
    uint8_t octets[6] = {};
    ScanSeparated(text, '-', octets, [](const std::string& t, size_t& i, uint8_t& octet) {
        if (i >= t.size() || HexDigit(t[i]) < 0) {
            return false;
        }
        int value = HexDigit(t[i++]);
        // A second digit is optional and a third is left unread: "5-" gives 0x05, while "123-"
        // gives 0x12 and then stops the scan, as 3 is not the separator.
        if (i < t.size() && HexDigit(t[i]) >= 0) {
            value = value * 16 + HexDigit(t[i++]);
        }
        octet = static_cast<uint8_t>(value);
        return true;
    });
    std::memcpy(mac, octets, sizeof octets);
}

std::string FormatMAC(const uint8_t (&mac)[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

void BlocksFromWindow(const SetnodeValues& values, DeviceInfoBlock& devInfo,
                      NetConfigBlock& netCfg) {
    devInfo.abSignature[0] = kSignature0;
    devInfo.abSignature[1] = kSignature1;
    devInfo.byDHCP = static_cast<uint8_t>(values.m_bDHCP);
    devInfo.byDNS = static_cast<uint8_t>(values.m_bDNS);
    netCfg.byOffline = static_cast<uint8_t>(values.m_bOffline);
    // The port keeps its low 16 bits, so 70000 would be stored as 4464; the range has to be
    // checked earlier.
    netCfg.wServerPort = static_cast<uint16_t>(values.m_lServerPort);
    devInfo.dwResWaitTime = values.m_nResWaitTime;
    PutText(devInfo.szServerName, values.m_strServerName);
    PutText(devInfo.szDeviceName, values.m_strDeviceName);
    PutText(devInfo.szDeviceID, values.m_strDeviceID);
    PutText(devInfo.szHomepage, values.m_strHomepage);
    devInfo.dwNTPAddress = ScanIPv4(values.m_strNTPAddress);
    netCfg.dwServerIP = ScanIPv4(values.m_strServerIP);
    ScanMAC(values.m_strMACAddress, netCfg.abMACAddress);
    netCfg.dwIPAddress = ScanIPv4(values.m_strIPAddress);
    netCfg.dwSubnetMask = ScanIPv4(values.m_strSubnetMask);
    netCfg.dwGateway = ScanIPv4(values.m_strGateway);

    // The sums need the finished block, so this copy comes after every other field is set. Its old
    // checksum bytes do no harm: bytes 0 and 64 lie outside both sums.
    uint8_t bytes[sizeof(NetConfigBlock)];
    std::memcpy(bytes, &netCfg, sizeof bytes);
    netCfg.byChecksum1 = Sum(bytes + 1, 63);
    netCfg.byChecksum2 = Sum(bytes + 65, 63);
}

void WindowFromBlocks(const DeviceInfoBlock& devInfo, const NetConfigBlock& netCfg,
                      SetnodeValues& values) {
    // The signature and the checksums have no counterpart among the values and are passed over.
    values.m_bDHCP = devInfo.byDHCP;
    values.m_bDNS = devInfo.byDNS;
    values.m_bOffline = netCfg.byOffline;
    values.m_nResWaitTime = devInfo.dwResWaitTime;
    values.m_lServerPort = netCfg.wServerPort;
    values.m_strServerName = GetText(devInfo.szServerName);
    values.m_strDeviceID = GetText(devInfo.szDeviceID);
    values.m_strDeviceName = GetText(devInfo.szDeviceName);
    values.m_strHomepage = GetText(devInfo.szHomepage);
    values.m_strNTPAddress = FormatIPv4(devInfo.dwNTPAddress);
    values.m_strServerIP = FormatIPv4(netCfg.dwServerIP);
    values.m_strIPAddress = FormatIPv4(netCfg.dwIPAddress);
    values.m_strSubnetMask = FormatIPv4(netCfg.dwSubnetMask);
    values.m_strGateway = FormatIPv4(netCfg.dwGateway);
    values.m_strMACAddress = FormatMAC(netCfg.abMACAddress);
}
