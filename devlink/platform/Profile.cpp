#include "platform/Profile.h"

// Profile files hold 8-bit text, as the ANSI profile reader takes it: no UTF conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace platform {

struct Profile::Impl {
    CSimpleIniA ini{/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false};
};

namespace {

// Profile files are small; anything larger is not one, and neither is a folder or a device.
constexpr off_t kMaxProfileSize = 1 << 20;

bool ReadProfileText(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxProfileSize;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

Profile::Profile(std::string path) : m_path(std::move(path)), m_impl(std::make_unique<Impl>()) {
    std::string text;
    if (!m_path.empty() && ReadProfileText(m_path, text) &&
        m_impl->ini.LoadData(text.data(), text.size()) < 0) {
        m_impl->ini.Reset();
    }
}

Profile::~Profile() = default;

int ParseLeadingInt(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        ++text;
    }
    // Past 32 bits the number wraps, as a C integer conversion would.
    uint32_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)) != 0) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        ++text;
    }
    return static_cast<int>(negative ? 0U - value : value);
}

bool Profile::HasKey(const char* section, const char* key) const {
    return m_impl->ini.GetValue(section, key) != nullptr;
}

int Profile::GetInt(const char* section, const char* key, int defaultValue) const {
    const char* value = m_impl->ini.GetValue(section, key);
    return value == nullptr ? defaultValue : ParseLeadingInt(value);
}

std::string Profile::GetString(const char* section, const char* key,
                               const std::string& defaultValue, size_t maxChars) const {
    const char* value = m_impl->ini.GetValue(section, key);
    std::string text = value == nullptr ? defaultValue : std::string(value);
    // The Windows reader drops one pair of enclosing quotes.
    if (value != nullptr && text.size() >= 2 &&
        ((text.front() == '"' && text.back() == '"') ||
         (text.front() == '\'' && text.back() == '\''))) {
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() > maxChars) {
        text.resize(maxChars);
    }
    return text;
}

void Profile::SetString(const char* section, const char* key, const std::string& value) {
    m_impl->ini.SetValue(section, key, value.c_str());
}

void Profile::SetInt(const char* section, const char* key, int value) {
    SetString(section, key, std::to_string(value));
}

bool Profile::Save() const {
    if (m_path.empty()) {
        return false;
    }
    std::string text;
    if (m_impl->ini.Save(text) < 0) {
        return false;
    }
    std::error_code ec;
    const std::filesystem::path target(m_path);
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
    }
    // Write beside the target and rename over it: readers see the old file or the new one.
    std::string tmp = m_path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fchmod(fd, 0644) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), m_path.c_str()) == 0) {
        return true;
    }
    unlink(tmp.c_str());
    return false;
}

}  // namespace platform
