// Programs the tests start as a user would from a shell: the words of the command line, what its
// standard input holds, and what it wrote to its two output streams and how it ended.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace testsupport {

struct ProgramRun {
    int exit = -1;  // -1: ended by a signal, killed after its time, or could not start
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;  // its standard input, at most a pipe's buffer; empty: none
    // As this user and group, without root's other groups; exits kNoSuchUser when it cannot be.
    std::optional<uid_t> asUser;
    bool errOnTerminal = false;  // standard error a pseudo-terminal, as at a shell
    // Its whole environment; without it, this process's.
    std::optional<std::vector<std::string>> environment;
    int limitMs = 30000;  // then it is killed
};

// The words of a command line joined by spaces, to trace which case of a table failed.
inline std::string CommandText(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        line += (line.empty() ? "" : " ") + a;
    }
    return line;
}

// Pointers into `words` as exec takes them, ending in a null pointer.
inline std::vector<char*> ExecArgs(std::vector<std::string>& words) {
    std::vector<char*> raw;
    raw.reserve(words.size() + 1);
    for (auto& w : words) {
        raw.push_back(w.data());
    }
    raw.push_back(nullptr);
    return raw;
}

// The command line's words: `program`, then `args`.
inline std::vector<std::string> ProgramWords(const std::string& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

namespace detail {

// Both ends of a pipe, or of a pseudo-terminal with `terminal`; false when it cannot be made.
inline bool OpenChannel(int (&ends)[2], bool terminal) {
    if (!terminal) {
        return pipe2(ends, O_CLOEXEC) == 0;
    }
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) {
        return false;
    }
    ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return ends[1] >= 0;
}

}  // namespace detail

// Runs `program` with `args` to its end and collects both output streams as they come.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
    // Everything the child needs is built before the fork: another thread of a test (a simulated
    // terminal) may hold the allocator's lock at that moment.
    std::vector<std::string> words = ProgramWords(program, args);
    std::vector<char*> argv = ExecArgs(words);
    std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = ExecArgs(environment);
    const std::string cannotRun = program + ": cannot be run\n";

    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        !detail::OpenChannel(err, options.errOnTerminal)) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const std::optional<uid_t> user = options.asUser;
        if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
            _exit(kNoSuchUser);
        }
        if (options.environment) {
            execvpe(argv[0], argv.data(), envp.data());
        } else {
            execvp(argv[0], argv.data());
        }
        (void)!write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.input.empty() && write(in[1], options.input.data(), options.input.size()) < 0) {
        ADD_FAILURE() << "cannot feed the standard input of " << program;
    }
    close(in[1]);

    ProgramRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.limitMs);
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int ready = left > 0 ? poll(fds, 2, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                // A pseudo-terminal whose other side has closed reads EIO: the end as well.
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    const bool hung = open > 0;
    if (hung) {
        kill(pid, SIGKILL);
    }
    for (const auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace testsupport
