// INI profile files: platform::Profile (reading, writing a key back, saving), and the device
// object's configuration file, read at construction and written back at destruction.
//
// Input: NUL-separated texts: the file, then a section, a key and a value to look up and write.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "TR750ViaDev.h"
#include "platform/Profile.h"

namespace {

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

// Not empty, and no blank at either end (the reader trims those).
bool IsTrimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !text.empty() && !blank(text.front()) && !blank(text.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::ScratchDir().File("profile.ini");
    fuzz::Input in(data, size);
    const std::string text = in.Text();
    const std::string section = in.Text();
    const std::string key = in.Text();
    const std::string value = in.Text();

    testsupport::WriteFile(file, text);
    {
        platform::Profile profile(file);
        if (profile.Text() != text) {
            fuzz::Fail("a profile does not keep the bytes it read");
        }
        profile.HasKey(section.c_str(), key.c_str());
        profile.GetInt(section.c_str(), key.c_str(), -1);
        profile.GetString(section.c_str(), key.c_str(), "default", value.size());
        profile.SetString(section.c_str(), key.c_str(), value);
        if (!profile.Save()) {
            fuzz::Fail("a profile does not save");
        }
        const platform::Profile saved(file);
        // What was set reads back, as far as a value on one line can hold it.
        const std::string line = value.substr(0, value.find_first_of("\r\n"));
        const bool plain = IsTrimmed(line) && line.front() != '"' && line.front() != '\'' &&
                           IsTrimmed(section) &&
                           section.find_first_of("[]\r\n") == std::string::npos && IsTrimmed(key) &&
                           key.find_first_of("=;[\r\n") == std::string::npos;
        if (plain && saved.GetString(section.c_str(), key.c_str(), "") != line) {
            fuzz::Fail("a value set does not read back");
        }
    }

    // The configuration a device object writes back reads the same the next time.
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
    return 0;
}
