// INI profile files, read and written with the rules of the Windows profile reader.
//
// Section and key names compare case-insensitively; of duplicate sections and keys the first
// counts; a missing file, section or key gives the caller's default; integers are the leading
// decimal number of the value (optional sign, then digits; a value without digits reads as 0).
//
// The file belongs to someone else, so it is edited line by line: setting a key rewrites the
// value of that key's first line only (keeping its line ending); a new key goes after the last key
// of its section, a new section at the end of the file, each with the file's own line ending.
// Every other byte stays, a UTF-8 byte-order mark too. A file that could not be read whole
// (unreadable, not a regular file, too large, UTF-16) is never written, nor one without any write
// permission (also by root). Save() keeps mode, owner and symbolic links: it replaces the link's
// target in one rename where its folder allows, and otherwise rewrites it in place, with room for
// the new text had first, and syncs. A new file is 0600. A link in a sticky folder that everyone
// may write is followed only when its owner is the folder's owner or the caller.
//
// Other writers: Save() holds flock(LOCK_EX) on the file while it reads, changes and writes it,
// after locking checks that the path still names the file it locked (else starts again), and
// writes onto the file as it then is only the keys whose values this object changed. A host
// program that edits the file the same way loses no update, nor does this. Reading takes
// flock(LOCK_SH). Waits for either are bounded (10 s): past that the file counts as unusable.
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

    // Writes the changes (creating the file and its folder as needed) onto the file as it is now.
    // True when the file holds them, also when nothing changed; false when it could not be
    // written or was not read whole. Leftovers of writers that died during a write go.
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
    struct Edit {
        std::string section;
        std::string key;
        std::string value;
    };
    enum class Saved : uint8_t { Done, Failed, Again };

    // Splits the text into lines; false for a text these rules cannot edit (UTF-16).
    bool Parse(std::string_view text);
    // Sets one key's value in the lines; whether anything changed.
    bool Apply(const std::string& section, const std::string& key, const std::string& value);
    Saved Create(const std::string& target) const;
    Saved UpdateLocked(int fd, const std::string& target) const;

    bool FindSection(std::string_view section, Span& span) const;
    // The first line of `key` in the first section `section`; npos when there is none.
    size_t FindKey(const char* section, const char* key) const;
    const std::string& LineEnding() const;

    std::string m_path;
    Source m_source = Source::Absent;
    bool m_changed = false;
    bool m_bom = false;  // the text begins with a UTF-8 byte-order mark
    std::vector<Line> m_lines;
    std::vector<Edit> m_edits;  // what SetString changed, in order
};

// The leading decimal number of `text`, the Windows profile reader's way.
int ParseLeadingInt(const char* text);

}  // namespace platform
