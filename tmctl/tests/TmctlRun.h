// Runs tmctl as a user runs it and checks tables of invocations against what it printed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace tmctltest {

using nlohmann::json;

struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// In a forked child: becomes tmctl with `args`; exits 126 when it cannot.
[[noreturn]] inline void ExecTmctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TMCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    execv(TMCTL_PROGRAM, raw.data());
    _exit(126);
}

// Runs tmctl with `args`; as root with `asOtherUser`, as testsupport::kOtherUser, so that the
// file modes count as they do for a person at the shell. `input` is its standard input (at most a
// pipe's buffer, written before its output is read); without it standard input is empty.
// With `errOnTerminal` standard error is a pseudo-terminal, as at a shell.
inline ToolRun Tmctl(const std::vector<std::string>& args, bool asOtherUser = false,
                     const std::string& input = "", bool errOnTerminal = false) {
    int out[2];
    int err[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        return {};
    }
    if (errOnTerminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) {
            return {};
        }
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) {
            return {};
        }
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (asOtherUser && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(testsupport::kOtherUser) != 0 ||
             setuid(testsupport::kOtherUser) != 0)) {
            _exit(testsupport::kNoSuchUser);
        }
        ExecTmctl(args);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        ADD_FAILURE() << "cannot feed tmctl's standard input";
    }
    close(in[1]);
    close(out[1]);
    close(err[1]);
    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) <= 0) {
            continue;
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
    if (open > 0) {
        kill(pid, SIGKILL);
    }
    for (const auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline json ParseJson(const ToolRun& run) {
    json parsed = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.out;
    return parsed;
}

// A folder the other user may enter, for files whose own mode is what a case is about.
class SharedDir : public testsupport::TempDir {
public:
    SharedDir() { chmod(Path().c_str(), 0755); }
};

// One invocation and what it must give.
struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // in standard output
    std::string err;  // in standard error
};

inline void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const ToolRun run = Tmctl(c.args);
        EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

}  // namespace tmctltest
