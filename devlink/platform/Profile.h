// INI profile files, read and written with the rules of the Windows profile reader.
//
// Section and key names compare case-insensitively; of duplicate sections and keys the first
// counts; a missing file, section or key gives the caller's default; integers are the leading
// decimal number of the value (optional sign, then digits; a value without digits reads as 0).
//
// The file belongs to someone else, so it is edited line by line: setting a key rewrites the
// value of that key's first line only (keeping its line ending); a new key goes after the last key
// of its section, a new section at the end of the file, each with the file's own line ending.
// Every other byte stays. A file that could not be read whole (unreadable, not a regular file,
// too large) is never written. Save() keeps mode, owner and symbolic links: it replaces the link's
// target in one rename where its folder allows, and otherwise rewrites it in place and syncs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Profile {
public:
    // Loads `path` when it exists; otherwise starts empty.
    explicit Profile(std::string path);
    // A profile of `text`, read as a file's bytes would be; it names no file, so Save() fails.
    static Profile FromText(const std::string& text);

    int GetInt(const char* section, const char* key, int defaultValue) const;
    // At most maxChars characters of the value are returned.
    std::string GetString(const char* section, const char* key, const std::string& defaultValue,
                          size_t maxChars = std::string::npos) const;
    bool HasKey(const char* section, const char* key) const;

    // A value is one line: it ends at its first line break.
    void SetString(const char* section, const char* key, const std::string& value);
    void SetInt(const char* section, const char* key, int value);

    // Writes the changes (creating the file and its folder as needed). True when the file holds
    // them, also when nothing changed; false when it could not be written or was not read whole.
    bool Save() const;

    const std::string& Path() const { return m_path; }
    // Whether the file was there and read whole (a missing or unusable one starts empty).
    bool WasRead() const { return m_source == Source::Read; }
    // The bytes the file would be saved with.
    std::string Text() const;

private:
    enum class Source : uint8_t { Absent, Read, Unusable };
    struct Line {
        std::string text;  // without its line ending
        std::string eol;   // "\n", "\r\n" or empty on an unterminated last line
    };
    // The first section `section`: its header line, and one past its last line.
    struct Span {
        size_t header;
        size_t end;
    };

    // Takes the file's bytes apart into lines.
    void Parse(const std::string& text);
    bool FindSection(std::string_view section, Span& span) const;
    // The first line of `key` in the first section `section`; npos when there is none.
    size_t FindKey(const char* section, const char* key) const;
    const std::string& LineEnding() const;

    std::string m_path;
    Source m_source = Source::Absent;
    bool m_changed = false;
    std::vector<Line> m_lines;
    // Identity of the file read, so that an in-place rewrite hits the same file.
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// The leading decimal number of `text`, the Windows profile reader's way.
int ParseLeadingInt(const char* text);

}  // namespace platform
