// The simulated terminal: data areas, reply values, scripted faults and a log of requests.
//
// Shared by every front end (USB disk, serial line, network); all members are thread-safe.
// A read with command C returns area C. Write commands are registered with the read command whose
// area they replace; the settings writes 134 and 25 (areas 133 and 11) are registered from the
// start. On the USB disk a chunk request does not say its direction: the command does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tmsim {

constexpr uint8_t kReadDeviceInfo = 133;
constexpr uint8_t kWriteDeviceInfo = 134;
constexpr uint8_t kReadNetConfig = 11;
constexpr uint8_t kWriteNetConfig = 25;
constexpr size_t kDeviceInfoSize = 252;
constexpr size_t kNetConfigSize = 128;

// Faults a test scripts; each applies to every request until cleared.
struct Faults {
    bool noReply = false;                 // never answer
    bool replyWithout55 = false;          // reply byte 1 is not 0x55
    std::optional<uint8_t> status;        // status byte of every reply
    std::optional<uint32_t> refuseChunk;  // refuse the chunk with this index (status 0)
    uint32_t replyDelayMs = 0;            // wait this long before answering

    // Network front end only.
    enum class Stale : uint8_t {
        None,
        Before,   // a copy with an older sequence number and another value, then the reply
        Instead,  // only that copy
    };
    std::optional<uint32_t> splitReplyAt;  // send this many bytes, pause, then the rest
    uint32_t garbageBeforeReply = 0;       // this many bytes of noise ahead of each reply
    Stale staleReply = Stale::None;        // a reply with an older sequence number
    bool zeroSequence = false;             // sequence word 0 (matches any request)
    uint32_t shortData = 0;                // read replies carry this many data bytes too few
    bool foreignDatagram = false;          // UDP: a copy of each reply first, from another port

    // Serial front end only.
    std::optional<uint8_t> ackDevice;     // acknowledgements name this device
    bool noAck = false;                   // no acknowledgement; the reply still follows
    bool silentAfterAck = false;          // acknowledge, then send nothing more
    bool badReplyChecksum = false;        // replies carry a wrong checksum
    bool badDataChecksum = false;         // data packets to the host carry a wrong checksum
    std::vector<uint8_t> noiseBeforeAck;  // line noise ahead of each acknowledgement
    // The faults last this many exchanges, then clear (0: until cleared). Counted by the front
    // ends that call CountExchange().
    uint32_t exchanges = 0;
};

// One request as the terminal received it.
struct Request {
    uint8_t deviceId = 0;
    uint8_t command = 0;
    uint32_t param = 0;
    uint16_t value = 0;
    uint16_t chunkIndex = 0;
    uint16_t chunkLength = 0;
    uint16_t sequence = 0;  // network requests only
    enum class Kind { Command, Read, Write } kind = Kind::Command;
};

struct Reply {
    uint8_t status = 1;
    uint32_t value = 0;
    bool send = true;
};

class TerminalState {
public:
    // A plausible terminal: valid settings blocks with their signature and checksums.
    TerminalState();

    std::vector<uint8_t> Area(uint8_t command) const;
    void SetArea(uint8_t command, std::vector<uint8_t> bytes);

    // The value returned by command `command` (default: the request's 16-bit value echoed).
    void SetCommandValue(uint8_t command, uint32_t value);

    void SetFaults(const Faults& faults);
    Faults GetFaults() const;
    // One exchange has been served with the faults: counts it against Faults::exchanges.
    void CountExchange();

    // Protocol-independent handling of one request. `data` is the chunk (writes: in; reads: out,
    // resized to the chunk length).
    Reply Handle(const Request& request, std::vector<uint8_t>& data);

    std::vector<Request> Log() const;
    void ClearLog();

    bool Save(const std::string& path) const;
    bool Load(const std::string& path);
    // The state file's text, and reading one from memory.
    std::string SaveText() const;
    bool LoadText(std::string_view text);

    // Makes `writeCommand` a write that replaces the area read by `readCommand`.
    void SetWriteCommand(uint8_t writeCommand, uint8_t readCommand);
    bool IsWriteCommand(uint8_t command) const;

private:
    uint8_t AreaOf(uint8_t command) const;  // caller holds m_mutex

    mutable std::mutex m_mutex;
    std::map<uint8_t, std::vector<uint8_t>> m_areas;
    std::map<uint8_t, uint32_t> m_commandValues;
    std::map<uint8_t, uint8_t> m_writeTargets;
    Faults m_faults;
    std::vector<Request> m_log;
};

// The two settings blocks of a factory-fresh simulated terminal.
std::vector<uint8_t> DefaultDeviceInfo();
std::vector<uint8_t> DefaultNetConfig();

}  // namespace tmsim
