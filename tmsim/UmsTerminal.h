// The terminal's USB disk side: a disk image whose command sector it answers.
//
// The image holds the signature sector "FPxxx" at 0x100000 and the command sector at 0x100200.
// The terminal reads the command sector on every write to the image that inotify reports, and
// once a tick (1 ms) without one: a host that reaches the image through a loop device
// (/dev/loopN) writes the file from inside the kernel, which raises no event. It answers a request
// block (0x55 0xAA ...) once two reads of it agree, since a write seen half done carries the old
// data; the reply block is written body first and its leading 0xAA last, so a host that polls the
// sector never sees half a reply.
#pragma once

#include <array>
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
    // `written`: the image was written since the last look (an inotify event, or the first look).
    void ServeOnce(bool written);

    // The request last handled. A request the terminal did not answer stays in the sector; the
    // next tick must not take it for a new one unless the host wrote the sector again.
    static constexpr size_t kRequestBlock = 1536;
    std::array<uint8_t, kRequestBlock> m_lastRequest{};
    bool m_haveLastRequest = false;
    bool m_writeUnseen = true;
    // The last request was taken from a changed sector before its write's event arrived.
    bool m_servedBeforeItsEvent = false;

    TerminalState& m_state;
    int m_fd = -1;
    int m_inotify = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answered{0};
    std::thread m_thread;
};

}  // namespace tmsim
