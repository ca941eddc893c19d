// A Hayes modem in front of the terminal, for `tmsim serial --modem`.
//
// In command mode it reads AT command lines from the host: echoes what it receives (E1, the
// factory setting; ATE0 turns it off), answers OK to any line that begins with AT, and to a dial
// (ATD...) answers CONNECT <rate> after the connect delay and goes on line: from then on the
// bytes belong to the terminal's packet protocol, until the host lets go of the port (a
// pseudo-terminal has no DTR; its hang-up is the host's close). A dial that ends in ';' answers
// OK and stays in command mode. A line is what follows "AT"; a line without it is ignored.
//
// Scripted faults: another reply (ERROR, NO CARRIER, BUSY ...) or silence (no echo, no reply)
// for the lines that begin with a given text; a slow CONNECT; OK sent ahead of the carriage
// return that ends the reply; the line feed that ends a reply sent late; every byte sent alone,
// some time apart; a NUL byte ahead of OK.
//
// The class only decides what to send and when; the serial terminal sends it on its paced line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tmsim {

class HayesModem {
public:
    struct Options {
        // Lines beginning with `first` (compared without regard to case) are answered with
        // `second` instead; an empty text is silence.
        std::vector<std::pair<std::string, std::string>> replies;
        uint32_t connectDelayMs = 0;
        // When set: "OK" goes out at once, its carriage return and line feed this much later.
        std::optional<uint32_t> okBeforeCrMs;
        uint32_t connectRate = 9600;  // in "CONNECT <rate>"
        // When set: the line feed that ends each reply goes out this much after its carriage
        // return.
        std::optional<uint32_t> lateLineFeedMs;
        // When set: every byte goes out by itself, this far after the one before.
        std::optional<uint32_t> byteGapMs;
        bool nulBeforeOk = false;  // a NUL byte goes out right before each OK
    };

    // What to send: `bytes`, `delayMs` after the previous piece.
    struct Output {
        uint32_t delayMs = 0;
        std::string bytes;
    };

    HayesModem() = default;
    explicit HayesModem(Options options) : m_options(std::move(options)) {}

    // Takes command-mode bytes from the front of `in` and returns what the modem sends in
    // answer. Stops after a dial has connected; the bytes after it stay in `in`.
    std::vector<Output> Receive(std::vector<uint8_t>& in);
    bool OnLine() const { return m_onLine; }
    // The host let go of the line: back to command mode.
    void HangUp();

    // Every command line received, from its "AT", without its carriage return.
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    void Answer(const std::string& line, std::string& echo, std::vector<Output>& out);
    const std::string* ScriptedReply(const std::string& line) const;

    Options m_options;
    bool m_echo = true;
    bool m_onLine = false;
    std::string m_line;
    std::vector<std::string> m_lines;
};

}  // namespace tmsim
