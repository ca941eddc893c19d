#include "platform/Profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace platform {
namespace {

// Larger than any profile file; bounds the memory a stray path can cost.
constexpr size_t kMaxProfileSize = size_t{64} << 20;
constexpr int kMaxLinkHops = 40;
// A writer that finds the file replaced after it locked it starts again; this bounds the rounds.
// flock() itself waits without limit, and anyone who may read the file may hold it: this long at
// most, then the file counts as unusable.
constexpr std::chrono::milliseconds kFileLockWait{10000};
constexpr std::chrono::milliseconds kFileLockLook{10};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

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

// Reads an open regular file whole, from its start; false when it could not be read whole.
bool ReadAll(int fd, std::string& text) {
    text.clear();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    text.reserve(std::min(static_cast<size_t>(st.st_size), kMaxProfileSize));
    char chunk[65536];
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (text.size() + static_cast<size_t>(n) > kMaxProfileSize) {
            return false;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

// Watches an open file for what ends a lock on it: a close anywhere (the rule's writers unlock
// by closing) or its removal. -1 when inotify cannot be had.
int WatchForUnlock(int fd) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (watch >= 0 &&
        inotify_add_watch(watch, self.c_str(), IN_CLOSE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

// flock() with a time limit. A holder that keeps the rule lets go within milliseconds; one that
// unlocks without closing is seen at the next look (kFileLockLook).
bool LockFile(int fd, int operation) {
    const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
    int watch = -1;
    bool watched = false;
    bool locked = false;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (error != EWOULDBLOCK || left.count() <= 0) {
            break;
        }
        if (!watched) {
            // Watching first, then trying once more, misses no unlock in between.
            watch = WatchForUnlock(fd);
            watched = true;
            continue;
        }
        // Without inotify, the same wait with nothing to wake it early.
        pollfd event{watch, POLLIN, 0};
        if (poll(&event, watch >= 0 ? 1 : 0,
                 static_cast<int>(std::min(kFileLockLook, left).count())) > 0) {
            char drained[4096];
            while (read(watch, drained, sizeof drained) > 0) {
            }
        }
    }
    if (watch >= 0) {
        close(watch);
    }
    return locked;
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

// The kernel's protected_symlinks rule, which links resolved here by hand escape: in a sticky
// folder that everyone may write, a link is followed only when its owner is the folder's owner
// or the caller. Anyone may plant a link there, and a host (root, say) would write through it.
bool MayFollow(const std::string& link, const struct stat& linkStat) {
    struct stat folder {};
    if (stat(FolderOf(link).c_str(), &folder) != 0) {
        return false;
    }
    const bool openToAll = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !openToAll || linkStat.st_uid == folder.st_uid || linkStat.st_uid == geteuid();
}

// The file a path finally names once its symbolic links are followed (it may not exist yet);
// nothing when a link may not be followed.
std::optional<std::string> FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        if (!MayFollow(path, st)) {
            return std::nullopt;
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

// Opens the file a path names for reading, through links that may be followed only.
int OpenForReading(const std::string& path) {
    const auto target = FollowLinks(path);
    if (!target) {
        errno = EACCES;
        return -1;
    }
    // No link may take the place of what was just resolved.
    return open(target->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

void SyncFolderOf(const std::string& path) {
    const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

enum class Replaced : uint8_t { Done, Failed, FolderRefuses, Appeared };

// "NAME.<pid>-<n>.tmp": the temporary file of a writer of NAME, and that writer's process.
std::optional<pid_t> WriterOfTemporary(std::string_view entry, std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (entry.size() <= name.size() + 1 + kSuffix.size() || entry.substr(0, name.size()) != name ||
        entry[name.size()] != '.' || entry.substr(entry.size() - kSuffix.size()) != kSuffix) {
        return std::nullopt;
    }
    const std::string_view middle =
        entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
    const size_t dash = middle.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() < 10 &&
               std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    };
    if (dash == std::string_view::npos || !digits(middle.substr(0, dash)) ||
        !digits(middle.substr(dash + 1))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stoi(std::string(middle.substr(0, dash))));
}

// Removes what writers of `target` that died during a write left beside it. Called with the
// file locked, so no writer that keeps the rule has one of its own open; a live process's file
// stays all the same.
void RemoveLeftovers(const std::string& target) {
    const std::string folder = FolderOf(target);
    const std::string name = std::filesystem::path(target).filename().string();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int folderFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const auto writer = WriterOfTemporary(entry->d_name, name);
        struct stat st {};
        if (writer && *writer > 0 && *writer != getpid() && kill(*writer, 0) != 0 &&
            errno == ESRCH && fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            unlinkat(folderFd, entry->d_name, 0);
        }
    }
    closedir(dir);
}

// Writes `text` beside `target` and renames it over. With `like`, the new file takes that file's
// mode and owner, and an existing target is replaced; without, the new file is 0600 (it holds a
// password) and an existing target is kept (Appeared).
Replaced ReplaceByRename(const std::string& target, const std::string& text,
                         const struct stat* like) {
    static std::atomic<unsigned> sequence{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = target + "." + std::to_string(getpid()) + "-" + std::to_string(++sequence) + ".tmp";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
        result = errno == EEXIST && like == nullptr ? Replaced::Appeared : Replaced::Failed;
    }
    unlink(tmp.c_str());
    return result;
}

// Rewrites the file that was read, in place, where its folder takes no new file. The room for
// the whole new text is had before the first byte changes, and the old text goes back on any
// failure: a full disk leaves the file as it was.
bool RewriteInPlace(const std::string& target, const std::string& text, const std::string& old,
                    const struct stat& read) {
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == read.st_dev &&
              st.st_ino == read.st_ino;
    if (ok && text.size() > old.size() &&
        fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0) {
        // A file system without fallocate still has the old text to go back to.
        ok = errno == EOPNOTSUPP;
    }
    if (ok) {
        ok = WriteAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
             fsync(fd) == 0;
        if (!ok) {
            (void)(WriteAll(fd, old) && ftruncate(fd, static_cast<off_t>(old.size())) == 0 &&
                   fsync(fd) == 0);
        }
    }
    ok = close(fd) == 0 && ok;
    return ok;
}

// Whether the file may be changed: its folder and mode say so. Root passes every access check;
// a file without any write permission is left alone by root too.
bool MayWrite(const std::string& target, const struct stat& st) {
    return faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0 && (st.st_mode & 0222) != 0;
}

// A UTF-16 file (with its byte-order mark, or ASCII with every other byte zero) is no file
// these rules can edit: lines of single bytes added to it would be garbage.
bool IsUtf16(std::string_view text) {
    if (text.size() >= 2 &&
        ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
        return true;
    }
    return text.size() >= 4 && ((text[0] != 0 && text[1] == 0 && text[2] != 0 && text[3] == 0) ||
                                (text[0] == 0 && text[1] != 0 && text[2] == 0 && text[3] != 0));
}

// A value as a reader of C strings sees it: up to its first NUL.
std::string_view UpToNul(std::string_view value) {
    return value.substr(0, value.find('\0'));
}

}  // namespace

Profile::Profile(std::string path) : m_path(std::move(path)) {
    if (m_path.empty()) {
        return;
    }
    // Only a regular file is read: a FIFO or a device is no profile (opened without waiting, and
    // never read).
    const int fd = OpenForReading(m_path);
    if (fd < 0) {
        m_source = errno == ENOENT ? Source::Absent : Source::Unusable;
        return;
    }
    // A writer rewriting in place holds the file; one that keeps it longer than the limit does
    // not keep it from being read.
    (void)LockFile(fd, LOCK_SH);
    std::string text;
    const bool whole = ReadAll(fd, text);
    close(fd);
    m_source = whole && Parse(text) ? Source::Read : Source::Unusable;
}

Profile Profile::FromText(const std::string& text) {
    Profile profile("");
    profile.m_source = profile.Parse(text) ? Source::Read : Source::Unusable;
    return profile;
}

bool Profile::Parse(std::string_view text) {
    m_lines.clear();
    m_bom = text.substr(0, kUtf8Bom.size()) == kUtf8Bom;
    if (m_bom) {
        text.remove_prefix(kUtf8Bom.size());
    } else if (IsUtf16(text)) {
        return false;
    }
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t newline = text.find('\n', begin);
        if (newline == std::string::npos) {
            m_lines.push_back({std::string(text.substr(begin)), ""});
            break;
        }
        const bool crlf = newline > begin && text[newline - 1] == '\r';
        m_lines.push_back({std::string(text.substr(begin, newline - begin - (crlf ? 1 : 0))),
                           crlf ? "\r\n" : "\n"});
        begin = newline + 1;
    }
    return true;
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
    if (!Apply(section, key, value)) {
        return;
    }
    m_changed = true;
    // Only what changes is written again, onto the file as it is then.
    for (Edit& edit : m_edits) {
        if (SameName(edit.section, section) && SameName(edit.key, key)) {
            edit.value = value;
            return;
        }
    }
    m_edits.push_back({section, key, value});
}

bool Profile::Apply(const std::string& section, const std::string& key, const std::string& value) {
    const size_t at = FindKey(section.c_str(), key.c_str());
    if (at != std::string::npos) {
        Line& line = m_lines[at];
        // A value read up to a NUL is the same value: the rest of the line stays as it is.
        if (UpToNul(ValueOf(line.text)) == value) {
            return false;
        }
        size_t begin = 0;
        KeyOf(line.text, &begin);
        line.text = line.text.substr(0, begin) + value;
        return true;
    }
    const std::string eol = LineEnding();
    const Line added{key + "=" + value, eol};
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
        m_lines.push_back({"[" + section + "]", eol});
        m_lines.push_back(added);
    }
    return true;
}

void Profile::SetInt(const char* section, const char* key, int value) {
    SetString(section, key, std::to_string(value));
}

std::string Profile::Text() const {
    std::string text(m_bom ? kUtf8Bom : std::string_view());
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
    // Each round that finds the file replaced by another writer starts again; other writers
    // can win many rounds in a row, so the bound is the lock's own wait, not a count.
    const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
    for (;;) {
        const auto target = FollowLinks(m_path);
        if (!target) {
            return false;
        }
        const int fd =
            open(target->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        Saved saved = Saved::Failed;
        if (fd >= 0) {
            saved = UpdateLocked(fd, *target);
            close(fd);
        } else if (errno == ENOENT) {
            saved = Create(*target);
        }
        if (saved != Saved::Again) {
            return saved == Saved::Done;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

Profile::Saved Profile::Create(const std::string& target) const {
    Profile created("");
    for (const Edit& edit : m_edits) {
        created.Apply(edit.section, edit.key, edit.value);
    }
    const std::string folder = FolderOf(target);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    switch (ReplaceByRename(target, created.Text(), nullptr)) {
        case Replaced::Done:
            return Saved::Done;
        case Replaced::Appeared:
            return Saved::Again;  // another writer made it first: change that one
        case Replaced::Failed:
        case Replaced::FolderRefuses:
            break;
    }
    return Saved::Failed;
}

Profile::Saved Profile::UpdateLocked(int fd, const std::string& target) const {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !LockFile(fd, LOCK_EX)) {
        return Saved::Failed;
    }
    // A writer that held the lock before may have renamed a new file into place.
    struct stat now {};
    if (lstat(target.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        return Saved::Again;
    }
    std::string old;
    Profile current("");
    if (!ReadAll(fd, old) || !current.Parse(old)) {
        return Saved::Failed;
    }
    bool changed = false;
    for (const Edit& edit : m_edits) {
        changed = current.Apply(edit.section, edit.key, edit.value) || changed;
    }
    if (!changed) {
        return Saved::Done;
    }
    if (!MayWrite(target, st)) {
        return Saved::Failed;
    }
    RemoveLeftovers(target);
    const std::string text = current.Text();
    switch (ReplaceByRename(target, text, &st)) {
        case Replaced::Done:
            return Saved::Done;
        case Replaced::FolderRefuses:
            return RewriteInPlace(target, text, old, st) ? Saved::Done : Saved::Failed;
        case Replaced::Failed:
        case Replaced::Appeared:
            break;
    }
    return Saved::Failed;
}

}  // namespace platform
