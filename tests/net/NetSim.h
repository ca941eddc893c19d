// Fixtures of the network tests: the simulated terminal on 127.0.0.1, a message pump, a progress
// window that records, and a listener that never accepts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "NetTerminal.h"
#include "TR750ViaDev.h"
#include "TerminalState.h"
#include "TestSupport.h"

namespace nettest {

using Clock = std::chrono::steady_clock;

using testsupport::MsSince;

// How far past its limit a timed wait may end: the wake-up of a loaded machine, never a tick of
// a coarser clock. Scaled like every upper bound (testsupport::Slack).
inline int64_t WaitSlackMs() {
    return testsupport::Slack(30);
}

// The terminal, answering TCP and UDP on one free port of 127.0.0.1.
class NetSim {
public:
    NetSim() : m_terminal(m_state) {
        if (!m_terminal.Start(0, true, true)) {
            std::abort();
        }
    }

    tmsim::TerminalState& State() { return m_state; }
    tmsim::NetTerminal& Terminal() { return m_terminal; }
    int32_t Port() const { return m_terminal.Port(); }

    void Script(const std::function<void(tmsim::Faults&)>& edit) {
        tmsim::Faults faults = m_state.GetFaults();
        edit(faults);
        m_state.SetFaults(faults);
    }

    // Waits up to two seconds (scaled) for the terminal to hold `count` TCP connections.
    bool WaitForConnections(size_t count) const {
        const auto start = Clock::now();
        while (m_terminal.OpenConnections() != count) {
            if (MsSince(start) > testsupport::Slack(2000)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    tmsim::TerminalState m_state;
    tmsim::NetTerminal m_terminal;
};

// Installs a message pump on this thread for the life of the object.
class ScopedPump {
public:
    explicit ScopedPump(std::function<void()> pump) : m_pump(std::move(pump)) {
        CTR750ViaDev::SetMessagePump(&ScopedPump::Call, this);
    }
    ~ScopedPump() { CTR750ViaDev::SetMessagePump(nullptr, nullptr); }
    ScopedPump(const ScopedPump&) = delete;
    ScopedPump& operator=(const ScopedPump&) = delete;

private:
    static void Call(void* self) { static_cast<ScopedPump*>(self)->m_pump(); }
    std::function<void()> m_pump;
};

// Records every progress value; `onMessage` runs inside the transfer after each one.
class ProgressLog : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message == WM_DX_PROGRESS && lParam == 0) {
            values.push_back(static_cast<int32_t>(wParam));
        }
        if (onMessage) {
            onMessage();
        }
    }
    std::vector<int32_t> values;
    std::function<void()> onMessage;
};

// A TCP port on 127.0.0.1 whose accept queue is full: a connect to it is never answered.
class SilentListener {
public:
    SilentListener() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = tmsim::LoopbackAddress(0);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 0) != 0) {
            std::abort();
        }
        m_port = tmsim::LocalPort(m_listen);
        a.sin_port = htons(m_port);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_fillers.push_back(fd);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) == 0) {
                return;
            }
        }
        std::abort();
    }
    ~SilentListener() {
        for (const int fd : m_fillers) {
            close(fd);
        }
        close(m_listen);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int32_t Port() const { return m_port; }

private:
    int m_listen = -1;
    int32_t m_port = 0;
    std::vector<int> m_fillers;
};

}  // namespace nettest
