// INI profile files, read and written with the rules of the Windows profile reader.
//
// Section and key names compare case-insensitively; a missing file, section or key gives the
// caller's default; integers are the leading decimal number of the value (optional sign, then
// digits; a value without digits reads as 0). Writing a key keeps every other section, key and
// comment of the file. Save() replaces the file in one rename, so a crash never leaves half a file.
#pragma once

#include <memory>
#include <string>

namespace platform {

class Profile {
public:
    // Loads `path` when it exists and parses; otherwise starts empty.
    explicit Profile(std::string path);
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    int GetInt(const char* section, const char* key, int defaultValue) const;
    // At most maxChars characters of the value are returned.
    std::string GetString(const char* section, const char* key, const std::string& defaultValue,
                          size_t maxChars = std::string::npos) const;
    bool HasKey(const char* section, const char* key) const;

    void SetString(const char* section, const char* key, const std::string& value);
    void SetInt(const char* section, const char* key, int value);

    // Writes the file (creating it and its folder as needed). False when it cannot be written.
    bool Save() const;

    const std::string& Path() const { return m_path; }

private:
    struct Impl;
    std::string m_path;
    std::unique_ptr<Impl> m_impl;
};

// The leading decimal number of `text`, the Windows profile reader's way.
int ParseLeadingInt(const char* text);

}  // namespace platform
