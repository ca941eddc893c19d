// The terminal's USB disk side: a disk image whose command sector it answers.
//
// The image holds the signature sector "FPxxx" at 0x100000 and the command sector at 0x100200.
// The terminal waits for writes to the image (inotify; a 1 ms poll where inotify cannot watch),
// reads the command sector, and answers a request block (0x55 0xAA ...) with a reply block. The
// reply is written body first and its leading 0xAA last, so a host that polls the sector never
// sees half a reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "TerminalState.h"

namespace tmsim {

class UmsTerminal {
public:
    static constexpr uint64_t kSignatureOffset = 0x100000;
    static constexpr uint64_t kCommandOffset = 0x100200;
    static constexpr uint64_t kDefaultImageSize = 0x100000 + 0x10000;

    // Creates (or overwrites) an image of `size` bytes with the signature `signature` (5 bytes
    // used; another text makes a disk that is not a terminal's).
    static bool CreateImage(const std::string& path, uint64_t size = kDefaultImageSize,
                            const char* signature = "FPxxx");

    explicit UmsTerminal(TerminalState& state);
    ~UmsTerminal();
    UmsTerminal(const UmsTerminal&) = delete;
    UmsTerminal& operator=(const UmsTerminal&) = delete;

    // Starts answering on `imagePath`; returns once the terminal is ready.
    bool Start(const std::string& imagePath);
    void Stop();

    uint64_t RequestsAnswered() const { return m_answered.load(); }

private:
    void Run();
    void ServeOnce();

    TerminalState& m_state;
    int m_fd = -1;
    int m_inotify = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answered{0};
    std::thread m_thread;
};

}  // namespace tmsim
