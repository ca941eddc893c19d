// tmctl: reaches a terminal over any link of the device link library from the shell: one
// command, a data read or write, a wake-up or power-off, a name lookup, or a list of what this
// machine offers.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "Places.h"
#include "TR750ViaDev.h"
#include "serial/DialNumber.h"

namespace {

using Json = nlohmann::ordered_json;
using cli::Access;
using cli::Cause;

using cli::kExitBadInput;
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUnreachable;

// This is 67108864 bytes. It bounds both the LENGTH of a read and the size of a file to write, so
// the casts of such sizes to uint32_t lose nothing.
constexpr uint32_t kMaxLength = 64U << 20;

// How --link names the way to the terminal.
struct Link {
    // Ums stays in force when neither --link nor --config is given, since nothing then changes the
    // kind.
    enum class Kind { Ums, Usb, Com, Tcp, Udp, Dial, Config } kind = Kind::Ums;
    // Only the com and dial links set this. ParseComPort accepts 1 to 255, so 0 means that no port
    // was named.
    int comPort = 0;
    int baud = 0;  // 0: the port's own rate
    std::string host;
    // ParseLink overwrites this only when the text carries a port of its own.
    int netPort = 5005;
    std::string number;
    std::string configFile;
    // Config is not counted here even when its file describes a serial line; the wake verb in Run
    // looks into the file for that case.
    bool serial() const { return kind == Kind::Com || kind == Kind::Usb || kind == Kind::Dial; }
};

// Accepts plain decimal digits only, so signs, spaces and an empty text fail. On failure `out` is
// left untouched, which lets the defaults in Link survive.
bool ParseNumber(const std::string& text, long low, long high, int& out) {
    // Nine digits make at most 999999999, which fits a 32-bit long and an int, so std::stol cannot
    // throw for range and the later cast is exact. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long value = std::stol(text);
    if (value < low || value > high) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// "COM3" or "3".
bool ParseComPort(std::string text, int& port) {
    // The size test keeps a bare "COM" from being cut down to nothing; it goes on whole and fails
    // as a non-number. A mixed-case "Com3" fails in the same way.
    if (text.size() > 3 && (text.rfind("COM", 0) == 0 || text.rfind("com", 0) == 0)) {
        text = text.substr(3);
    }
    return ParseNumber(text, 1, 255, port);
}

// A number the library would refuse without a word is refused here, as bad input.
std::string CheckDialNumber(const std::string& number) {
    // There is no default case, so a compiler can warn when a new kind of fault is added.
    // kCharacter leaves the switch for the message at the end.
    switch (devlink::FindDialNumberFault(number)) {
        case devlink::DialNumberFault::kNone:
            return "";
        case devlink::DialNumberFault::kLength:
            return "the number to dial must have 1 to " + std::to_string(devlink::kMaxDialNumber) +
                   " characters";
        case devlink::DialNumberFault::kCharacter:
            break;
    }
    return "the number to dial may hold printable ASCII characters only, and ';' only at its end";
}

// Parses --link; an empty result means it was accepted.
std::string ParseLink(const std::string& text, Link& link) {
    // Only the first colon separates the kind: "tcp:gate:6000" gives kind "tcp" and rest
    // "gate:6000". Without a colon, substr(0, npos) takes the whole text as the kind.
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (kind == "ums" || kind == "usb") {
        link.kind = kind == "ums" ? Link::Kind::Ums : Link::Kind::Usb;
        // The test is for the colon, not for text after it, so "ums:" is refused too.
        return colon == std::string::npos ? "" : kind + " takes no argument";
    }
    if (kind == "com") {
        link.kind = Link::Kind::Com;
        // For "com:3,9600" the comma is at 1, the port text is "3" and the baud text "9600".
        // Without a comma the baud rate stays 0 and Connect asks for the port's own rate.
        const size_t comma = rest.find(',');
        if (!ParseComPort(rest.substr(0, comma), link.comPort)) {
            return "com:N[,BAUD] needs a COM number from 1 to 255";
        }
        // A trailing comma, as in "com:3,", hands ParseNumber an empty text and is refused instead
        // of being taken as the default rate.
        if (comma != std::string::npos &&
            !ParseNumber(rest.substr(comma + 1), 50, 4000000, link.baud)) {
            return "the baud rate must be a number from 50 to 4000000";
        }
        return "";
    }
    if (kind == "tcp" || kind == "udp") {
        link.kind = kind == "tcp" ? Link::Kind::Tcp : Link::Kind::Udp;
        // The last colon splits host from port: "gate:6000" gives host "gate" and port 6000, while
        // "gate" alone keeps port 5005.
        const size_t portAt = rest.rfind(':');
        link.host = rest.substr(0, portAt);
        // 255 characters is what the 256-byte buffer in Connect can hold with its closing zero; a
        // longer host would be cut short there.
        if (link.host.empty() || link.host.size() > 255) {
            return kind + ":HOST[:PORT] needs a host";
        }
        if (portAt != std::string::npos &&
            !ParseNumber(rest.substr(portAt + 1), 1, 65535, link.netPort)) {
            return "the port must be a number from 1 to 65535";
        }
        return "";
    }
    if (kind == "dial") {
        link.kind = Link::Kind::Dial;
        // Only the first two commas split the text, so the number may hold commas itself. In
        // "COM2,9600,9,555" they are at 4 and 9, which gives port 2, baud 9600 and number "9,555".
        const size_t first = rest.find(',');
        const size_t second = first == std::string::npos ? first : rest.find(',', first + 1);
        // The test for the second comma comes first because the offsets used after it are only
        // meaningful when both commas were found.
        if (second == std::string::npos || !ParseComPort(rest.substr(0, first), link.comPort) ||
            !ParseNumber(rest.substr(first + 1, second - first - 1), 50, 4000000, link.baud)) {
            return "dial:COMN,BAUD,NUMBER needs a COM port, a baud rate and a number";
        }
        link.number = rest.substr(second + 1);
        // The number is checked last, so a bad port or baud rate is reported before a bad number.
        return CheckDialNumber(link.number);
    }
    return "unknown link '" + text + "': ums, usb, com:N[,BAUD], tcp:HOST[:PORT], " +
           "udp:HOST[:PORT] or dial:COMN,BAUD,NUMBER";
}

// Rebuilds the link in one normal form for the report. "com:COM3" becomes "com:3,0", where 0 again
// stands for the port's own rate and not for a rate in use.
std::string Describe(const Link& link) {
    switch (link.kind) {
        case Link::Kind::Ums:
            return "ums";
        case Link::Kind::Usb:
            return "usb";
        case Link::Kind::Com:
            return "com:" + std::to_string(link.comPort) + "," + std::to_string(link.baud);
        case Link::Kind::Tcp:
        case Link::Kind::Udp:
            return std::string(link.kind == Link::Kind::Tcp ? "tcp:" : "udp:") + link.host + ":" +
                   std::to_string(link.netPort);
        case Link::Kind::Dial:
            return "dial:COM" + std::to_string(link.comPort) + "," + std::to_string(link.baud) +
                   "," + link.number;
        case Link::Kind::Config:
            return "config:" + link.configFile;
    }
    // Each enumerator returns above; this serves a value outside the enum and gives the function a
    // result on every path.
    return "";
}

// Why the connect failed, as the library recorded it, in the words of the exit status.
Cause Diagnose(const Link& link, const CTR750ViaDev& dev) {
    // The failure is read back from the same device object whose connect failed, so call this
    // while that object still exists and before using it for anything else.
    dx_failure failure{};
    dev.DX_GetLastFailure(&failure);
    Cause cause = cli::CauseOfFailure(failure);
    bool net = link.kind == Link::Kind::Tcp || link.kind == Link::Kind::Udp;
    // With --config the kind of link is known only to the file, so it is read again here. If it
    // cannot be read, `net` stays false and the cause is kept as CauseOfFailure gave it.
    if (link.kind == Link::Kind::Config) {
        const auto config = cli::ReadHostConfig(link.configFile);
        net = config && (config->m_nCallType == CALL_TCP || config->m_nCallType == CALL_UDP);
    }
    if (net) {
        // An address is named by --link already; the system's word says what happened.
        cause.path.clear();
        cause.detail = failure.error_number != 0 ? std::strerror(failure.error_number)
                                                 : std::string(failure.message);
    } else if (link.kind == Link::Kind::Dial && cause.access == Access::NoAnswer) {
        // Replaces the detail only for NoAnswer. Other causes on a dial link, such as a denied
        // port, keep the path and detail they came with.
        cause.detail = "the modem's port opens, but no call to the terminal was connected";
    }
    return cause;
}

// Both name functions return string literals, so PrintFrame can print them without owning or
// freeing anything, and an unknown value still gets a printable word.
const char* FrameKindName(int32_t kind) {
    switch (kind) {
        case DX_FRAME_COMMAND:
            return "command";
        case DX_FRAME_ACKNOWLEDGEMENT:
            return "acknowledgement";
        case DX_FRAME_REPLY:
            return "reply";
        case DX_FRAME_DATA:
            return "data";
        case DX_FRAME_WAKE_UP:
            return "wake-up";
        case DX_FRAME_MODEM:
            return "modem";
        default:
            return "other";
    }
}

const char* LinkName(int32_t link) {
    switch (link) {
        case CALL_SERIAL:
            return "serial";
        case CALL_TCP:
            return "tcp";
        case CALL_UDP:
            return "udp";
        case CALL_USBSERIAL:
            return "usb";
        case CALL_UMS:
            return "ums";
        default:
            return "?";
    }
}

// --trace: every frame on standard error, seconds since the first one, then a hex dump.
void PrintFrame(void* first, int32_t direction, int32_t link, int32_t kind, uint64_t timeUs,
                const uint8_t* bytes, size_t length) {
    // The caller's counter keeps the time of the first frame between calls. It must start at 0,
    // which marks that no frame has been seen yet; the first frame then prints as 0.000000.
    auto& start = *static_cast<uint64_t*>(first);
    if (start == 0) {
        start = timeUs;
    }
    // With a first frame at 5000000 us and this one at 6250000 us, the difference is 1250000,
    // printed as 1.250000. The six-digit padding keeps the zeros of a small fraction.
    const uint64_t since = timeUs - start;
    std::fprintf(stderr, "trace %llu.%06llu %s %s %s, %zu bytes\n",
                 static_cast<unsigned long long>(since / 1000000),
                 static_cast<unsigned long long>(since % 1000000), LinkName(link),
                 direction == DX_TRACE_SENT ? "sent" : "received", FrameKindName(kind), length);
    // Sixteen bytes a row, and the second test in the inner loop ends a short last row: 20 bytes
    // give a row at 0000 with 16 and one at 0010 with 4. A frame of no bytes prints only its
    // heading.
    for (size_t at = 0; at < length; at += 16) {
        std::fprintf(stderr, "  %04zx ", at);
        for (size_t i = at; i < at + 16 && i < length; ++i) {
            std::fprintf(stderr, " %02x", bytes[i]);
        }
        std::fputc('\n', stderr);
    }
}

// Draws the progress of a transfer as a bar on standard error.
class ProgressBar : public CProgressWnd {
public:
    // The percentage arrives in wParam. Each call starts with a carriage return and draws over the
    // bar before it, so the line must keep a constant width.
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/) override {
        if (message != WM_DX_PROGRESS) {
            return;
        }
        // Limiting this to 100 keeps 40 - filled from going negative, which would turn into a huge
        // count in the string constructor.
        const int percent = static_cast<int>(std::min<uintptr_t>(wParam, 100));
        // The bar is 40 characters wide and rounds down: 55 percent gives 22 marks and 18 dots.
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(40 - filled, '.').c_str(), percent);
        // The line is ended only at 100, so that later messages do not run into the finished bar.
        if (wParam == 100) {
            std::fputc('\n', stderr);
        }
    }
};

// What the command line settled on, apart from the arguments of a verb. Session keeps a reference
// to it, so it must outlive the session.
struct Options {
    Link link;
    int deviceId = 1;
    // Tells an explicit --device from the default of 1; only without it does the number in the
    // host configuration file apply.
    bool deviceGiven = false;
    // In milliseconds. For an exchange, 0 leaves the choice to the library; for a dial link, it
    // selects the longest wait.
    uint32_t timeout = 0;
    bool json = false;
};

// Owns the device object for one run and ends the connection when it goes, so every return in Run
// after its construction disconnects. It is not copyable, since a copy would disconnect a second
// time.
class Session {
public:
    // The device gets a file name only for a Config link; for the others it is built with a null
    // pointer and the settings come with the connect call.
    explicit Session(const Options& options)
        : m_options(options),
          m_dev(options.link.kind == Link::Kind::Config ? options.link.configFile.c_str()
                                                        : nullptr) {}
    // This also runs after a failed Connect, not only after a successful one.
    ~Session() { m_dev.DX_DisConnect(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CTR750ViaDev& Device() { return m_dev; }

    // Turns the parsed link into the one library call that fits it and returns that call's result;
    // DX_OK is the only success Run accepts.
    int32_t Connect() {
        const Link& link = m_options.link;
        const int id = m_options.deviceId;
        // 600000 ms is also the limit of --timeout, and it fits an int. The ums, usb and config
        // calls take no timeout, so the option has no effect on their connect.
        const int connectTimeout = static_cast<int>(std::min<uint32_t>(m_options.timeout, 600000));
        switch (link.kind) {
            case Link::Kind::Ums:
                return m_dev.DX_ConnectUMS(id);
            case Link::Kind::Usb:
                return m_dev.DX_ConnectUSB(id);
            case Link::Kind::Com:
                // A baud rate of 0 is replaced by the port's own. The null number and the 0 after
                // it stand where a dial link passes its number and its wait, so no call is made
                // here.
                return m_dev.DX_ConnectComm(
                    id, link.comPort, link.baud > 0 ? link.baud : cli::PortBaudRate(link.comPort),
                    nullptr, 0, connectTimeout);
            case Link::Kind::Dial: {
                // The call may take a minute to connect; --timeout shortens that (10 s at least).
                const int dialWait =
                    m_options.timeout == 0
                        ? devlink::kMaxDialWait
                        : std::clamp(static_cast<int>((m_options.timeout + 999) / 1000),
                                     devlink::kMinDialWait, devlink::kMaxDialWait);
                // The wait is in whole seconds, rounded up: 12500 ms becomes (12500 + 999) / 1000
                // = 13 s. A value of 3000 ms gives 3 and is raised to kMinDialWait. Plain division
                // would cut the wait below what was asked for.
                return m_dev.DX_ConnectComm(id, link.comPort, link.baud, link.number.c_str(),
                                            dialWait, connectTimeout);
            }
            case Link::Kind::Tcp:
            case Link::Kind::Udp: {
                // std::string::copy adds no closing zero; the zeroed array, with its last byte
                // never written, supplies it.
                char address[256] = {};
                link.host.copy(address, sizeof address - 1);
                // The lookup works in place and puts the address over the name. Its result is not
                // looked at here: the buffer goes on to DX_ConnectNet, whose result is the one
                // returned.
                m_dev.DX_ConnectGetIp(address);
                return m_dev.DX_ConnectNet(id, address, link.netPort,
                                           link.kind == Link::Kind::Udp ? 1 : 0, connectTimeout);
            }
            case Link::Kind::Config:
                // Takes no arguments because the settings come from the file named when the device
                // was built.
                return m_dev.TM_OpenCommPort();
        }
        return DX_ERR_CONNECT;
    }

private:
    const Options& m_options;
    CTR750ViaDev m_dev;
};

// Everything a verb reports, for people or as JSON.
class Report {
public:
    // Copies the link and the device number, so build it only after --link or --config has been
    // worked in. Later changes to the options do not reach it.
    explicit Report(const Options& options) : m_json(options.json) {
        m_out["link"] = Describe(options.link);
        m_out["device"] = options.deviceId;
    }
    // Creates the key when it is new. The ordered JSON type keeps insertion order, so the order of
    // assignments is the order of the output.
    Json& operator[](const char* key) { return m_out[key]; }

    // Ends a run whose connect failed. The message goes to standard error with --json as well,
    // which leaves standard output to the JSON alone.
    int Unreachable(const Cause& cause) {
        // Reported for each failed connect, whatever code the connect call itself returned; the
        // cause carries the difference.
        m_out["result"] = DX_ERR_CONNECT;
        m_out["result_name"] = dx_result_name(DX_ERR_CONNECT);
        m_out["reachable"] = false;
        m_out["cause"] = cli::AccessName(cause.access);
        // Empty parts are left out of both outputs, so a reader of the JSON must expect "path" and
        // "detail" to be absent.
        if (!cause.path.empty()) {
            m_out["path"] = cause.path;
        }
        if (!cause.detail.empty()) {
            m_out["detail"] = cause.detail;
        }
        std::string line =
            std::string("tmctl: terminal not reachable: ") + cli::AccessName(cause.access);
        if (!cause.path.empty()) {
            line += ": " + cause.path;
        }
        if (!cause.detail.empty()) {
            line += " (" + cause.detail + ")";
        }
        std::cerr << line << '\n';
        if (cause.access == Access::PermissionDenied) {
            std::cerr << "tmctl: this user may not open it; " << cli::AccessHint(cause.path)
                      << '\n';
        }
        return Finish(kExitUnreachable);
    }

    // The exchange's result: exit code and, for people, its lines.
    int Exchange(int32_t result, uint16_t status, uint32_t value) {
        m_out["result"] = result;
        m_out["result_name"] = dx_result_name(result);
        // Only these two results mean that the terminal replied. For the others, status and value
        // would be just what the caller had in its variables, so they are not shown.
        const bool answered = result == DX_OK || result == DX_ERR_REFUSED;
        if (answered) {
            m_out["status"] = status;
            m_out["value"] = value;
        }
        if (!m_json) {
            std::cout << "result: " << dx_result_name(result) << " (" << result << ")\n";
            if (answered) {
                std::cout << "status: " << status << "\nvalue: " << value << '\n';
            }
        }
        if (result == DX_OK) {
            return Finish(kExitOk);
        }
        // The connect went through but the exchange brought no usable reply. This counts as
        // unreachable, with exit status 3, while a refusal or another library error gives 1.
        if (result == DX_ERR_SEND || result == DX_ERR_READ) {
            m_out["reachable"] = false;
            m_out["cause"] = "no answer";
            std::cerr << "tmctl: terminal not reachable: no answer (no usable reply in time)\n";
            return Finish(kExitUnreachable);
        }
        std::cerr << "tmctl: "
                  << (result == DX_ERR_REFUSED ? "the terminal refused" : "the library failed")
                  << " (" << dx_result_name(result) << ")\n";
        return Finish(kExitFailed);
    }

    // Must come last: with --json it prints the whole collected object once, and keys added
    // afterwards would never appear. It passes the code through so that callers can return it
    // directly.
    int Finish(int code) {
        if (m_json) {
            // File names and system messages may hold bytes that are not valid UTF-8. With
            // `replace` they are substituted; the default handling would throw here and lose the
            // report.
            std::cout << m_out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        }
        return code;
    }

private:
    bool m_json;
    Json m_out = Json::object();
};

// Two lowercase digits for each byte, high half first: 0x3f gives index 3 and then 15, so "3f".
// Empty data gives an empty text.
std::string Hex(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (const uint8_t byte : data) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Unlike the trace, this goes to standard output and has eight-digit offsets, enough for the
// largest read. It mixes printf with the std::cout used elsewhere, which keeps its order only
// while the two stay synchronised, as they are by default.
void PrintHexDump(const std::vector<uint8_t>& data) {
    for (size_t at = 0; at < data.size(); at += 16) {
        std::printf("%08zx ", at);
        for (size_t i = at; i < at + 16 && i < data.size(); ++i) {
            std::printf(" %02x", data[i]);
        }
        std::printf("\n");
    }
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        problem = "cannot read " + path;
        return false;
    }
    // The size is checked after the whole file is in memory. An empty file is refused just as a
    // read of 0 bytes is.
    if (data.empty() || data.size() > kMaxLength) {
        problem = path + " must hold 1 to " + std::to_string(kMaxLength) + " bytes";
        return false;
    }
    return true;
}

// The output file is written only after a read went through, so check now that it can be.
std::string CheckOutputFile(const std::string& path) {
    // The slash is kept, so "/a.bin" gives "/" and not an empty name: "out/a.bin" gives "out/" and
    // "a.bin" gives ".".
    const std::string folder =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (access(folder.c_str(), W_OK) != 0) {
        return "cannot write into " + folder;
    }
    // A file that does not exist yet passes, as the folder test covers its creation. This is only
    // an early look: Run still checks the stream after writing.
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
        return "cannot write " + path;
    }
    return "";
}

// Gathers everything into one object that serves both outputs: Run prints it as it is for --json
// or hands it to PrintList.
Json ListJson() {
    Json list = cli::UsbPlacesJson();
    list["ports_file"] = cli::PortDatabaseFile();
    list["ports"] = Json::array();
    // Each device is probed as the list is built, so the access shown is that of this moment. The
    // nested braces, pairs that each start with a string, become one JSON object per port.
    for (const auto& port : cli::PortTable()) {
        list["ports"].push_back(
            {{"com", port.com},
             {"device", port.device},
             {"settings", port.settings},
             {"access", cli::AccessName(cli::ProbeAccess(port.device, false))}});
    }
    return list;
}

// Relies on the keys set by ListJson and cli::UsbPlacesJson. Indexing a const object needs the key
// to exist, and get throws when a value has another type, so a renamed or retyped key must be
// changed here too.
void PrintList(const Json& list) {
    std::cout << "USB disks:\n";
    if (list["disks"].empty()) {
        std::cout << "  none\n";
    }
    for (const auto& d : list["disks"]) {
        std::cout << "  " << d["path"].get<std::string>() << "  "
                  << (d["terminal"].get<bool>() ? "terminal" : "no terminal signature") << ", "
                  << d["access"].get<std::string>() << '\n';
    }
    std::cout << "USB serial devices:\n";
    if (list["usb_serial"].empty()) {
        std::cout << "  none\n";
    }
    // A device may lack a tty or a COM number. An empty "tty" or a "com" of 0 gets words in its
    // place, so the columns never stay blank.
    for (const auto& u : list["usb_serial"]) {
        std::cout << "  " << u["hardware_id"].get<std::string>() << "  "
                  << (u["tty"].get<std::string>().empty() ? "no tty" : u["tty"].get<std::string>())
                  << "  "
                  << (u["com"].get<int>() > 0 ? "COM" + std::to_string(u["com"].get<int>())
                                              : std::string("no COM number yet"))
                  << ", " << u["access"].get<std::string>() << '\n';
    }
    std::cout << "COM ports (" << list["ports_file"].get<std::string>() << "):\n";
    if (list["ports"].empty()) {
        std::cout << "  none\n";
    }
    for (const auto& p : list["ports"]) {
        std::cout << "  COM" << p["com"].get<int>() << "  " << p["device"].get<std::string>()
                  << "  " << p["settings"].get<std::string>() << ", "
                  << p["access"].get<std::string>() << '\n';
    }
}

// The numbers here are plain text, not taken from the constants. A change to the default port, the
// dial waits or the exit codes has to be repeated here.
const char* const kFooter =
    "Links: ums (the terminal's USB disk), usb (its USB serial port), com:N[,BAUD] (COM port N\n"
    "of the port database; without BAUD the port's own rate), tcp:HOST[:PORT] and\n"
    "udp:HOST[:PORT] (port 5005 by default), dial:COMN,BAUD,NUMBER (a modem on COM port N;\n"
    "the call may take 60 s to connect, --timeout shortens that to as little as 10 s).\n"
    "--config FILE connects as the host configuration file says (section TYPE).\n"
    "\n"
    "Exit status: 0 success; 1 the terminal refused (status 0) or the library failed;\n"
    "2 bad usage or input (nothing is sent then); 3 the terminal is not reachable, with the\n"
    "cause on standard error (and in --json): absent, permission denied (with the device\n"
    "path), busy, or no answer (including an exchange that got no usable reply).\n"
    "\n"
    "Environment: DEVLINK_UMS_DRIVES (':'-separated drives to search for the terminal's disk),\n"
    "DEVLINK_PORTS_FILE (the port database), DEVLINK_SYSFS_ROOT and DEVLINK_DEV_ROOT (where\n"
    "USB serial devices and their nodes are looked up; /sys and /dev by default), as the\n"
    "library reads them.";

}  // namespace

// Works in a fixed order: parse, settle link and device number, serve list and resolve, which open
// no connection to the terminal, check files, connect, then run the verb. Each step relies on the
// ones before it.
int Run(int argc, char** argv) {
    CLI::App app{
        "tmctl: reaches a fingerprint attendance terminal over any link of the device "
        "link library.",
        "tmctl"};
    app.footer(kFooter);
    app.set_version_flag("--version", "tmctl " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every verb's options");
    // Exactly one verb is accepted, which is why the code after the last test for a verb can only
    // be the read.
    app.require_subcommand(1);
    // Lets the general options follow the verb, as in "read 5 16 --json". Subcommands inherit this
    // setting when they are created, so it has to stand before the first add_subcommand.
    app.fallthrough();
    app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
        return std::string("tmctl: ") + e.what() + "\nRun with --help for more information.\n";
    });

    Options options;
    std::string linkText;
    auto* linkOption = app.add_option("--link", linkText,
                                      "ums, usb, com:N[,BAUD], tcp:HOST[:PORT], "
                                      "udp:HOST[:PORT] or dial:COMN,BAUD,NUMBER (default ums)");
    // Parsed straight into the link; `excludes` makes --config together with --link a usage error.
    // The name stays empty when the option is absent.
    auto* configOption = app.add_option("--config", options.link.configFile,
                                        "Connect with the settings of this host configuration file")
                             ->excludes(linkOption);
    auto* deviceOption =
        app.add_option("--device", options.deviceId, "Terminal number")->check(CLI::Range(0, 255));
    app.add_option("--timeout", options.timeout,
                   "Milliseconds for each exchange (0: the library's default) and the connect")
        ->check(CLI::Range(0, 600000));
    app.add_flag("--json", options.json, "Print JSON");
    bool trace = false;
    app.add_flag("--trace", trace,
                 "Print every frame sent and received on standard error: time, link, direction, "
                 "kind and a hex dump");

    // Several verbs bind their CODE and --param to the same variables. That works because only one
    // verb is parsed in a run.
    int code = 0;
    uint32_t param = 0;
    // Goes both ways: the command verb sends it from --value, and the exchange gets its address
    // for the value that comes back. The read and write verbs offer no option for it, so there it
    // starts as 0.
    uint32_t value = 0;
    auto* command = app.add_subcommand("command", "Send one command");
    command->add_option("CODE", code, "Command code")->required()->check(CLI::Range(0, 255));
    command->add_option("--param", param, "32-bit parameter");
    command->add_option("--value", value, "Value; its low 16 bits go to the terminal");

    uint32_t length = 0;
    std::string outFile;
    auto* read = app.add_subcommand("read", "Read a data area");
    read->add_option("CODE", code, "Command code")->required()->check(CLI::Range(0, 255));
    read->add_option("LENGTH", length, "Bytes to read")
        ->required()
        ->check(CLI::Range(1U, kMaxLength));
    read->add_option("-o,--output", outFile, "Write the bytes to this file (else a hex dump)");
    read->add_option("--param", param, "32-bit parameter");

    std::string inFile;
    auto* write = app.add_subcommand("write", "Write a file's bytes to a data area");
    write->add_option("CODE", code, "Command code")->required()->check(CLI::Range(0, 255));
    write->add_option("FILE", inFile, "File to send")->required();
    write->add_option("--param", param, "32-bit parameter");

    auto* wake = app.add_subcommand("wake", "Wake up the terminals on a serial line");
    auto* powerOff = app.add_subcommand("power-off", "Send a power-off command");
    powerOff->add_option("CODE", code, "Command code")->required()->check(CLI::Range(0, 255));

    std::string name;
    auto* resolve = app.add_subcommand("resolve", "Look up a host name's IPv4 address");
    resolve->add_option("NAME", name, "Host name")->required();

    auto* list = app.add_subcommand(
        "list",
        "List USB disks, USB serial devices and COM ports, and whether this user may "
        "open them");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, and app.exit prints them and
        // returns 0. Its various codes for real errors are folded into the single status for bad
        // input.
        return app.exit(e) == 0 ? kExitOk : kExitBadInput;
    }
    // The count is only meaningful after the parse.
    options.deviceGiven = deviceOption->count() > 0;
    if (configOption->count() > 0) {
        options.link.kind = Link::Kind::Config;
        // Read before any connect, so that a file that cannot be read ends as bad input and not as
        // an unreachable terminal.
        const auto config = cli::ReadHostConfig(options.link.configFile);
        if (!config) {
            std::cerr << "tmctl: cannot read " << options.link.configFile << '\n';
            return kExitBadInput;
        }
        if (!options.deviceGiven) {
            options.deviceId = config->m_nDeviceId;
        }
    } else if (!linkText.empty()) {
        // ParseLink may have filled part of the link before it found a fault, so a refused link
        // must end the run here.
        const std::string problem = ParseLink(linkText, options.link);
        if (!problem.empty()) {
            std::cerr << "tmctl: --link: " << problem << '\n';
            return kExitBadInput;
        }
    }

    // Served before a Report or a Session exists: listing needs no terminal and has a JSON form of
    // its own.
    if (list->parsed()) {
        const Json found = ListJson();
        if (options.json) {
            std::cout << found.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        } else {
            PrintList(found);
        }
        return kExitOk;
    }
    Report report(options);
    if (resolve->parsed()) {
        // The same bound as for a link's host: 255 characters and the closing zero fill the buffer
        // below.
        if (name.empty() || name.size() > 255) {
            std::cerr << "tmctl: a host name has 1 to 255 characters\n";
            return kExitBadInput;
        }
        char buffer[256] = {};
        name.copy(buffer, sizeof buffer - 1);
        // A device object of its own, never connected; it is needed only for the lookup.
        CTR750ViaDev dev;
        const int32_t result = dev.DX_ConnectGetIp(buffer);
        const std::string address(buffer);
        unsigned parts[4];
        char tail = 0;
        // The fifth conversion catches trailing text. Four dotted numbers alone give 4, the same
        // with a letter after them give 5, and three numbers give 3; only 4 passes.
        const bool dotted = std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1],
                                        &parts[2], &parts[3], &tail) == 4;
        report["name"] = name;
        report["result"] = result;
        // The buffer held the name before the call, so its content is accepted as an address only
        // when the result is good and the form is right.
        if (result != DX_OK || !dotted) {
            std::cerr << "tmctl: " << name << " does not resolve\n";
            return report.Finish(kExitFailed);
        }
        report["address"] = address;
        if (!options.json) {
            std::cout << name << ": " << address << '\n';
        }
        return report.Finish(kExitOk);
    }

    // Input is checked before the terminal is contacted.
    std::vector<uint8_t> data;
    std::string problem;
    // The && order matters: the file is read only for the write verb, and for the other verbs
    // `data` stays empty.
    if (write->parsed() && !ReadWholeFile(inFile, data, problem)) {
        std::cerr << "tmctl: " << problem << "; nothing was sent\n";
        return kExitBadInput;
    }
    if (read->parsed() && !outFile.empty()) {
        problem = CheckOutputFile(outFile);
        if (!problem.empty()) {
            std::cerr << "tmctl: " << problem << "; nothing was sent\n";
            return kExitBadInput;
        }
    }

    Session session(options);
    uint64_t firstFrameUs = 0;
    if (trace) {
        // Set before Connect so that the frames of the connect itself are traced too.
        session.Device().DX_SetTraceHook(&PrintFrame, &firstFrameUs);
    }
    // The session must still be alive here, because Diagnose asks its device for the recorded
    // failure.
    if (session.Connect() != DX_OK) {
        return report.Unreachable(Diagnose(options.link, session.Device()));
    }
    CTR750ViaDev& dev = session.Device();
    uint16_t status = 0;
    ProgressBar bar;
    // Without --json and with standard error on a terminal, the transfer gets the bar; otherwise a
    // null pointer, so redirected output is not filled with carriage returns.
    HPROGRESSWND progress = !options.json && isatty(STDERR_FILENO) != 0 ? &bar : nullptr;

    if (wake->parsed()) {
        dev.DX_PowerOnAllDevice();
        const auto config = cli::ReadHostConfig(options.link.configFile);
        // Worked out from the kind of link, not from the call above: com, usb and dial count as
        // sent, as does a host configuration of type CALL_SERIAL; ums, tcp and udp do not. Testing
        // `config` first avoids reading through an empty result.
        const bool sent = options.link.serial() || (options.link.kind == Link::Kind::Config &&
                                                    config && config->m_nCallType == CALL_SERIAL);
        report["wake_up_sent"] = sent;
        if (!options.json) {
            std::cout << (sent ? "wake-up sent\n" : "this link has no wake-up; nothing sent\n");
        }
        return report.Finish(kExitOk);
    }
    if (powerOff->parsed()) {
        report["command"] = code;
        // This call hands back no status or value, so the result is reported here and not through
        // Exchange. Only DX_ERR_SEND gives the unreachable status; other failures give 1.
        const int32_t result = dev.DX_PowerOffDevice(options.deviceId, code);
        report["result"] = result;
        report["result_name"] = dx_result_name(result);
        if (!options.json) {
            std::cout << "result: " << dx_result_name(result) << " (" << result << ")\n";
        }
        if (result == DX_OK) {
            return report.Finish(kExitOk);
        }
        std::cerr << "tmctl: the power-off command failed (" << dx_result_name(result) << ")\n";
        return report.Finish(result == DX_ERR_SEND ? kExitUnreachable : kExitFailed);
    }
    report["command"] = code;
    if (command->parsed()) {
        // `status` and `value` are written through their addresses and must be passed to Exchange
        // only after the call.
        const int32_t result =
            dev.DX_SendCommandToTM(options.deviceId, code, param, &status, &value, options.timeout);
        return report.Exchange(result, status, value);
    }
    if (write->parsed()) {
        report["length"] = data.size();
        const int32_t result = dev.DX_WriteDataToTM(options.deviceId, code, data.data(),
                                                    static_cast<uint32_t>(data.size()), param,
                                                    &status, &value, options.timeout, progress);
        return report.Exchange(result, status, value);
    }
    // read
    data.assign(length, 0);
    // The buffer was sized to `length` just before, and the call is given the same number; the two
    // must stay equal, or the library could write past the end.
    report["length"] = length;
    const int32_t result = dev.DX_ReadDataFromTM(options.deviceId, code, data.data(), length, param,
                                                 &status, &value, options.timeout, progress);
    // Storing the data comes before Exchange because Exchange prints the JSON: "file" or "data"
    // would be missing if set later.
    if (result == DX_OK) {
        if (!outFile.empty()) {
            std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(data.size()));
            out.close();
            // Tested after close, since close writes out what is still buffered; a full disk may
            // show only then. The run then ends with status 1 although the terminal answered.
            if (!out) {
                std::cerr << "tmctl: cannot write " << outFile << '\n';
                return report.Finish(kExitFailed);
            }
            report["file"] = outFile;
        } else if (options.json) {
            // The bytes go into the JSON only when no output file was named; otherwise it holds
            // the file's name.
            report["data"] = Hex(data);
        }
    }
    // Prints the result lines or the JSON, so for people the dump or the "wrote" line follows
    // after the status.
    const int exit = report.Exchange(result, status, value);
    if (result == DX_OK && !options.json) {
        if (outFile.empty()) {
            PrintHexDump(data);
        } else {
            std::cout << "wrote " << length << " bytes to " << outFile << '\n';
        }
    }
    return exit;
}

// Catching here also makes sure the stack is unwound, so the destructor of Session runs and
// disconnects. An exception nobody catches need not unwind at all.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        // Out of memory or a file system that fails under us: a message, not an abort.
        std::cerr << "tmctl: " << e.what() << '\n';
        return kExitFailed;
    }
}
