// Shared test fixtures: temporary folders, environment overrides, and a simulated terminal
// answering on a disk image.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "TerminalState.h"
#include "UmsTerminal.h"

namespace testsupport {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = base / "devlink-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        const char* old = std::getenv(m_name.c_str());
        m_hadOld = old != nullptr;
        m_old = m_hadOld ? old : "";
        if (value) {
            setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ~ScopedEnv() {
        if (m_hadOld) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_hadOld = false;
    std::string m_old;
};

// User plus system time in seconds: of the whole process (RUSAGE_SELF, its helper threads and the
// kernel workers io_uring starts for it included) or of the calling thread (RUSAGE_THREAD).
inline double CpuSeconds(int who = RUSAGE_SELF) {
    rusage r{};
    getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Whole milliseconds since `start`.
inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// How much later than on an idle machine a step may end: DEVLINK_TEST_TIME_SCALE, 1 unless set
// higher. Sanitizer builds and busy CI machines run slower; what a step must not do sooner does not
// change, so only upper bounds of time go through Slack.
inline double TimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("DEVLINK_TEST_TIME_SCALE");
        const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        return value > 1.0 ? value : 1.0;
    }();
    return scale;
}

// An upper bound of `ms` milliseconds, or the margin over a known wait, stretched by TimeScale.
inline int64_t Slack(int64_t ms) {
    return static_cast<int64_t>(static_cast<double>(ms) * TimeScale());
}

// Nanoseconds the calling thread has stood ready to run with no processor free for it (the
// kernel's schedstat run delay); 0 where the kernel keeps no such figure.
inline int64_t QueuedNs() {
    std::ifstream stat("/proc/thread-self/schedstat");
    int64_t running = 0;
    int64_t queued = 0;
    return stat >> running >> queued ? queued : 0;
}

// Times a step taken on the calling thread. A step must never end sooner than its limit, so lower
// bounds take Ms(). An upper bound takes UnqueuedMs(): the same time less what the thread spent
// waiting for a processor meanwhile, which is the load of the machine, not the step's own delay.
class Stopwatch {
public:
    Stopwatch() : m_queuedNs(QueuedNs()), m_start(std::chrono::steady_clock::now()) {}
    int64_t Ms() const { return MsSince(m_start); }
    int64_t UnqueuedMs() const {
        const int64_t queuedMs = (QueuedNs() - m_queuedNs) / 1'000'000;
        return Ms() - queuedMs;
    }

private:
    int64_t m_queuedNs;
    std::chrono::steady_clock::time_point m_start;
};

// Runs `step(watch)` and measures its UnqueuedMs, again while that ends past `boundMs`, three
// runs at most; the least it measured. A loaded machine can still stall a thread in ways
// its run delay does not show (memory reclaim, a busy host), though not three runs in a row; a
// step that is late by its own doing is late every time. `step` checks its lower bounds itself.
template <typename Step>
int64_t LeastUnqueuedMs(int64_t boundMs, Step step) {
    int64_t least = std::numeric_limits<int64_t>::max();
    for (int run = 0; run < 3 && least > boundMs; ++run) {
        const Stopwatch watch;
        step(watch);
        least = std::min(least, watch.UnqueuedMs());
    }
    return least;
}

// Polls `done` every 2 ms until it holds, for `limitMs` (scaled) of sleeps at most; what `done`
// says last.
template <typename Done>
bool Eventually(Done done, int64_t limitMs = 1000) {
    limitMs = Slack(limitMs);
    for (int64_t waited = 0; waited < limitMs && !done(); waited += 2) {
        usleep(2000);
    }
    return done();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Faults built by a setter: Fault([](auto& f) { f.noReply = true; }).
template <typename Setter>
tmsim::Faults Fault(Setter set) {
    tmsim::Faults faults;
    set(faults);
    return faults;
}

// Runs `child` in a forked process and returns its exit status (-1 if it did not exit normally).
template <typename Fn>
int InChild(Fn child) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(child());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `child` returns when run in a forked process; nullopt when nothing whole came back.
template <typename T, typename Fn>
std::optional<T> ValueFromChild(Fn child) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    InChild([&] {
        const T value = child();
        return write(fds[1], &value, sizeof value) == sizeof value ? 0 : 1;
    });
    close(fds[1]);  // the child is gone: a read past what it wrote ends at once
    T value{};
    const bool whole = read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    close(fds[0]);
    return whole ? std::optional<T>(value) : std::nullopt;
}

// A second local user for tests of what one user may do to another's files and objects.
constexpr uid_t kOtherUser = 65534;  // nobody
constexpr int kNoSuchUser = 125;

// Runs `child` in a forked process as user (and group) `uid`, without root's other groups. Needs
// root; the child exits with kNoSuchUser when it cannot become that user.
template <typename Fn>
int InChildAs(uid_t uid, Fn child) {
    return InChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            return kNoSuchUser;
        }
        return child();
    });
}

// A host program editing a profile file by the rule the README gives: lock the file, make sure
// the path still names the file locked, read, change, write, unlock. Here the change is a line
// added at the end of the file (where the host's section is) and the write a new file renamed
// over the old one while the lock is held.
inline bool AppendLineAsHost(const std::string& path, const std::string& line) {
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat locked {};
        struct stat named {};
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &locked) != 0) {
            close(fd);
            return false;
        }
        if (stat(path.c_str(), &named) != 0 || named.st_dev != locked.st_dev ||
            named.st_ino != locked.st_ino) {
            close(fd);  // replaced by a writer that held the lock before: once more
            continue;
        }
        const std::string tmp = path + ".host";
        WriteFile(tmp, ReadFile(path) + line + "\n");
        const bool ok = rename(tmp.c_str(), path.c_str()) == 0;
        close(fd);
        return ok;
    }
}

// Exit status of a child that could not have a mount namespace of its own (not root, or a
// container that refuses unshare).
constexpr int kNoMountNamespace = 124;

// Runs `child` in a forked process with a private mount namespace (as `unshare --mount` makes)
// in which `at` is a fresh tmpfs mounted with `options`; kNoMountNamespace when that is refused.
// The mount goes with the child.
template <typename Fn>
int InChildWithTmpfs(const std::string& at, const std::string& options, Fn child) {
    return InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return kNoMountNamespace;
        }
        return child();
    });
}

// Writes a filler file in `folder` until its file system takes no more data.
inline void FillFileSystem(const std::string& folder) {
    const int fd =
        open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // The last page may have taken part of a block.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
}

// A simulated terminal on a disk image, listed as the only mass-storage drive.
class UmsSim {
public:
    explicit UmsSim(const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : m_dir(base), m_terminal(m_state), m_image(m_dir.File("terminal.img")) {
        if (!tmsim::UmsTerminal::CreateImage(m_image) || !m_terminal.Start(m_image)) {
            std::abort();
        }
        m_drives = std::make_unique<ScopedEnv>("DEVLINK_UMS_DRIVES", m_image);
    }

    tmsim::TerminalState& State() { return m_state; }
    const std::string& Image() const { return m_image; }
    TempDir& Dir() { return m_dir; }
    uint64_t RequestsAnswered() const { return m_terminal.RequestsAnswered(); }
    // Lists other drives before (or instead of) the terminal's image.
    void SetDrives(const std::string& list) {
        m_drives.reset();
        m_drives = std::make_unique<ScopedEnv>("DEVLINK_UMS_DRIVES", list);
    }

private:
    TempDir m_dir;
    tmsim::TerminalState m_state;
    tmsim::UmsTerminal m_terminal;
    std::string m_image;
    std::unique_ptr<ScopedEnv> m_drives;
};

}  // namespace testsupport
