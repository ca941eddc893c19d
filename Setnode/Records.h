// The terminal's two settings records, the values the setup tool shows for them, and the
// conversions between the two.
//
// Both records travel as raw bytes (commands 133/134 and 11/25) and are stored together in .tot
// files, so their layouts are fixed to the byte; every multi-byte field is little-endian. Bytes the
// tool does not interpret are declared as reserved arrays and are never written by the
// conversions, so they travel from terminal to terminal and into files unchanged.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

// The fields are declared as plain integers and read and written in place.
static_assert(std::endian::native == std::endian::little, "records are little-endian in place");

struct DeviceInfoBlock {
    uint8_t abSignature[2];
    uint8_t abReserved2[1];
    uint8_t byDHCP;
    uint8_t byDNS;
    uint8_t abReserved5[15];
    uint32_t dwResWaitTime;
    char szServerName[128];
    uint32_t dwNTPAddress;
    char szDeviceID[32];
    char szDeviceName[32];
    char szHomepage[32];
};

struct NetConfigBlock {
    uint8_t byChecksum1;  // sum of bytes 1..63
    uint8_t abReserved1[31];
    uint32_t dwIPAddress;
    uint8_t abReserved36[6];
    uint8_t abMACAddress[6];
    uint32_t dwSubnetMask;
    uint32_t dwGateway;
    uint32_t dwServerIP;
    uint16_t wServerPort;
    uint8_t byOffline;
    uint8_t abReserved63[1];
    uint8_t byChecksum2;  // sum of bytes 65..127
    uint8_t abReserved65[63];
};

static_assert(sizeof(DeviceInfoBlock) == 252);
static_assert(offsetof(DeviceInfoBlock, dwResWaitTime) == 20);
static_assert(offsetof(DeviceInfoBlock, szServerName) == 24);
static_assert(offsetof(DeviceInfoBlock, dwNTPAddress) == 152);
static_assert(offsetof(DeviceInfoBlock, szDeviceID) == 156);
static_assert(offsetof(DeviceInfoBlock, szDeviceName) == 188);
static_assert(offsetof(DeviceInfoBlock, szHomepage) == 220);
static_assert(sizeof(NetConfigBlock) == 128);
static_assert(offsetof(NetConfigBlock, dwIPAddress) == 32);
static_assert(offsetof(NetConfigBlock, abMACAddress) == 42);
static_assert(offsetof(NetConfigBlock, dwSubnetMask) == 48);
static_assert(offsetof(NetConfigBlock, dwGateway) == 52);
static_assert(offsetof(NetConfigBlock, dwServerIP) == 56);
static_assert(offsetof(NetConfigBlock, wServerPort) == 60);
static_assert(offsetof(NetConfigBlock, byOffline) == 62);
static_assert(offsetof(NetConfigBlock, byChecksum2) == 64);

constexpr uint8_t kSignature0 = 0x98;
constexpr uint8_t kSignature1 = 0x32;

// The values of the setup window, one per control (status line included), with the window's
// member names. Texts are 8-bit strings as the terminal stores them.
struct SetnodeValues {
    std::string m_strServerName;
    uint32_t m_nResWaitTime = 0;
    int32_t m_bDHCP = 0;
    int32_t m_bDNS = 0;
    std::string m_strStatus;
    std::string m_strDeviceID;
    std::string m_strIPAddress;
    std::string m_strServerIP;
    std::string m_strSubnetMask;
    std::string m_strGateway;
    std::string m_strNTPAddress;
    int32_t m_bOffline = 0;
    std::string m_strMACAddress;
    std::string m_strDeviceName;
    std::string m_strHomepage;
    int32_t m_lServerPort = 80;

    bool operator==(const SetnodeValues&) const = default;
};

// The values a freshly opened window shows.
SetnodeValues DefaultValues();

// Writes the values into the blocks: signature, switches, port, wait time, texts, addresses, and
// the two checksums last. Every other byte keeps its contents.
void BlocksFromWindow(const SetnodeValues& values, DeviceInfoBlock& devInfo,
                      NetConfigBlock& netCfg);
// Sets the values from the blocks; the status line is left alone.
void WindowFromBlocks(const DeviceInfoBlock& devInfo, const NetConfigBlock& netCfg,
                      SetnodeValues& values);

// "a.b.c.d" scanned like "%d.%d.%d.%d": leading blanks before each number, each number cut to
// its low 8 bits; numbers the text does not supply are 0.
uint32_t ScanIPv4(const std::string& text);
std::string FormatIPv4(uint32_t address);
// "xx-xx-xx-xx-xx-xx" scanned like "%02x-...": groups of at most two hex digits; groups the text
// does not supply are 0.
void ScanMAC(const std::string& text, uint8_t (&mac)[6]);
std::string FormatMAC(const uint8_t (&mac)[6]);
