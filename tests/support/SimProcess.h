// The tmsim program as a separate process: started, awaited until it prints its "ready ..." line,
// and stopped by its own process id (SIGTERM, then reaped).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class SimProcess {
public:
    // Runs `program` with `args`; waits at most readyMs for its first line.
    SimProcess(const std::string& program, const std::vector<std::string>& args,
               int readyMs = 5000) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, raw.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_out = out[0];
        if (m_pid > 0) {
            ReadLine(readyMs);
        }
    }
    ~SimProcess() {
        Stop();
        if (m_out >= 0) {
            close(m_out);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first line it printed, without the line end; empty when none came in time.
    const std::string& ReadyLine() const { return m_line; }

    // Its exit status (-1 when it did not exit normally or was not running).
    int Stop() {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void ReadLine(int limitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{m_out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                m_line.clear();
                return;
            }
            char c = 0;
            if (read(m_out, &c, 1) != 1) {
                m_line.clear();
                return;
            }
            if (c == '\n') {
                return;
            }
            m_line += c;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_line;
};

}  // namespace testsupport
