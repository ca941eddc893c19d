// INI files on their way to and from the disk: a profile saved and read again, the configuration
// file a device object reads at construction and writes back at destruction, and the port
// database read from its file and given a new device. The parsing itself is fuzzed from memory by
// the `profile` and `port_database` targets; every run here writes and syncs files, so this one
// runs a few dozen inputs a second.
//
// Input: a port number byte, a two-byte baud rate, then NUL-separated texts: the file, a section,
// a key and a value to look up and write, and a device path to number.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "ProfileReadBack.h"
#include "TR750ViaDev.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"

namespace {

using platform::PortDatabase;

// The configuration, as the device object read it.
struct Configuration {
    int32_t deviceId;
    int32_t commPort;
    int32_t baudRate;
    int32_t netPort;
    int32_t netPassword;
    int32_t timeout;
    int32_t callType;
    bool operator==(const Configuration&) const = default;
};

class DeviceUnderTest : public CTR750ViaDev {
public:
    using CTR750ViaDev::CTR750ViaDev;

    Configuration Read() const {
        if (std::memchr(m_szIpAddress, 0, sizeof m_szIpAddress) == nullptr) {
            fuzz::Fail("the address from the file is not terminated");
        }
        if (m_nCommPort < 1 || m_nCommPort > 10 || m_nBaudRate < 9600 || m_nBaudRate > 115200 ||
            m_nTimeout < 5000 || m_nCallType > 100) {
            fuzz::Fail("a value from the file is out of its range");
        }
        return {m_nDeviceId,    m_nCommPort, m_nBaudRate, m_nNetPort,
                m_nNetPassword, m_nTimeout,  m_nCallType};
    }
};

// A path the database keeps as it is: INI values lose enclosing quotes and blanks, and a line
// break would end the line.
bool IsPlainPath(const std::string& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' ||
               c == '_' || c == '-';
    });
}

void SaveAndReadBack(const std::string& file, const std::string& text, const std::string& section,
                     const std::string& key, const std::string& value) {
    testsupport::WriteFile(file, text);
    platform::Profile profile(file);
    if (!profile.WasRead()) {
        // A file these rules cannot edit (UTF-16) is never written.
        profile.SetString(section.c_str(), key.c_str(), value);
        if (profile.Save() || testsupport::ReadFile(file) != text) {
            fuzz::Fail("a file that was not read was written");
        }
        return;
    }
    if (profile.Text() != text) {
        fuzz::Fail("a profile does not keep the bytes of its file");
    }
    profile.SetString(section.c_str(), key.c_str(), value);
    if (!profile.Save()) {
        fuzz::Fail("a profile does not save");
    }
    const platform::Profile saved(file);
    if (saved.Text() != profile.Text()) {
        fuzz::Fail("the file does not hold what was saved");
    }
    fuzz::CheckValueReadsBack(saved, section, key, value);
}

// The configuration a device object writes back reads the same the next time.
void ConfigurationRoundTrip(const std::string& file, const std::string& text) {
    testsupport::WriteFile(file, text);
    Configuration first{};
    {
        const DeviceUnderTest device(file.c_str());
        first = device.Read();
    }
    const DeviceUnderTest again(file.c_str());
    if (!(again.Read() == first)) {
        fuzz::Fail("the configuration changed on its way through the file");
    }
}

void CheckSettings(const std::optional<std::string>& settings, int baud) {
    if (settings && PortDatabase::BaudOf(PortDatabase::WithBaud(*settings, baud)) != baud) {
        fuzz::Fail("a settings text does not take its new baud rate");
    }
}

void PortDatabaseFile(const std::string& text, int port, int baud, const std::string& device) {
    static const std::string file = fuzz::ScratchDir().File("ports.ini");
    static const testsupport::ScopedEnv env("DEVLINK_PORTS_FILE", file);
    testsupport::WriteFile(file, text);
    if (port >= 1 && PortDatabase::DevicePath(port) !=
                         PortDatabase::DevicePathIn(PortDatabase::ListedPorts(), port)) {
        fuzz::Fail("a port's device differs between the file and its listing");
    }
    CheckSettings(PortDatabase::ReadDefaults(port), baud);
    CheckSettings(PortDatabase::SettingsText(port), baud);
    const int numbered = PortDatabase::PortOf(device);
    if (numbered > 0 && IsPlainPath(device) && PortDatabase::DevicePath(numbered) != device) {
        fuzz::Fail("a numbered device is not found under its number");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::ScratchDir().File("profile.ini");
    fuzz::Input in(data, size);
    const int port = in.Byte();
    const int baud = in.Le16();
    const std::string text = in.Text();
    const std::string section = in.Text();
    const std::string key = in.Text();
    const std::string value = in.Text();
    const std::string device = in.Text();

    SaveAndReadBack(file, text, section, key, value);
    ConfigurationRoundTrip(file, text);
    PortDatabaseFile(text, port, baud, device);
    return 0;
}
