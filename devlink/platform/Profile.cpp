#include "platform/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace platform {
namespace {

// Larger than any profile file; bounds the memory a stray path can cost.
constexpr size_t kMaxProfileSize = size_t{64} << 20;
constexpr int kMaxLinkHops = 40;

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The name of a "[name]" line.
std::optional<std::string_view> SectionOf(std::string_view line) {
    const std::string_view text = Trim(line);
    const size_t close = text.find(']');
    if (text.empty() || text.front() != '[' || close == std::string_view::npos) {
        return std::nullopt;
    }
    return Trim(text.substr(1, close - 1));
}

// The key of a "key=value" line, and where its value begins.
std::optional<std::string_view> KeyOf(std::string_view line, size_t* valueBegin = nullptr) {
    const std::string_view text = Trim(line);
    const size_t equals = line.find('=');
    if (text.empty() || text.front() == ';' || text.front() == '[' ||
        equals == std::string_view::npos) {
        return std::nullopt;
    }
    if (valueBegin != nullptr) {
        const size_t value = line.find_first_not_of(kBlanks, equals + 1);
        *valueBegin = value == std::string_view::npos ? line.size() : value;
    }
    return Trim(line.substr(0, equals));
}

// The value as the Windows reader returns it: blanks trimmed, one pair of enclosing quotes off.
std::string_view ValueOf(std::string_view line) {
    size_t begin = 0;
    KeyOf(line, &begin);
    std::string_view value = Trim(line.substr(begin));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads a regular file whole; false for anything else or a file that could not be read whole.
bool ReadWhole(const std::string& path, std::string& text, struct stat& st) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        text.reserve(std::min(static_cast<size_t>(st.st_size), kMaxProfileSize));
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (text.size() + static_cast<size_t>(n) > kMaxProfileSize) {
                ok = false;
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

// The file a path finally names once its symbolic links are followed (it may not exist yet).
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) {
            break;
        }
        path = target.is_absolute() ? target.string()
                                    : (std::filesystem::path(path).parent_path() / target).string();
    }
    return path;
}

void SyncFolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

enum class Replaced : uint8_t { Done, Failed, FolderRefuses };

// Writes `text` beside `target` and renames it over. With `like`, the new file takes that file's
// mode and owner, and an existing target is replaced; without, an existing target is kept.
Replaced ReplaceByRename(const std::string& target, const std::string& text,
                         const struct stat* like) {
    static std::atomic<unsigned> sequence{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = target + "." + std::to_string(getpid()) + "-" + std::to_string(++sequence) + ".tmp";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  like != nullptr ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            return Replaced::FolderRefuses;
        }
    }
    if (fd < 0) {
        return Replaced::Failed;
    }
    Replaced result = Replaced::Done;
    if (like != nullptr) {
        struct stat mine {};
        if (fstat(fd, &mine) != 0 ||
            ((mine.st_uid != like->st_uid || mine.st_gid != like->st_gid) &&
             fchown(fd, like->st_uid, like->st_gid) != 0)) {
            // A replacement would change the owner: rewrite in place instead.
            result = Replaced::FolderRefuses;
        } else if (fchmod(fd, like->st_mode & 07777) != 0) {
            result = Replaced::Failed;
        }
    }
    if (result == Replaced::Done && !(WriteAll(fd, text) && fsync(fd) == 0)) {
        result = Replaced::Failed;
    }
    if (close(fd) != 0 && result == Replaced::Done) {
        result = Replaced::Failed;
    }
    if (result == Replaced::Done) {
        int rc = -1;
        if (like != nullptr) {
            rc = rename(tmp.c_str(), target.c_str());
        } else {
            // Someone else's file that appeared meanwhile is not ours to replace.
            rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                rc = rename(tmp.c_str(), target.c_str());
            }
        }
        if (rc == 0) {
            SyncFolderOf(target);
            return Replaced::Done;
        }
        result = Replaced::Failed;
    }
    unlink(tmp.c_str());
    return result;
}

// Rewrites the file that was read, in place, where its folder takes no new file.
bool RewriteInPlace(const std::string& target, const std::string& text, const struct stat& read) {
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == read.st_dev &&
              st.st_ino == read.st_ino;
    ok = ok && WriteAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
         fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok;
}

}  // namespace

Profile::Profile(std::string path) : m_path(std::move(path)) {
    if (m_path.empty()) {
        return;
    }
    struct stat st {};
    if (stat(m_path.c_str(), &st) != 0) {
        m_source = errno == ENOENT ? Source::Absent : Source::Unusable;
        return;
    }
    std::string text;
    // Only a regular file is opened: a FIFO or a device is no profile, and opening one can block
    // or act on the device.
    if (!S_ISREG(st.st_mode) || !ReadWhole(m_path, text, st)) {
        m_source = Source::Unusable;
        return;
    }
    m_source = Source::Read;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    Parse(text);
}

Profile Profile::FromText(const std::string& text) {
    Profile profile("");
    profile.m_source = Source::Read;
    profile.Parse(text);
    return profile;
}

void Profile::Parse(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t newline = text.find('\n', begin);
        if (newline == std::string::npos) {
            m_lines.push_back({text.substr(begin), ""});
            break;
        }
        const bool crlf = newline > begin && text[newline - 1] == '\r';
        m_lines.push_back(
            {text.substr(begin, newline - begin - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n"});
        begin = newline + 1;
    }
}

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

bool Profile::FindSection(std::string_view section, Span& span) const {
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const auto name = SectionOf(m_lines[i].text);
        if (name && SameName(*name, section)) {
            span.header = i;
            span.end = i + 1;
            while (span.end < m_lines.size() && !SectionOf(m_lines[span.end].text)) {
                ++span.end;
            }
            return true;
        }
    }
    return false;
}

size_t Profile::FindKey(const char* section, const char* key) const {
    Span span{};
    if (!FindSection(section, span)) {
        return std::string::npos;
    }
    for (size_t i = span.header + 1; i < span.end; ++i) {
        const auto name = KeyOf(m_lines[i].text);
        if (name && SameName(*name, key)) {
            return i;
        }
    }
    return std::string::npos;
}

const std::string& Profile::LineEnding() const {
    static const std::string lf = "\n";
    for (const Line& line : m_lines) {
        if (!line.eol.empty()) {
            return line.eol;
        }
    }
    return lf;
}

bool Profile::HasKey(const char* section, const char* key) const {
    return FindKey(section, key) != std::string::npos;
}

int Profile::GetInt(const char* section, const char* key, int defaultValue) const {
    const size_t at = FindKey(section, key);
    return at == std::string::npos
               ? defaultValue
               : ParseLeadingInt(std::string(ValueOf(m_lines[at].text)).c_str());
}

std::string Profile::GetString(const char* section, const char* key,
                               const std::string& defaultValue, size_t maxChars) const {
    const size_t at = FindKey(section, key);
    std::string text =
        at == std::string::npos ? defaultValue : std::string(ValueOf(m_lines[at].text));
    if (text.size() > maxChars) {
        text.resize(maxChars);
    }
    return text;
}

void Profile::SetString(const char* section, const char* key, const std::string& text) {
    // A line break would end the line and start another key of the caller's choosing.
    const std::string value = text.substr(0, text.find_first_of("\r\n"));
    const size_t at = FindKey(section, key);
    if (at != std::string::npos) {
        Line& line = m_lines[at];
        if (ValueOf(line.text) != value) {
            size_t begin = 0;
            KeyOf(line.text, &begin);
            line.text = line.text.substr(0, begin) + value;
            m_changed = true;
        }
        return;
    }
    const std::string eol = LineEnding();
    const Line added{std::string(key) + "=" + value, eol};
    Span span{};
    const bool hasSection = FindSection(section, span);
    size_t insertAt = m_lines.size();
    if (hasSection) {
        // After the section's last key, so that comments and blank lines before the next section
        // stay with it.
        insertAt = span.header + 1;
        for (size_t i = span.header + 1; i < span.end; ++i) {
            if (KeyOf(m_lines[i].text)) {
                insertAt = i + 1;
            }
        }
    }
    if (insertAt > 0 && m_lines[insertAt - 1].eol.empty()) {
        m_lines[insertAt - 1].eol = eol;
    }
    if (hasSection) {
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), added);
    } else {
        m_lines.push_back({"[" + std::string(section) + "]", eol});
        m_lines.push_back(added);
    }
    m_changed = true;
}

void Profile::SetInt(const char* section, const char* key, int value) {
    SetString(section, key, std::to_string(value));
}

std::string Profile::Text() const {
    std::string text;
    for (const Line& line : m_lines) {
        text += line.text;
        text += line.eol;
    }
    return text;
}

bool Profile::Save() const {
    if (m_path.empty() || m_source == Source::Unusable) {
        return false;
    }
    if (m_source == Source::Read && !m_changed) {
        return true;
    }
    const std::string target = FollowLinks(m_path);
    const std::string text = Text();
    if (m_source == Source::Absent) {
        const std::filesystem::path folder = std::filesystem::path(target).parent_path();
        std::error_code ec;
        if (!folder.empty()) {
            std::filesystem::create_directories(folder, ec);
        }
        return ReplaceByRename(target, text, nullptr) == Replaced::Done;
    }
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_device ||
        st.st_ino != m_inode) {
        return false;  // no longer the file that was read
    }
    // A file its owner made read-only stays as it is, as the Windows writer leaves it.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
    }
    switch (ReplaceByRename(target, text, &st)) {
        case Replaced::Done:
            return true;
        case Replaced::FolderRefuses:
            return RewriteInPlace(target, text, st);
        case Replaced::Failed:
            break;
    }
    return false;
}

}  // namespace platform
