#include "TotFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// A refusal of the file's contents or kind, or a file that is there but cannot be read.
bool Fail(std::string* error, TotFileFault* fault, TotFileFault kind, const std::string& text) {
    SetError(error, text);
    if (fault != nullptr) {
        *fault = kind;
    }
    return false;
}

std::string Reason(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// Closes the descriptor when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return m_fd; }
    // Closes now, so that a failing close is seen.
    int Close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

// Reads up to `size` bytes; fewer only at the end of the file. -1 on error.
ssize_t ReadFully(int fd, uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(int fd, const uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file next to the target, created exclusively with the usual 0666 less umask.
int CreateTempFile(const std::filesystem::path& target, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%d.%u.%08x.tmp", static_cast<int>(::getpid()),
                      counter.fetch_add(1), static_cast<unsigned>(random()));
        tempPath = (target.parent_path() / ("." + target.filename().string() + suffix)).string();
        const int fd =
            ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// The new file takes the owner, group and mode of the one it replaces. Owner and group go first
// (a change of owner clears the set-id bits), as far as the process may: a user who cannot give a
// file away still keeps its group when they belong to it.
bool KeepOwnerAndMode(int fd, const struct stat& existing) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

}  // namespace

std::string TotFileName(const std::string& chosen) {
    const size_t slash = chosen.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = chosen.rfind('.');
    const size_t nameEnd = dot == std::string::npos || dot < nameStart ? chosen.size() : dot;
    return chosen.substr(0, nameEnd) + ".tot";
}

std::string CheckSaveFileName(const std::string& chosen) {
    if (chosen.empty() || chosen.back() == '/') {
        return "a file name is needed, not a folder: " + chosen;
    }
    const size_t slash = chosen.rfind('/');
    const std::string name = chosen.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.find_first_not_of('.') == std::string::npos || name.rfind('.') == 0) {
        return "a file name is needed before the extension: " + chosen;
    }
    return "";
}

bool ReadTotFile(const std::string& path, DeviceInfoBlock& devInfo, NetConfigBlock& netCfg,
                 std::string* error, TotFileFault* fault) {
    using enum TotFileFault;
    // Reading needs nothing more, so read-only files and mounts load. O_NONBLOCK keeps a FIFO
    // from stalling the open, and anything but a regular file is refused before it is read.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        const int err = errno;
        return Fail(error, fault, err == ENOENT || err == ENOTDIR ? Refused : Unreadable,
                    Reason("cannot open", path, err));
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        return Fail(error, fault, Unreadable, Reason("cannot read", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(error, fault, Refused, "not a regular file: " + path);
    }
    uint8_t bytes[kTotFileSize];
    const ssize_t got = ReadFully(file.Get(), bytes, sizeof bytes);
    if (got < 0) {
        return Fail(error, fault, Unreadable, Reason("cannot read", path, errno));
    }
    return ParseTotBytes(bytes, static_cast<size_t>(got), path, devInfo, netCfg, error, fault);
}

bool ParseTotBytes(const uint8_t* bytes, size_t size, const std::string& name,
                   DeviceInfoBlock& devInfo, NetConfigBlock& netCfg, std::string* error,
                   TotFileFault* fault) {
    using enum TotFileFault;
    if (size < kTotFileSize) {
        return Fail(error, fault, Refused,
                    name + " holds " + std::to_string(size) + " bytes, a settings file " +
                        std::to_string(kTotFileSize));
    }
    DeviceInfoBlock candidateInfo;
    NetConfigBlock candidateCfg;
    std::memcpy(&candidateCfg, bytes, sizeof candidateCfg);
    std::memcpy(&candidateInfo, bytes + sizeof candidateCfg, sizeof candidateInfo);
    if (candidateInfo.abSignature[0] != kSignature0 ||
        candidateInfo.abSignature[1] != kSignature1) {
        return Fail(error, fault, Refused,
                    name + " is not a settings file (no signature at byte 128)");
    }
    devInfo = candidateInfo;
    netCfg = candidateCfg;
    return true;
}

bool WriteTotFile(const std::string& path, const DeviceInfoBlock& devInfo,
                  const NetConfigBlock& netCfg, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    // Follow links to the file they name (it may not exist yet), as opening the path would.
    for (int links = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++links) {
        const fs::path next = fs::read_symlink(target, ec);
        if (ec || links == 40) {
            SetError(error, "cannot follow link " + path);
            return false;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (!target.has_filename()) {
        SetError(error, "not a file name: " + path);
        return false;
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (!S_ISREG(existing.st_mode)) {
            SetError(error, "not a regular file: " + target.string());
            return false;
        }
        // The file would not open for writing, so it is not replaced either.
        if (::access(target.c_str(), W_OK) != 0) {
            SetError(error, Reason("cannot write", target.string(), errno));
            return false;
        }
    }

    std::string tempPath;
    FileHandle file(CreateTempFile(target, tempPath));
    if (file.Get() < 0) {
        SetError(error, Reason("cannot create a file in the folder of", target.string(), errno));
        return false;
    }
    uint8_t bytes[kTotFileSize];
    std::memcpy(bytes, &netCfg, sizeof netCfg);
    std::memcpy(bytes + sizeof netCfg, &devInfo, sizeof devInfo);
    const bool written = WriteFully(file.Get(), bytes, sizeof bytes) &&
                         (!exists || KeepOwnerAndMode(file.Get(), existing)) &&
                         ::fsync(file.Get()) == 0;
    const int writeErrno = errno;
    if (!written || file.Close() != 0) {
        const int err = written ? errno : writeErrno;
        ::unlink(tempPath.c_str());
        SetError(error, Reason("cannot write", target.string(), err));
        return false;
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tempPath.c_str());
        SetError(error, Reason("cannot write", target.string(), err));
        return false;
    }
    // Make the rename itself durable; a failure here no longer risks the file's contents.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) {
        ::fsync(dir.Get());
    }
    return true;
}
