// Setnode's value texts: the command line's checks (CheckIPv4, CheckMAC, CheckTextLength,
// CheckInteger) and the records' scanning of addresses and MACs, and that a value the command line
// accepts reaches the terminal's blocks and comes back as the window shows it.
//
// Input: up to 12 texts separated by NUL bytes, for ip, mask, gateway, ntp, server_ip, mac,
// device_id, device_name, server_name, homepage, server_port and wait in that order; every text
// also goes through every check.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "CommandLine.h"
#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "Records.h"

namespace {

using Text = std::string SetnodeValues::*;

constexpr Text kAddresses[] = {&SetnodeValues::m_strIPAddress, &SetnodeValues::m_strSubnetMask,
                               &SetnodeValues::m_strGateway, &SetnodeValues::m_strNTPAddress,
                               &SetnodeValues::m_strServerIP};
// The texts with the command line's limits.
constexpr struct {
    Text member;
    size_t limit;
} kTexts[] = {{&SetnodeValues::m_strDeviceID, 15},
              {&SetnodeValues::m_strDeviceName, 31},
              {&SetnodeValues::m_strServerName, 127},
              {&SetnodeValues::m_strHomepage, 31}};
constexpr long kMaxPort = 9999;
constexpr long kMaxWait = 60;

// An address the command line accepts, as FormatIPv4 writes it: the numbers without leading
// zeros.
std::string Canonical(const std::string& address) {
    std::string canonical;
    size_t start = 0;
    for (int n = 0; n < 4; ++n) {
        const size_t end = n < 3 ? address.find('.', start) : address.size();
        canonical +=
            (n > 0 ? "." : "") + std::to_string(std::stoi(address.substr(start, end - start)));
        start = end + 1;
    }
    return canonical;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// What holds for any text, whichever field it is for.
void CheckAlone(const std::string& text) {
    const uint32_t address = ScanIPv4(text);
    if (ScanIPv4(FormatIPv4(address)) != address) {
        fuzz::Fail("a formatted address scans to another");
    }
    uint8_t mac[6];
    ScanMAC(text, mac);
    uint8_t again[6];
    ScanMAC(FormatMAC(mac), again);
    if (!std::equal(mac, mac + 6, again)) {
        fuzz::Fail("a formatted MAC scans to another");
    }
    // An accepted MAC is stored with dashes (DashedMAC), whichever separator it came with.
    if (CheckMAC(text).empty()) {
        uint8_t taken[6];
        ScanMAC(DashedMAC(text), taken);
        if (FormatMAC(taken) != Lower(DashedMAC(text))) {
            fuzz::Fail("an accepted MAC is not the one scanned");
        }
    }
    for (const size_t limit : {15, 31, 127}) {
        CheckTextLength(text, limit);
    }
    if (CheckInteger(text, 1, kMaxPort).empty() &&
        (std::stol(text) < 1 || std::stol(text) > kMaxPort)) {
        fuzz::Fail("an accepted integer is out of its range");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    SetnodeValues values = DefaultValues();
    SetnodeValues expected = values;
    auto next = [&](auto&& use) {
        const std::string text = in.Text();
        CheckAlone(text);
        use(text);
    };
    for (const Text member : kAddresses) {
        next([&](const std::string& text) {
            if (CheckIPv4(text).empty()) {
                values.*member = text;
                expected.*member = Canonical(text);
            }
        });
    }
    next([&](const std::string& text) {
        if (CheckMAC(text).empty()) {
            values.m_strMACAddress = DashedMAC(text);
            expected.m_strMACAddress = Lower(DashedMAC(text));
        }
    });
    for (const auto& field : kTexts) {
        next([&](const std::string& text) {
            if (CheckTextLength(text, field.limit).empty()) {
                values.*field.member = text;
                expected.*field.member = text;
            }
        });
    }
    next([&](const std::string& text) {
        if (CheckInteger(text, 1, kMaxPort).empty()) {
            values.m_lServerPort = static_cast<int32_t>(std::stol(text));
            expected.m_lServerPort = values.m_lServerPort;
        }
    });
    next([&](const std::string& text) {
        if (CheckInteger(text, 1, kMaxWait).empty()) {
            values.m_nResWaitTime = static_cast<uint32_t>(std::stoul(text));
            expected.m_nResWaitTime = values.m_nResWaitTime;
        }
    });
    while (!in.Empty()) {
        CheckAlone(in.Text());
    }

    DeviceInfoBlock info{};
    NetConfigBlock config{};
    BlocksFromWindow(values, info, config);
    SetnodeValues shown = values;
    WindowFromBlocks(info, config, shown);
    if (!(shown == expected)) {
        fuzz::Fail("an accepted value does not come back from the blocks as it went in");
    }
    return 0;
}
