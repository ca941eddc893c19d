// tmctl: reaches a terminal over any link of the device link library from the shell: one
// command, a data read or write, a wake-up or power-off, a name lookup, or a list of what this
// machine offers.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "HelpFormatter.h"
#include "JsonOutput.h"
#include "Link.h"
#include "PlaceList.h"
#include "Places.h"
#include "PrivatePortDatabase.h"
#include "TR750ViaDev.h"
#include "TerminalWatch.h"
#include "serial/DialNumber.h"

namespace {

using Json = nlohmann::ordered_json;
using cli::Access;
using cli::Cause;
using cli::Link;

using cli::kExitBadInput;
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUnreachable;

constexpr uint32_t kMaxLength = 64U << 20;

// Why the connect failed, as the library recorded it, in the words of the exit status.
Cause Diagnose(const Link& link, const CTR750ViaDev& dev) {
    dx_failure failure{};
    dev.DX_GetLastFailure(&failure);
    Cause cause = cli::CauseOfFailure(failure);
    bool net = link.kind == Link::Kind::Tcp || link.kind == Link::Kind::Udp;
    if (link.kind == Link::Kind::Config) {
        const auto config = cli::ReadHostConfig(link.configFile);
        net = config && (config->m_nCallType == CALL_TCP || config->m_nCallType == CALL_UDP);
    }
    if (net) {
        // An address is named by --link already; the system's word says what happened.
        cause.path.clear();
        cause.detail = failure.error_number != 0 ? std::strerror(failure.error_number)
                                                 : std::string(failure.message);
    } else if (link.kind == Link::Kind::Dial && failure.cause == DX_CAUSE_NO_ANSWER) {
        // No word from the modem at all; one that said NO CARRIER or BUSY is quoted as it is.
        cause.detail = "the modem's port opens, but no call to the terminal was connected";
    }
    return cause;
}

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
    auto& start = *static_cast<uint64_t*>(first);
    if (start == 0) {
        start = timeUs;
    }
    const uint64_t since = timeUs - start;
    std::fprintf(stderr, "trace %llu.%06llu %s %s %s, %zu bytes\n",
                 static_cast<unsigned long long>(since / 1000000),
                 static_cast<unsigned long long>(since % 1000000), LinkName(link),
                 direction == DX_TRACE_SENT ? "sent" : "received", FrameKindName(kind), length);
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
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/) override {
        if (message != WM_DX_PROGRESS) {
            return;
        }
        const int percent = static_cast<int>(std::min<uintptr_t>(wParam, 100));
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(40 - filled, '.').c_str(), percent);
        m_lineOpen = wParam != 100;
        if (!m_lineOpen) {
            std::fputc('\n', stderr);
        }
    }
    // A transfer that stopped short leaves the bar's line open; what follows starts a line.
    void EndLine() {
        if (m_lineOpen) {
            std::fputc('\n', stderr);
            m_lineOpen = false;
        }
    }

private:
    bool m_lineOpen = false;
};

struct Options {
    Link link;
    int deviceId = 1;
    bool deviceGiven = false;
    bool linkGiven = false;
    uint32_t timeout = 0;
    bool json = false;
    bool pretty = false;
    bool trace = false;
};

class Session {
public:
    explicit Session(const Options& options)
        : m_options(options),
          m_dev(options.link.kind == Link::Kind::Config ? options.link.configFile.c_str()
                                                        : nullptr) {}
    ~Session() { m_dev.DX_DisConnect(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CTR750ViaDev& Device() { return m_dev; }

    int32_t Connect() {
        const Link& link = m_options.link;
        const int id = m_options.deviceId;
        const int connectTimeout = static_cast<int>(std::min<uint32_t>(m_options.timeout, 600000));
        switch (link.kind) {
            case Link::Kind::Ums:
                return m_dev.DX_ConnectUMS(id);
            case Link::Kind::Usb:
                return m_dev.DX_ConnectUSB(id);
            case Link::Kind::Com:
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
                return m_dev.DX_ConnectComm(id, link.comPort, link.baud, link.number.c_str(),
                                            dialWait, connectTimeout);
            }
            case Link::Kind::Tcp:
            case Link::Kind::Udp: {
                char address[256] = {};
                link.host.copy(address, sizeof address - 1);
                m_dev.DX_ConnectGetIp(address);
                return m_dev.DX_ConnectNet(id, address, link.netPort,
                                           link.kind == Link::Kind::Udp ? 1 : 0, connectTimeout);
            }
            case Link::Kind::Config:
                return m_dev.TM_OpenCommPort();
        }
        return DX_ERR_CONNECT;
    }

private:
    const Options& m_options;
    CTR750ViaDev m_dev;
};

// Everything a verb reports: for people on `text` (standard output unless it carries data), for
// scripts as one JSON object on standard output; messages go to standard error.
class Report {
public:
    explicit Report(const Options& options, std::ostream& text = std::cout)
        : m_json(options.json), m_pretty(options.pretty), m_text(text) {
        m_out["link"] = cli::DescribeLink(options.link);
        m_out["device"] = options.deviceId;
    }
    Json& operator[](const char* key) { return m_out[key]; }
    std::ostream& Text() { return m_text; }

    int Unreachable(const Cause& cause, int32_t result = DX_ERR_CONNECT) {
        std::string line = "terminal not reachable: " + cli::AccessWords(cause.access);
        if (!cause.path.empty()) {
            line += ": " + cause.path;
        }
        if (!cause.detail.empty()) {
            line += " (" + cause.detail + ")";
        }
        cli::AddUnreachable(m_out, result, line, cause);
        std::cerr << "tmctl: " << line << '\n';
        if (cause.access == Access::PermissionDenied) {
            std::cerr << "tmctl: this user may not open it; " << cli::AccessHint(cause.path)
                      << '\n';
        }
        return Finish(kExitUnreachable);
    }

    // A failure with its message on standard error and under "error".
    int Fail(int32_t result, const std::string& message, int code) {
        cli::AddFailure(m_out, result, message);
        std::cerr << "tmctl: " << message << '\n';
        return Finish(code);
    }

    // The exchange's result: exit code and, for people, its lines.
    int Exchange(int32_t result, uint16_t status, uint32_t value) {
        m_out["result"] = result;
        m_out["result_name"] = dx_result_name(result);
        const bool answered = result == DX_OK || result == DX_ERR_REFUSED;
        if (answered) {
            m_out["status"] = status;
            m_out["value"] = value;
        }
        if (!m_json) {
            m_text << "result: " << dx_result_name(result) << " (" << result << ")\n";
            if (answered) {
                m_text << "status: " << status << "\nvalue: " << value << '\n';
            }
        }
        if (result == DX_OK) {
            return Finish(kExitOk);
        }
        if (result == DX_ERR_SEND || result == DX_ERR_READ) {
            return Unreachable({Access::NoAnswer, "", "no usable reply in time"}, result);
        }
        return Fail(
            result,
            std::string(result == DX_ERR_REFUSED ? "the terminal refused" : "the library failed") +
                " (" + dx_result_name(result) + ")",
            kExitFailed);
    }

    int Finish(int code) {
        if (m_json) {
            cli::PrintJson(std::cout, m_out, m_pretty);
        }
        return code;
    }

private:
    bool m_json;
    bool m_pretty;
    std::ostream& m_text;
    Json m_out = Json::object();
};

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

void PrintHexDump(const std::vector<uint8_t>& data) {
    for (size_t at = 0; at < data.size(); at += 16) {
        std::printf("%08zx ", at);
        for (size_t i = at; i < at + 16 && i < data.size(); ++i) {
            std::printf(" %02x", data[i]);
        }
        std::printf("\n");
    }
}

// "-" names standard input or output, as in most tools.
constexpr const char* kStandardStream = "-";

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string& problem) {
    const bool fromStdin = path == kStandardStream;
    const std::string name = fromStdin ? "standard input" : path;
    std::ifstream file;
    if (!fromStdin) {
        file.open(path, std::ios::binary);
    }
    std::istream& in = fromStdin ? std::cin : file;
    if (!in) {
        problem = "cannot read " + name;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        problem = "cannot read " + name;
        return false;
    }
    if (data.empty() || data.size() > kMaxLength) {
        problem = name + " must hold 1 to " + std::to_string(kMaxLength) + " bytes";
        return false;
    }
    return true;
}

// The output file is written only after a read went through, so check now that it can be.
std::string CheckOutputFile(const std::string& path) {
    const std::string folder =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (access(folder.c_str(), W_OK) != 0) {
        return "cannot write into " + folder;
    }
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
        return "cannot write " + path;
    }
    return "";
}

const char* const kFooter =
    "Links: ums (the terminal's USB disk), usb (its USB serial port), com:N[,BAUD] (COM port N\n"
    "of the port database; without BAUD the port's own rate), /dev/X[,BAUD] or com:/dev/X[,BAUD]\n"
    "(a serial device by its path; 9600 baud without BAUD), tcp:HOST[:PORT] and udp:HOST[:PORT]\n"
    "(port 5005 by default), dial:COMN,BAUD,NUMBER (a modem on COM port N; the call may take\n"
    "60 s to connect, --timeout shortens that to as little as 10 s).\n"
    "--config FILE connects as the host configuration file says (section TYPE).\n"
    "The library reaches serial lines by COM number. A device path is entered as COM1 in a port\n"
    "database of tmctl's own: a file in a new folder only this user may enter (below TMPDIR or\n"
    "/tmp), named to the library for this run alone and removed after it. The user's port\n"
    "database is neither read nor changed.\n"
    "\n"
    "Data: read -o - writes the bytes to standard output and write CODE - reads them from\n"
    "standard input; the result lines, the progress and the messages go to standard error.\n"
    "JSON (--json): one object on one line; --pretty indents it. A failure has \"result\",\n"
    "\"result_name\" and \"error\"; a terminal not reached also \"reachable\": false, \"cause\"\n"
    "and, where known, \"path\" and \"detail\".\n"
    "\n"
    "list --watch and wait learn of disks and ttys from udev where a udev daemon runs, else\n"
    "(and always when DEVLINK_UMS_DRIVES, DEVLINK_SYSFS_ROOT or DEVLINK_DEV_ROOT is set) by a\n"
    "look once a second.\n"
    "\n"
    "Exit status: 0 success; 1 the terminal refused (status 0) or the library failed;\n"
    "2 bad usage or input (nothing is sent then); 3 the terminal is not reachable, with the\n"
    "cause on standard error and in --json: absent, permission_denied (with the device path),\n"
    "busy (another program holds the port, or the modem said BUSY), refused (the connection\n"
    "was refused), or no_answer (including an exchange that got no usable reply); for wait,\n"
    "no terminal this user may open came before --timeout ran out.\n"
    "\n"
    "Environment: DEVLINK_UMS_DRIVES (':'-separated drives to search for the terminal's disk),\n"
    "DEVLINK_PORTS_FILE (the port database), DEVLINK_SYSFS_ROOT and DEVLINK_DEV_ROOT (where\n"
    "USB serial devices and their nodes are looked up; /sys and /dev by default), as the\n"
    "library reads them.";

// What the verbs take besides the common options; only one verb runs.
struct VerbArguments {
    int code = 0;
    uint32_t param = 0;
    uint32_t value = 0;
    uint32_t length = 0;
    std::string file;
    std::string name;
    bool watch = false;
};

// A verb of the command line: its subcommand, and what runs when it was given.
struct Verb {
    CLI::App* app;
    std::function<int()> run;
};

// Connects as the options say and, once connected, runs `exchange`; a failed connect is
// reported with its cause.
int WithTerminal(const Options& options, Report& report,
                 const std::function<int(CTR750ViaDev&, ProgressBar*)>& exchange) {
    Session session(options);
    uint64_t firstFrameUs = 0;
    if (options.trace) {
        session.Device().DX_SetTraceHook(&PrintFrame, &firstFrameUs);
    }
    if (session.Connect() != DX_OK) {
        return report.Unreachable(Diagnose(options.link, session.Device()));
    }
    ProgressBar bar;
    ProgressBar* progress = !options.json && isatty(STDERR_FILENO) != 0 ? &bar : nullptr;
    return exchange(session.Device(), progress);
}

int RunList(const Options& options) {
    const Json found = cli::PlacesJson(true);
    if (options.json) {
        cli::PrintJson(std::cout, found, options.pretty);
    } else {
        cli::PrintPlaces(std::cout, found);
    }
    return kExitOk;
}

int RunResolve(const Options& options, const std::string& name) {
    if (name.empty() || name.size() > 255) {
        std::cerr << "tmctl: a host name has 1 to 255 characters\n";
        return kExitBadInput;
    }
    Report report(options);
    char buffer[256] = {};
    name.copy(buffer, sizeof buffer - 1);
    CTR750ViaDev dev;
    const int32_t result = dev.DX_ConnectGetIp(buffer);
    const std::string address(buffer);
    unsigned parts[4];
    char tail = 0;
    const bool dotted = std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1],
                                    &parts[2], &parts[3], &tail) == 4;
    report["name"] = name;
    report["result"] = result;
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

int RunWake(const Options& options) {
    Report report(options);
    return WithTerminal(options, report, [&](CTR750ViaDev& dev, ProgressBar* /*progress*/) {
        dev.DX_PowerOnAllDevice();
        const auto config = cli::ReadHostConfig(options.link.configFile);
        const bool sent = options.link.serial() || (options.link.kind == Link::Kind::Config &&
                                                    config && config->m_nCallType == CALL_SERIAL);
        report["wake_up_sent"] = sent;
        if (!options.json) {
            std::cout << (sent ? "wake-up sent\n" : "this link has no wake-up; nothing sent\n");
        }
        return report.Finish(kExitOk);
    });
}

int RunPowerOff(const Options& options, int code) {
    Report report(options);
    return WithTerminal(options, report, [&](CTR750ViaDev& dev, ProgressBar* /*progress*/) {
        report["command"] = code;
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
    });
}

int RunCommand(const Options& options, const VerbArguments& args) {
    Report report(options);
    return WithTerminal(options, report, [&](CTR750ViaDev& dev, ProgressBar* /*progress*/) {
        report["command"] = args.code;
        uint16_t status = 0;
        uint32_t value = args.value;
        const int32_t result = dev.DX_SendCommandToTM(options.deviceId, args.code, args.param,
                                                      &status, &value, options.timeout);
        return report.Exchange(result, status, value);
    });
}

int RunWrite(const Options& options, const VerbArguments& args) {
    // Input is checked before the terminal is contacted.
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadWholeFile(args.file, data, problem)) {
        std::cerr << "tmctl: " << problem << "; nothing was sent\n";
        return kExitBadInput;
    }
    Report report(options);
    return WithTerminal(options, report, [&](CTR750ViaDev& dev, ProgressBar* progress) {
        report["command"] = args.code;
        report["length"] = data.size();
        uint16_t status = 0;
        uint32_t value = 0;
        const int32_t result = dev.DX_WriteDataToTM(options.deviceId, args.code, data.data(),
                                                    static_cast<uint32_t>(data.size()), args.param,
                                                    &status, &value, options.timeout, progress);
        if (progress != nullptr) {
            progress->EndLine();
        }
        return report.Exchange(result, status, value);
    });
}

// Writes the bytes to `path`, or to standard output for "-".
bool WriteOutput(const std::string& path, const std::vector<uint8_t>& data) {
    if (path == kStandardStream) {
        std::cout.write(reinterpret_cast<const char*>(data.data()),
                        static_cast<std::streamsize>(data.size()));
        std::cout.flush();
        return static_cast<bool>(std::cout);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    return static_cast<bool>(out);
}

// Puts what a read brought where -o says: a file, standard output, or a hex dump (hex text in
// --json).
int DeliverReadData(const Options& options, const VerbArguments& args,
                    const std::vector<uint8_t>& data, Report& report, int32_t result,
                    uint16_t status, uint32_t value) {
    const bool toStdout = args.file == kStandardStream;
    if (result == DX_OK) {
        if (!args.file.empty()) {
            if (!WriteOutput(args.file, data)) {
                return report.Fail(result,
                                   "cannot write " + (toStdout ? "standard output" : args.file),
                                   kExitFailed);
            }
            report["file"] = args.file;
        } else if (options.json) {
            report["data"] = Hex(data);
        }
    }
    const int exit = report.Exchange(result, status, value);
    if (result == DX_OK && !options.json) {
        if (args.file.empty()) {
            PrintHexDump(data);
        } else {
            report.Text() << "wrote " << args.length << " bytes to "
                          << (toStdout ? "standard output" : args.file) << '\n';
        }
    }
    return exit;
}

int RunRead(const Options& options, const VerbArguments& args) {
    const bool toStdout = args.file == kStandardStream;
    if (toStdout && options.json) {
        std::cerr << "tmctl: -o - and --json would both write standard output; nothing was sent\n";
        return kExitBadInput;
    }
    // The output file is written only after the read went through; that it can be is checked now.
    if (!args.file.empty() && !toStdout) {
        const std::string problem = CheckOutputFile(args.file);
        if (!problem.empty()) {
            std::cerr << "tmctl: " << problem << "; nothing was sent\n";
            return kExitBadInput;
        }
    }
    // With the bytes on standard output, the lines for people go to standard error.
    Report report(options, toStdout ? std::cerr : std::cout);
    return WithTerminal(options, report, [&](CTR750ViaDev& dev, ProgressBar* progress) {
        report["command"] = args.code;
        report["length"] = args.length;
        std::vector<uint8_t> data(args.length, 0);
        uint16_t status = 0;
        uint32_t value = 0;
        const int32_t result =
            dev.DX_ReadDataFromTM(options.deviceId, args.code, data.data(), args.length, args.param,
                                  &status, &value, options.timeout, progress);
        if (progress != nullptr) {
            progress->EndLine();
        }
        return DeliverReadData(options, args, data, report, result, status, value);
    });
}

// The options every verb takes; `link` and `config` are resolved by ResolveLink after parsing.
// A terminal as list --watch and wait print it.
Json TerminalJson(const cli::Terminal& terminal, bool withAccess) {
    Json line = Json::object();
    line["kind"] = cli::TerminalKindName(terminal.kind);
    line["path"] = terminal.path;
    if (!terminal.hardwareId.empty()) {
        line["hardware_id"] = terminal.hardwareId;
    }
    if (terminal.com > 0) {
        line["com"] = terminal.com;
    }
    if (withAccess) {
        line["access"] = cli::AccessName(terminal.access);
    }
    return line;
}

// One JSON object per line, written at once: a reader of the pipe sees each change as it comes.
bool PrintLine(const char* event, const cli::Terminal& terminal) {
    Json line = Json::object();
    line["event"] = event;
    line.update(TerminalJson(terminal, std::string(event) != "went"));
    cli::PrintJson(std::cout, line, false);
    std::cout.flush();
    return static_cast<bool>(std::cout);  // the reader went away
}

// The end of a watch: --timeout's milliseconds from now, or none.
cli::WatchClock::time_point WatchDeadline(uint32_t timeoutMs) {
    return timeoutMs == 0 ? cli::WatchClock::time_point::max()
                          : cli::WatchClock::now() + std::chrono::milliseconds(timeoutMs);
}

// list --watch: the terminals there now, then each that appears or goes, until --timeout.
int RunWatch(const Options& options) {
    // The monitor listens before the first look, so that nothing falls between the two.
    const auto source = cli::OpenDeviceEventSource();
    const auto deadline = WatchDeadline(options.timeout);
    cli::TerminalTracker tracker;
    for (const auto& change : tracker.Start()) {
        if (!PrintLine("present", change.terminal)) {
            return kExitOk;
        }
    }
    const bool watched =
        cli::WatchTerminals(tracker, *source, deadline, [](const cli::TerminalChange& change) {
            return PrintLine(change.appeared ? "appeared" : "went", change.terminal);
        });
    if (!watched) {
        std::cerr << "tmctl: the " << source->Name() << " watch failed\n";
        return kExitFailed;
    }
    return kExitOk;
}

// wait: returns as soon as a terminal this user may open is there, over the link asked for.
int RunWait(const Options& options) {
    std::vector<cli::TerminalKind> kinds{cli::TerminalKind::Ums, cli::TerminalKind::Usb};
    std::string linkName = "any";
    const bool usbLink =
        options.link.kind == Link::Kind::Ums || options.link.kind == Link::Kind::Usb;
    if (options.link.kind == Link::Kind::Config || (options.linkGiven && !usbLink) ||
        !options.link.device.empty()) {
        std::cerr << "tmctl: wait watches the USB links only: --link ums or --link usb\n";
        return kExitBadInput;
    }
    if (options.linkGiven) {
        const bool ums = options.link.kind == Link::Kind::Ums;
        kinds = {ums ? cli::TerminalKind::Ums : cli::TerminalKind::Usb};
        linkName = ums ? "ums" : "usb";
    }
    const auto source = cli::OpenDeviceEventSource();
    const cli::WaitResult result =
        cli::WaitForTerminal(*source, kinds, WatchDeadline(options.timeout));
    Json out = Json::object();
    out["link"] = linkName;
    if (!result.terminal) {
        Cause cause = result.cause;
        if (cause.detail.empty() && cause.access == Access::Absent) {
            cause.detail = "none came within " + std::to_string(options.timeout) + " ms";
        }
        std::string line = "terminal not reachable: " + cli::AccessWords(cause.access);
        if (!cause.path.empty()) {
            line += ": " + cause.path;
        }
        if (!cause.detail.empty()) {
            line += " (" + cause.detail + ")";
        }
        std::cerr << "tmctl: " << line << '\n';
        if (cause.access == Access::PermissionDenied) {
            std::cerr << "tmctl: this user may not open it; " << cli::AccessHint(cause.path)
                      << '\n';
        }
        if (options.json) {
            cli::AddUnreachable(out, DX_ERR_CONNECT, line, cause);
            cli::PrintJson(std::cout, out, options.pretty);
        }
        return kExitUnreachable;
    }
    if (options.json) {
        out["reachable"] = true;
        out.update(TerminalJson(*result.terminal, true));
        cli::PrintJson(std::cout, out, options.pretty);
    } else {
        std::cout << "terminal: " << cli::TerminalKindName(result.terminal->kind) << ' '
                  << result.terminal->path;
        if (result.terminal->com > 0) {
            std::cout << " (COM" << result.terminal->com << ')';
        }
        std::cout << '\n';
    }
    return kExitOk;
}

struct CommonOptions {
    std::string linkText;
    CLI::Option* config = nullptr;
    CLI::Option* device = nullptr;
};

CommonOptions AddCommonOptions(CLI::App& app, Options& options) {
    CommonOptions common;
    auto* link = app.add_option("--link", common.linkText,
                                "ums, usb, com:N[,BAUD], /dev/X[,BAUD], tcp:HOST[:PORT], "
                                "udp:HOST[:PORT] or dial:COMN,BAUD,NUMBER (default ums)")
                     ->type_name("LINK");
    common.config = app.add_option("--config", options.link.configFile,
                                   "Connect with the settings of this host configuration file")
                        ->type_name("FILE")
                        ->excludes(link);
    common.device = app.add_option("--device", options.deviceId, "Terminal number, 0 to 255")
                        ->type_name("N")
                        ->check(cli::Within(0, 255));
    app.add_option("--timeout", options.timeout,
                   "Milliseconds for each exchange (0: the library's default) and the connect; "
                   "for wait and list --watch, how long to watch (0: no limit); 0 to 600000")
        ->type_name("MS")
        ->check(cli::Within(0U, 600000U));
    app.add_flag("--json", options.json, "Print one JSON object on one line");
    app.add_flag("--pretty", options.pretty, "Indent the JSON");
    app.add_flag("--trace", options.trace,
                 "Print every frame sent and received on standard error: time, link, direction, "
                 "kind and a hex dump");
    return common;
}

// The link from --link or --config; an empty result when it was accepted, else the problem.
std::string ResolveLink(const CommonOptions& common, Options& options) {
    options.deviceGiven = common.device->count() > 0;
    if (common.config->count() > 0) {
        options.link.kind = Link::Kind::Config;
        const auto config = cli::ReadHostConfig(options.link.configFile);
        if (!config) {
            return "cannot read " + options.link.configFile;
        }
        if (!options.deviceGiven) {
            options.deviceId = config->m_nDeviceId;
        }
        return "";
    }
    if (common.linkText.empty()) {
        return "";
    }
    options.linkGiven = true;
    const std::string problem = cli::ParseLink(common.linkText, options.link);
    return problem.empty() ? "" : "--link: " + problem;
}

void AddCode(CLI::App* verb, VerbArguments& args) {
    verb->add_option("CODE", args.code, "Command code, 0 to 255")
        ->required()
        ->check(cli::Within(0, 255));
}

void AddParam(CLI::App* verb, VerbArguments& args) {
    verb->add_option("--param", args.param, "32-bit parameter")->type_name("N");
}

std::vector<Verb> AddVerbs(CLI::App& app, const Options& options, VerbArguments& args) {
    std::vector<Verb> verbs;
    auto* command = app.add_subcommand("command", "Send one command");
    AddCode(command, args);
    AddParam(command, args);
    command->add_option("--value", args.value, "Value; its low 16 bits go to the terminal")
        ->type_name("N");
    verbs.push_back({command, [&] { return RunCommand(options, args); }});

    auto* read = app.add_subcommand("read", "Read a data area");
    AddCode(read, args);
    read->add_option("LENGTH", args.length,
                     "Bytes to read, 1 to " + std::to_string(kMaxLength) + " (64 MiB)")
        ->required()
        ->check(cli::Within(1U, kMaxLength));
    read->add_option("-o,--output", args.file,
                     "Write the bytes to this file, or to standard output for - (else a hex dump)")
        ->type_name("FILE");
    AddParam(read, args);
    verbs.push_back({read, [&] { return RunRead(options, args); }});

    auto* write = app.add_subcommand("write", "Write a file's bytes to a data area");
    AddCode(write, args);
    write->add_option("FILE", args.file, "File to send, or - for standard input")->required();
    AddParam(write, args);
    verbs.push_back({write, [&] { return RunWrite(options, args); }});

    auto* wake = app.add_subcommand("wake", "Wake up the terminals on a serial line");
    verbs.push_back({wake, [&] { return RunWake(options); }});

    auto* powerOff = app.add_subcommand("power-off", "Send a power-off command");
    AddCode(powerOff, args);
    verbs.push_back({powerOff, [&] { return RunPowerOff(options, args.code); }});

    auto* resolve = app.add_subcommand("resolve", "Look up a host name's IPv4 address");
    resolve->add_option("NAME", args.name, "Host name")->required();
    verbs.push_back({resolve, [&] { return RunResolve(options, args.name); }});

    auto* list = app.add_subcommand(
        "list",
        "List USB disks, USB serial devices and COM ports, and whether this user may "
        "open them; with --watch, a JSON line for each terminal that comes or goes");
    list->add_flag("--watch", args.watch,
                   "Print a JSON line for each terminal's disk or USB serial device there now "
                   "(\"present\"), then for each that appears or goes, until --timeout");
    verbs.push_back({list, [&] { return args.watch ? RunWatch(options) : RunList(options); }});

    auto* wait = app.add_subcommand(
        "wait",
        "Wait until a terminal is there on its USB disk or USB serial port (--link ums or usb "
        "for one of them) and this user may open it; exit 3 when --timeout runs out first");
    verbs.push_back({wait, [&] { return RunWait(options); }});
    return verbs;
}

}  // namespace

int Run(int argc, char** argv) {
    CLI::App app{
        "tmctl: reaches a fingerprint attendance terminal over any link of the device "
        "link library.",
        "tmctl"};
    app.footer(kFooter);
    app.set_version_flag("--version", "tmctl " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every verb's options");
    app.formatter(std::make_shared<cli::HelpFormatter>("Verbs"));
    app.require_subcommand(1);
    app.fallthrough();
    app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
        return std::string("tmctl: ") + e.what() + "\nRun with --help for more information.\n";
    });
    Options options;
    const CommonOptions common = AddCommonOptions(app, options);
    VerbArguments args;
    const std::vector<Verb> verbs = AddVerbs(app, options, args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitBadInput;
    }
    if (const std::string problem = ResolveLink(common, options); !problem.empty()) {
        std::cerr << "tmctl: " << problem << '\n';
        return kExitBadInput;
    }
    CPrivatePortDatabase ports;
    if (!options.link.device.empty()) {
        std::string problem;
        options.link.comPort = ports.Enter(options.link.device, problem);
        if (options.link.comPort == 0) {
            std::cerr << "tmctl: " << problem << '\n';
            return kExitFailed;
        }
    }
    for (const Verb& verb : verbs) {
        if (verb.app->parsed()) {
            return verb.run();
        }
    }
    return kExitBadInput;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        // Out of memory or a file system that fails under us: a message, not an abort.
        std::cerr << "tmctl: " << e.what() << '\n';
        return kExitFailed;
    }
}
