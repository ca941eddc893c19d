/*
 * Answers device requests from an in-memory model: byte areas and reply values by command code, a
 * map from write commands to the read command whose area they fill, and scripted faults. Handle
 * logs a request, finds its area through that map, copies one chunk in or out and lets the faults
 * alter the reply. After construction one mutex guards all of this, and the getters return copies.
 * Areas, values and the write map travel to and from a JSON file; faults and the log do not.
 */
#include "TerminalState.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tmsim {
namespace {

// Once the log holds this many requests, later ones are still handled but no longer recorded,
// until ClearLog empties it.
constexpr size_t kMaxLog = 100000;

void PutIp(std::vector<uint8_t>& b, size_t at, uint8_t a, uint8_t bb, uint8_t c, uint8_t d) {
    b[at] = d;
    b[at + 1] = c;
    b[at + 2] = bb;
    b[at + 3] = a;
}

void PutText(std::vector<uint8_t>& b, size_t at, const char* text) {
    std::memcpy(b.data() + at, text, std::strlen(text) + 1);
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::optional<std::vector<uint8_t>> FromHex(const std::string& s) {
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(s.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Exactly two digits, read without looking past them: no blanks or signs, and no pass
        // over the rest of a long text for every byte.
        const char* digits = s.data() + 2 * i;
        const auto [end, error] = std::from_chars(digits, digits + 2, bytes[i], 16);
        // For 4g the conversion stops after the 4 without an error, so only the end pointer shows
        // that a digit was missing.
        if (error != std::errc() || end != digits + 2) {
            return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace

std::vector<uint8_t> DefaultDeviceInfo() {
    std::vector<uint8_t> b(kDeviceInfoSize, 0);
    b[0] = 0x98;
    b[1] = 0x32;
    b[3] = 0;    // DHCP off
    b[4] = 1;    // DNS on
    b[20] = 10;  // response wait time, seconds
    PutText(b, 24, "attend-server");
    PutIp(b, 152, 192, 168, 1, 1);  // NTP server
    PutText(b, 156, "TR750-0001");
    PutText(b, 188, "Front door");
    PutText(b, 220, "http://192.168.1.10/");
    return b;
}

// Two halves of 64 bytes, each led by the low 8 bits of the sum of its other 63 bytes.
std::vector<uint8_t> DefaultNetConfig() {
    std::vector<uint8_t> b(kNetConfigSize, 0);
    PutIp(b, 32, 192, 168, 1, 200);  // terminal
    const uint8_t mac[6] = {0x00, 0x80, 0x10, 0x3A, 0xBC, 0x01};
    std::memcpy(b.data() + 42, mac, sizeof mac);
    PutIp(b, 48, 255, 255, 255, 0);
    PutIp(b, 52, 192, 168, 1, 1);
    PutIp(b, 56, 192, 168, 1, 10);
    b[60] = 5005 & 0xFF;
    b[61] = 5005 >> 8;
    b[62] = 0;  // online
    unsigned sum1 = 0;
    unsigned sum2 = 0;
    // Starts at 1 to leave out the checksum bytes themselves, and runs after the other fields are
    // set. The first half adds up to 2610, and 2610 mod 256 stores 50 in b[0]; the second half is
    // all zero.
    for (size_t i = 1; i < 64; ++i) {
        sum1 += b[i];
        sum2 += b[64 + i];
    }
    b[0] = static_cast<uint8_t>(sum1);
    b[64] = static_cast<uint8_t>(sum2);
    return b;
}

TerminalState::TerminalState() {
    m_areas[kReadDeviceInfo] = DefaultDeviceInfo();
    m_areas[kReadNetConfig] = DefaultNetConfig();
    m_writeTargets[kWriteDeviceInfo] = kReadDeviceInfo;
    m_writeTargets[kWriteNetConfig] = kReadNetConfig;
}

// Takes one step through the map: 134 gives 133, and an unmapped 133 gives itself. It takes no
// lock, since the thread that holds a std::mutex cannot lock it again.
uint8_t TerminalState::AreaOf(uint8_t command) const {
    const auto it = m_writeTargets.find(command);
    return it == m_writeTargets.end() ? command : it->second;
}

void TerminalState::SetWriteCommand(uint8_t writeCommand, uint8_t readCommand) {
    std::lock_guard lock(m_mutex);
    m_writeTargets[writeCommand] = readCommand;
}

bool TerminalState::IsWriteCommand(uint8_t command) const {
    std::lock_guard lock(m_mutex);
    return m_writeTargets.count(command) != 0;
}

std::vector<uint8_t> TerminalState::Area(uint8_t command) const {
    std::lock_guard lock(m_mutex);
    // find rather than [], so that asking for an unknown area creates no entry.
    const auto it = m_areas.find(AreaOf(command));
    return it == m_areas.end() ? std::vector<uint8_t>{} : it->second;
}

void TerminalState::SetArea(uint8_t command, std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_areas[AreaOf(command)] = std::move(bytes);
}

void TerminalState::SetCommandValue(uint8_t command, uint32_t value) {
    std::lock_guard lock(m_mutex);
    m_commandValues[command] = value;
}

void TerminalState::SetFaults(const Faults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
}

Faults TerminalState::GetFaults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

void TerminalState::CountExchange() {
    std::lock_guard lock(m_mutex);
    // The first test keeps 0, meaning no limit, from wrapping around. With exchanges at 2 the
    // first call leaves 1 and the second clears every fault, not just the counter.
    if (m_faults.exchanges > 0 && --m_faults.exchanges == 0) {
        m_faults = Faults{};
    }
}

std::vector<Request> TerminalState::Log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

void TerminalState::ClearLog() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

Reply TerminalState::Handle(const Request& request, std::vector<uint8_t>& data) {
    std::lock_guard lock(m_mutex);
    // Recorded before the faults are looked at, so requests that get no reply are in the log too.
    if (m_log.size() < kMaxLog) {
        m_log.push_back(request);
    }
    Reply reply;
    // Leaves before the area is touched: an unanswered write changes nothing.
    if (m_faults.noReply) {
        reply.send = false;
        return reply;
    }
    const bool refused = request.kind != Request::Kind::Command && m_faults.refuseChunk &&
                         *m_faults.refuseChunk == request.chunkIndex;
    // An unknown command gets an empty area here, which a read reports as size 0 and a write
    // fills.
    std::vector<uint8_t>& area = m_areas[AreaOf(request.command)];
    const size_t at = static_cast<size_t>(request.chunkIndex) * 1024;
    switch (request.kind) {
        case Request::Kind::Command: {
            const auto it = m_commandValues.find(request.command);
            reply.value = it != m_commandValues.end() ? it->second : request.value;
            break;
        }
        case Request::Kind::Read:
            // The data has the full chunk length whatever the area holds: a 1024-byte read of the
            // 252-byte device info returns 252 bytes and 772 zeros, with value 252. A refused read
            // stays all zero.
            data.assign(request.chunkLength, 0);
            if (!refused && at < area.size()) {
                const size_t n = std::min<size_t>(request.chunkLength, area.size() - at);
                std::memcpy(data.data(), area.data() + at, n);
            }
            reply.value = static_cast<uint32_t>(area.size());
            break;
        case Request::Kind::Write:
            // A 1024-byte chunk 0 followed by a 100-byte chunk 1 leaves 1124 bytes. The resize
            // also shrinks, so rewriting chunk 0 drops the old tail.
            if (!refused) {
                // Chunk 0 starts a new content; later chunks extend it.
                area.resize(at + request.chunkLength);
                std::memcpy(area.data() + at, data.data(),
                            std::min<size_t>(data.size(), request.chunkLength));
            }
            reply.value = static_cast<uint32_t>(area.size());
            break;
    }
    if (refused) {
        // A refusal outranks the scripted status and replaces the size: chunk 3 gives 0xDEAD0003.
        reply.status = 0;
        reply.value = 0xDEAD0000U | request.chunkIndex;
    } else if (m_faults.status) {
        reply.status = *m_faults.status;
    }
    return reply;
}

std::string TerminalState::SaveText() const {
    nlohmann::json j;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [command, bytes] : m_areas) {
            j["areas"][std::to_string(command)] = ToHex(bytes);
        }
        for (const auto& [command, value] : m_commandValues) {
            j["values"][std::to_string(command)] = value;
        }
        for (const auto& [write, read] : m_writeTargets) {
            j["writes"][std::to_string(write)] = read;
        }
    }
    return j.dump(2) + '\n';
}

bool TerminalState::Save(const std::string& path) const {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << SaveText();
        // Flushing here brings a full disk to light before the rename, so a failed write leaves
        // the old file in place.
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool TerminalState::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return !in.bad() && LoadText(text);
}

// Parses everything into local maps first, so a text rejected halfway changes nothing. Missing
// sections are accepted.
bool TerminalState::LoadText(std::string_view text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
        return false;
    }
    std::map<uint8_t, std::vector<uint8_t>> areas;
    std::map<uint8_t, uint32_t> values;
    if (j.contains("areas") && j["areas"].is_object()) {
        for (const auto& [key, hex] : j["areas"].items()) {
            const int command = std::atoi(key.c_str());
            const auto bytes = hex.is_string() ? FromHex(hex.get<std::string>()) : std::nullopt;
            if (command < 0 || command > 255 || !bytes) {
                return false;
            }
            areas[static_cast<uint8_t>(command)] = *bytes;
        }
    }
    if (j.contains("values") && j["values"].is_object()) {
        for (const auto& [key, value] : j["values"].items()) {
            const int command = std::atoi(key.c_str());
            if (command < 0 || command > 255 || !value.is_number_unsigned()) {
                return false;
            }
            values[static_cast<uint8_t>(command)] = value.get<uint32_t>();
        }
    }
    std::map<uint8_t, uint8_t> writes;
    if (j.contains("writes") && j["writes"].is_object()) {
        for (const auto& [key, read] : j["writes"].items()) {
            const int command = std::atoi(key.c_str());
            if (command < 0 || command > 255 || !read.is_number_unsigned() ||
                read.get<uint32_t>() > 255) {
                return false;
            }
            writes[static_cast<uint8_t>(command)] = static_cast<uint8_t>(read.get<uint32_t>());
        }
    }
    std::lock_guard lock(m_mutex);
    // Write mappings and areas are merged, so those the text leaves out stay as they are; the
    // values are replaced as a whole.
    for (const auto& [write, read] : writes) {
        m_writeTargets[write] = read;
    }
    // The keys are area numbers already, so they do not go through AreaOf as in SetArea.
    for (auto& [command, bytes] : areas) {
        m_areas[command] = std::move(bytes);
    }
    m_commandValues = std::move(values);
    return true;
}

}  // namespace tmsim
