// The terminal's serial side: the packet protocol on a pseudo-terminal.
//
// Start() opens a pseudo-terminal pair and serves its master side on a thread of its own; the
// host opens the slave (SlavePath()). The terminal keeps a descriptor of the slave open, so the
// master never sees a hang-up between two hosts.
//
// A command packet (55 AA dev cmd param value block length sum) is answered by an acknowledgement
// (5A A5 dev 03 00 00) and a reply (AA 55 dev status value sum). A block of a command registered
// as a write brings a data packet (55 AA dev data sum) between the two; a block of any other
// command is a read, and an accepted reply is followed by the data packet. A packet with a bad
// checksum is dropped. The wake-up packet is counted and not answered. A power-off command, when
// one is set, is answered like any other and then puts the terminal to sleep until the next
// wake-up. A terminal that answers late is the reply-delay fault.
//
// With a baud rate both directions are paced as a line at that rate would (10 bits a byte). Bytes
// the host writes are the host's transmit queue until they have crossed the line, one after the
// other; only then does the terminal see them. A flush of that queue by the host (which the
// master learns through packet mode) loses what has not crossed yet, as on a UART. The terminal
// takes the host's bytes off the pseudo-terminal as they come and keeps the queue itself: the
// kernel's buffer ahead of the master would not tell which bytes a flush caught. Bytes to the host
// leave as the line would carry them. Without a baud rate the line has no speed: what the host
// writes arrives at once and every answer leaves in one write.
//
// A pseudo-terminal tells its writer nothing about that queue (its output queue always reads 0).
// LineBacklog() and BytesTaken() let a test play a driver that reports it: the bytes written and
// not yet across. A terminal that stops reading takes nothing off the line any more, at once or
// once a number of bytes have crossed (flow control held in the middle of a packet).
//
// Scripted faults are meant for an unpaced line: the host drops a spoiled answer's rest only once
// it has arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HayesModem.h"
#include "TerminalState.h"

namespace tmsim {

class SerialTerminal {
public:
    struct Options {
        uint32_t baud = 0;                       // 0: no pacing
        std::optional<uint8_t> powerOffCommand;  // answered, then the terminal sleeps
        // A Hayes modem in front of the terminal. A pseudo-terminal has no DTR: the host's last
        // close of the line (seen through inotify, and as the master's hang-up) ends the call.
        std::optional<HayesModem::Options> modem;
        uint32_t dataWaitMs =
            3000;                  // how long a write's data packet may take, beyond its line time
        bool stopReading = false;  // takes nothing off a paced line
        // Takes nothing more off a paced line once this many bytes have crossed (0: no limit).
        uint64_t stopReadingAfter = 0;
    };

    // One frame as it crossed the line.
    struct Frame {
        bool toHost = false;
        std::vector<uint8_t> bytes;
    };

    explicit SerialTerminal(TerminalState& state);
    SerialTerminal(TerminalState& state, const Options& options);
    ~SerialTerminal();
    SerialTerminal(const SerialTerminal&) = delete;
    SerialTerminal& operator=(const SerialTerminal&) = delete;

    // Opens the pseudo-terminal and starts serving; false when it cannot be had.
    bool Start();
    void Stop();

    const std::string& SlavePath() const { return m_slavePath; }

    std::vector<Frame> Wire() const;
    void ClearWire();
    uint32_t WakeUps() const { return m_wakeUps.load(); }
    bool Asleep() const { return m_asleep.load(); }
    // Calls the modem has ended because the host let go of the line, and when the last one
    // ended (CLOCK_MONOTONIC, ns).
    uint32_t HangUps() const { return m_hangUps.load(); }
    int64_t LastHangUpNs() const { return m_lastHangUpNs.load(); }
    // Bytes taken off the pseudo-terminal that have not crossed the line yet. Any thread.
    uint32_t LineBacklog() const;
    // Bytes taken off the pseudo-terminal so far. Any thread.
    uint64_t BytesTaken() const { return m_taken.load(); }
    // How often the host flushed what it had written.
    uint32_t TransmitFlushes() const { return m_transmitFlushes.load(); }

private:
    void Run();
    // Command mode: the modem answers what the host sends.
    void ServeModem();
    // The master reads a hang-up: ends the call, and waits a little (at most to deadlineNs) for
    // the next host.
    void HungUp(int64_t deadlineNs);
    // Counts the hosts' opens and closes of the line; false when the last one let go during a
    // call.
    bool FollowHosts();
    void EndCall();
    void Serve(const uint8_t* packet);
    // Waits until `bytes` have arrived (at most limitMs; forever when it is nullopt) and moves
    // them out of the input. False on a stop or time-out.
    bool Take(uint8_t* out, size_t bytes, std::optional<uint32_t> limitMs);
    // Until `bytes` have crossed into the input, or the deadline. False on a stop or time-out.
    bool Fill(size_t bytes, int64_t deadlineNs);
    // Serves the pseudo-terminal until the deadline (or, with `untilInput`, until it brought
    // something). False on a stop.
    bool Pump(int64_t deadlineNs, bool untilInput);
    bool WaitUntil(int64_t deadlineNs) { return Pump(deadlineNs, false); }
    void Receive(const uint8_t* bytes, size_t count);
    // Moves what has crossed the line by now into the input.
    void Advance(int64_t nowNs);
    void DropLine(int64_t nowNs);
    // Bytes of the line queue still to cross at `nowNs`; the caller holds m_lineMutex.
    size_t OnLine(int64_t nowNs) const;
    // The line takes nothing any more; the caller holds m_lineMutex.
    bool Stalled() const;
    void Send(const std::vector<uint8_t>& bytes);
    void Queue(std::vector<uint8_t> frame);
    void Flush();
    void Record(bool toHost, const uint8_t* bytes, size_t size);

    TerminalState& m_state;
    Options m_options;
    int64_t m_byteNs = 0;
    int m_master = -1;
    int m_slave = -1;
    int m_wake = -1;
    std::string m_slavePath;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_wakeUps{0};
    std::atomic<bool> m_asleep{false};
    std::optional<HayesModem> m_modem;
    std::atomic<uint32_t> m_hangUps{0};
    std::atomic<int64_t> m_lastHangUpNs{0};
    int m_hostWatch = -1;  // inotify on the slave
    int m_hosts = 0;
    std::atomic<uint32_t> m_transmitFlushes{0};
    std::atomic<uint64_t> m_taken{0};
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_out;
    // The host's transmit queue: written, not yet across. Its last byte crosses at m_lineEndNs.
    mutable std::mutex m_lineMutex;
    std::vector<uint8_t> m_line;
    int64_t m_lineEndNs = 0;
    uint64_t m_crossed = 0;
    int64_t m_txFreeNs = 0;
    mutable std::mutex m_wireMutex;
    std::vector<Frame> m_wire;
    std::thread m_thread;
};

}  // namespace tmsim
