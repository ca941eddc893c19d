/*
 * Turns command-mode bytes into a list of timed output pieces. Receive gathers bytes into a line
 * until a carriage return, keeping an unfinished line for the next call, and hands each finished
 * line to Answer. Answer adds the echo and the reply, shaped by the scripted faults, and sets the
 * on-line flag that stops Receive. From then on input is left alone until HangUp.
 */
#include "HayesModem.h"

#include <strings.h>

#include <algorithm>

namespace tmsim {
namespace {

constexpr char kCr = '\r';
constexpr size_t kMaxLine = 256;  // longer lines are cut, as a modem's buffer would

std::string Result(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// A line shorter than the prefix differs at its terminating NUL, so it does not match.
bool BeginsWith(const std::string& line, const char* prefix) {
    return strncasecmp(line.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// For "xxATZ" this gives 2. Writing i + 1 < size keeps an empty line from wrapping below zero.
size_t AttentionAt(const std::string& line) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (strncasecmp(line.c_str() + i, "AT", 2) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

std::vector<HayesModem::Output> HayesModem::Receive(std::vector<uint8_t>& in) {
    std::vector<Output> out;
    std::string echo;
    size_t used = 0;
    while (used < in.size() && !m_onLine) {
        const char c = static_cast<char>(in[used++]);
        if (c != kCr) {
            // The cut affects the stored line only; the echo still carries the extra bytes.
            if (m_line.size() < kMaxLine) {
                m_line += c;
            }
            echo += c;
            continue;
        }
        echo += c;
        std::string line;
        line.swap(m_line);
        // A modem waits for "AT": whatever came before it is not part of the command.
        const size_t at = AttentionAt(line);
        if (at != std::string::npos) {
            line.erase(0, at);
            m_lines.push_back(line);
        }
        Answer(line, echo, out);
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(used));
    // Echoes an unfinished line at once, without waiting for its carriage return.
    if (m_echo && !echo.empty()) {
        out.push_back({0, echo});
    }
    if (m_options.byteGapMs) {
        // Each byte its own piece; the first keeps the delay of the piece it came from.
        std::vector<Output> bytes;
        for (const Output& piece : out) {
            for (size_t i = 0; i < piece.bytes.size(); ++i) {
                const uint32_t gap = *m_options.byteGapMs;
                uint32_t delay = gap;
                // With a gap of 10, pieces {0, "AT"} and {500, "OK"} give delays 0, 10, 500, 10.
                if (i == 0) {
                    delay = bytes.empty() ? piece.delayMs : std::max(piece.delayMs, gap);
                }
                bytes.push_back({delay, std::string(1, piece.bytes[i])});
            }
        }
        out.swap(bytes);
    }
    return out;
}

void HayesModem::Answer(const std::string& line, std::string& echo, std::vector<Output>& out) {
    // The echo goes out before the modem acts on the line; ATE changes what follows.
    if (!m_echo) {
        echo.clear();
    }
    if (!BeginsWith(line, "AT")) {
        if (!echo.empty()) {
            out.push_back({0, echo});
        }
        echo.clear();
        return;
    }
    const std::string* scripted = ScriptedReply(line);
    if (scripted != nullptr && scripted->empty()) {
        // Deaf to this line: not even an echo.
        echo.clear();
        return;
    }
    const bool dial = BeginsWith(line, "ATD");
    std::string result;
    if (scripted != nullptr) {
        result = *scripted;
    } else if (dial && line.back() != ';') {
        result = "CONNECT " + std::to_string(m_options.connectRate);
    } else {
        result = "OK";
        // This line's echo is already settled, so the change shows from the next line on. A
        // scripted reply skips this step.
        if (BeginsWith(line, "AT&F") || BeginsWith(line, "ATE1")) {
            m_echo = true;
        } else if (BeginsWith(line, "ATE0")) {
            m_echo = false;
        }
    }
    const uint32_t delay = dial ? m_options.connectDelayMs : 0;
    if (result == "OK" && m_options.okBeforeCrMs) {
        // The line's own carriage return is held back with the reply's.
        const bool held = !echo.empty();
        if (held) {
            // For "AT\r" and 50 ms the pieces are {0, "ATOK"} and {50, "\r\r\n"}.
            echo.pop_back();
        }
        out.push_back({0, echo + "OK"});
        out.push_back({*m_options.okBeforeCrMs, held ? "\r\r\n" : "\r\n"});
    } else {
        if (!echo.empty()) {
            out.push_back({0, echo});
        }
        std::string text = Result(result);
        if (m_options.nulBeforeOk && result == "OK") {
            // The text is "\r\nOK\r\n", six bytes, so the NUL goes in at index 2, just ahead of
            // the O.
            text.insert(text.size() - 4, 1, '\0');
        }
        if (m_options.lateLineFeedMs) {
            text.pop_back();
            out.push_back({delay, text});
            out.push_back({*m_options.lateLineFeedMs, "\n"});
        } else {
            out.push_back({delay, text});
        }
    }
    echo.clear();
    // A dial scripted to answer BUSY stays in command mode; one scripted with its own CONNECT text
    // goes on line.
    m_onLine = dial && result.rfind("CONNECT", 0) == 0;
}

// The first matching entry wins, so a longer prefix must stand before a shorter one. Null means no
// script, unlike an empty text.
const std::string* HayesModem::ScriptedReply(const std::string& line) const {
    const auto it =
        std::find_if(m_options.replies.begin(), m_options.replies.end(),
                     [&](const auto& reply) { return BeginsWith(line, reply.first.c_str()); });
    return it == m_options.replies.end() ? nullptr : &it->second;
}

// The echo setting and the recorded lines survive a hang-up.
void HayesModem::HangUp() {
    m_onLine = false;
    m_line.clear();
}

}  // namespace tmsim
