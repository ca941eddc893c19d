// Fixtures of the modem tests: simulated terminals behind Hayes modems on pseudo-terminals,
// several of them registered as COM ports in one port database.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "SerialSupport.h"

namespace modemtest {

inline tmsim::SerialTerminal::Options ModemOptions(tmsim::HayesModem::Options modem = {},
                                                   uint32_t baud = 115200) {
    tmsim::SerialTerminal::Options options;
    options.baud = baud;
    options.modem = std::move(modem);
    return options;
}

// One modem with one scripted reply: lines beginning with `line` are answered with `reply`.
inline tmsim::HayesModem::Options Replying(const std::string& line, const std::string& reply) {
    tmsim::HayesModem::Options modem;
    modem.replies.emplace_back(line, reply);
    return modem;
}

// Threads of this process: a watcher left running shows here.
inline size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// The thread count once it has settled: a joined thread can stay listed for a moment while the
// kernel finishes its exit, so a count above `expected` is looked at again for up to `limitMs`.
// A thread left running still shows.
inline size_t ThreadCountSettledAt(size_t expected, int limitMs = 1000) {
    size_t count = 0;
    testsupport::Eventually([&] { return (count = ThreadCount()) <= expected; }, limitMs);
    return count;
}

// Terminals behind modems, COM42, COM43, ... in a port database of their own, each line set to
// `settings`.
class ModemBank {
public:
    explicit ModemBank(const std::vector<tmsim::SerialTerminal::Options>& options,
                       const std::string& settings = "115200,n,8,1")
        : m_portsFile(m_dir.File("ports.ini")), m_env("DEVLINK_PORTS_FILE", m_portsFile) {
        std::string devices = "[Devices]\n";
        std::string ports = "[Ports]\n";
        for (size_t i = 0; i < options.size(); ++i) {
            m_states.push_back(std::make_unique<tmsim::TerminalState>());
            m_terminals.push_back(
                std::make_unique<tmsim::SerialTerminal>(*m_states.back(), options[i]));
            if (!m_terminals.back()->Start()) {
                std::abort();
            }
            const std::string com = "COM" + std::to_string(Port(i));
            devices += com + "=" + m_terminals.back()->SlavePath() + "\n";
            ports += com + ":=" + settings + "\n";
        }
        testsupport::WriteFile(m_portsFile, devices + ports);
    }

    static int Port(size_t i) { return serialtest::kPort + static_cast<int>(i); }
    tmsim::SerialTerminal& Terminal(size_t i) { return *m_terminals[i]; }
    tmsim::TerminalState& State(size_t i) { return *m_states[i]; }

    // The command lines modem `i` received, in order.
    std::vector<std::string> Lines(size_t i) const {
        std::vector<std::string> lines;
        for (const auto& frame : m_terminals[i]->Wire()) {
            if (!frame.toHost) {
                lines.emplace_back(frame.bytes.begin(), frame.bytes.end());
            }
        }
        return lines;
    }

private:
    testsupport::TempDir m_dir;
    std::string m_portsFile;
    testsupport::ScopedEnv m_env;
    std::vector<std::unique_ptr<tmsim::TerminalState>> m_states;
    std::vector<std::unique_ptr<tmsim::SerialTerminal>> m_terminals;
};

inline const std::vector<std::string> kSetupLines = {"AT&F", "ATE1", "ATN1", "ATH0", "ATS0=1"};

inline std::vector<std::string> DialSequence(const std::string& number) {
    std::vector<std::string> lines = kSetupLines;
    lines.push_back("ATD" + number);
    return lines;
}

}  // namespace modemtest
