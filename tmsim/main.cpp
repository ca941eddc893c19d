// tmsim: a simulated attendance terminal for the device link library's links.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "NetTerminal.h"
#include "SerialTerminal.h"
#include "TR750ViaDev.h"
#include "TerminalState.h"
#include "UmsTerminal.h"
#include "platform/PortDatabase.h"

namespace {

// Options every front end shares: the terminal's state file and its scripted faults.
struct CommonOptions {
    std::string stateFile;
    bool noReply = false;
    bool replyWithout55 = false;
    // -1 stands for not given. The range checks on the options keep a user from entering it, and
    // Apply then leaves the fault unset; 0 is a real status to send.
    int status = -1;
    long refuseChunk = -1;
    uint32_t delayMs = 0;
    std::vector<std::string> writeCommands;  // "W:R"
    std::vector<std::string> values;         // "C:V"

    // CLI11 keeps references to these fields and fills them while parsing, so the object has to
    // stay in place until then.
    void Add(CLI::App& app) {
        app.add_option("--state", stateFile,
                       "JSON file with the terminal's data areas; read at start when it exists, "
                       "written at exit");
        app.add_flag("--no-reply", noReply, "Receive requests but never answer");
        app.add_flag("--reply-without-55", replyWithout55, "Answer with a broken reply header");
        app.add_option("--status", status, "Status byte of every reply")->check(CLI::Range(0, 255));
        app.add_option("--refuse-chunk", refuseChunk, "Refuse the transfer chunk with this index")
            ->check(CLI::Range(0, 65535));
        app.add_option("--delay", delayMs, "Wait this many milliseconds before each reply");
        app.add_option("--write-command", writeCommands,
                       "W:R makes command W a write into the area that command R reads "
                       "(134:133 and 25:11 are built in)");
        app.add_option("--value", values, "C:V makes command C answer with value V");
    }

    // The state file comes first and the options after it: loading replaces every command value,
    // so a later load would wipe out what --value set. Returns false after printing the reason,
    // and main then exits with 2.
    bool Apply(tmsim::TerminalState& state) const {
        // A file that does not exist yet is no error; the built-in defaults serve and Save creates
        // it at exit.
        if (!stateFile.empty() && std::filesystem::exists(stateFile)) {
            if (!state.Load(stateFile)) {
                std::cerr << "tmsim: cannot read state file " << stateFile << '\n';
                return false;
            }
        }
        for (const auto& pair : writeCommands) {
            unsigned w = 0, r = 0;
            // Both numbers have to convert: 134:133 gives w 134 and r 133, while 134 alone
            // converts one and is refused.
            if (std::sscanf(pair.c_str(), "%u:%u", &w, &r) != 2 || w > 255 || r > 255) {
                std::cerr << "tmsim: --write-command takes W:R, got " << pair << '\n';
                return false;
            }
            state.SetWriteCommand(static_cast<uint8_t>(w), static_cast<uint8_t>(r));
        }
        for (const auto& pair : values) {
            unsigned c = 0;
            unsigned long v = 0;
            // unsigned long can be wider than 32 bits, so the bound is checked before the cast;
            // 4294967295 is the largest value accepted.
            if (std::sscanf(pair.c_str(), "%u:%lu", &c, &v) != 2 || c > 255 || v > 0xFFFFFFFFUL) {
                std::cerr << "tmsim: --value takes C:V, got " << pair << '\n';
                return false;
            }
            state.SetCommandValue(static_cast<uint8_t>(c), static_cast<uint32_t>(v));
        }
        // Built from scratch, so this replaces the whole set. The front ends' ApplyFaults read it
        // back and add their own, and have to run after this.
        tmsim::Faults faults;
        faults.noReply = noReply;
        faults.replyWithout55 = replyWithout55;
        if (status >= 0) {
            faults.status = static_cast<uint8_t>(status);
        }
        if (refuseChunk >= 0) {
            faults.refuseChunk = static_cast<uint32_t>(refuseChunk);
        }
        faults.replyDelayMs = delayMs;
        state.SetFaults(faults);
        return true;
    }
};

// The network front end: TCP and UDP on 127.0.0.1, and the network faults.
struct NetOptions {
    uint16_t port = tmsim::NetTerminal::kDefaultPort;
    bool tcpOnly = false;
    bool udpOnly = false;
    long splitAt = -1;
    uint32_t garbage = 0;
    std::string stale;
    bool zeroSequence = false;
    uint32_t shortData = 0;
    bool foreignDatagram = false;

    void Add(CLI::App& app) {
        app.add_option("--port", port, "Port for both transports; 0 picks a free one");
        app.add_flag("--tcp", tcpOnly, "TCP only");
        app.add_flag("--udp", udpOnly, "UDP only");
        app.add_option("--split-reply-at", splitAt,
                       "Send this many bytes of each reply, pause, then the rest")
            ->check(CLI::Range(0, 65535));
        app.add_option("--garbage", garbage, "Bytes of noise ahead of each reply");
        app.add_option("--stale", stale,
                       "'before': a copy with an older sequence number precedes each reply; "
                       "'instead': only that copy is sent")
            ->check(CLI::IsMember({"before", "instead"}));
        app.add_flag("--zero-sequence", zeroSequence, "Replies carry sequence number 0");
        app.add_option("--short-data", shortData, "Read replies carry this many bytes too few");
        app.add_flag("--foreign-datagram", foreignDatagram,
                     "UDP: a copy of each reply comes first from another port");
    }

    // Starts from the faults that CommonOptions::Apply stored, so a --delay or --status survives.
    // Reading and writing back take the lock separately, and main calls this before the terminal
    // starts.
    void ApplyFaults(tmsim::TerminalState& state) const {
        tmsim::Faults faults = state.GetFaults();
        if (splitAt >= 0) {
            faults.splitReplyAt = static_cast<uint32_t>(splitAt);
        }
        faults.garbageBeforeReply = garbage;
        if (!stale.empty()) {
            faults.staleReply =
                stale == "before" ? tmsim::Faults::Stale::Before : tmsim::Faults::Stale::Instead;
        }
        faults.zeroSequence = zeroSequence;
        faults.shortData = shortData;
        faults.foreignDatagram = foreignDatagram;
        state.SetFaults(faults);
    }
};

// The serial front end: a pseudo-terminal registered as a COM port, and the serial faults.
struct SerialOptions {
    int port = 0;
    std::string portsFile;
    // 0 means not given: no port settings are written and the modem options keep their default
    // connect rate.
    uint32_t baud = 0;
    int powerOffCommand = -1;
    int ackDevice = -1;
    bool noAck = false;
    bool silentAfterAck = false;
    bool badReplyChecksum = false;
    bool badDataChecksum = false;
    std::string noise;
    uint32_t faultExchanges = 0;
    bool modem = false;
    std::vector<std::string> modemReplies;  // "LINE=TEXT"
    uint32_t connectDelayMs = 0;
    // Signed for the sake of -1, not given: a delay of 0 is a valid choice and differs from
    // leaving the option out.
    long okBeforeCrMs = -1;
    long lateLineFeedMs = -1;
    long byteGapMs = -1;
    bool nulBeforeOk = false;

    void Add(CLI::App& app) {
        app.add_option("--port", port, "COM number to register (default: the lowest free one)")
            ->check(CLI::Range(1, platform::PortDatabase::kMaxPort));
        app.add_option("--ports-file", portsFile,
                       "Port database to register in (default: DEVLINK_PORTS_FILE, as the "
                       "library reads it)");
        app.add_option("--baud", baud,
                       "Carry both directions as a line at this rate (10 bits a byte): the "
                       "host's bytes reach the terminal as the line takes them, and a flush of "
                       "the host's output loses what has not crossed yet. Writes '<baud>,n,8,1' "
                       "as the port's settings");
        app.add_option("--power-off-command", powerOffCommand,
                       "This command is answered, then puts the terminal to sleep until a "
                       "wake-up packet")
            ->check(CLI::Range(0, 255));
        app.add_option("--ack-device", ackDevice, "Acknowledgements name this device")
            ->check(CLI::Range(0, 255));
        app.add_flag("--no-ack", noAck, "Leave out the acknowledgement");
        app.add_flag("--silent-after-ack", silentAfterAck, "Acknowledge, then send nothing more");
        app.add_flag("--bad-reply-checksum", badReplyChecksum, "Replies carry a wrong checksum");
        app.add_flag("--bad-data-checksum", badDataChecksum,
                     "Data packets to the host carry a wrong checksum");
        app.add_option("--noise", noise, "Hex bytes sent ahead of each acknowledgement");
        app.add_option("--fault-exchanges", faultExchanges,
                       "Faults last this many exchanges (default: all)");
        // Added ahead of the options that need it, because needs() looks the name up at once and
        // throws when it is not there.
        app.add_flag("--modem", modem,
                     "A Hayes modem in front of the terminal: it answers AT command lines and "
                     "carries the packets after CONNECT; the host's close hangs up");
        app.add_option("--modem-reply", modemReplies,
                       "LINE=TEXT: lines beginning with LINE get TEXT as their reply (ERROR, "
                       "NO CARRIER, BUSY ...); an empty TEXT is silence, without echo")
            ->needs("--modem");
        app.add_option("--connect-delay", connectDelayMs,
                       "Milliseconds between a dial and its CONNECT")
            ->needs("--modem");
        app.add_option("--ok-before-cr", okBeforeCrMs,
                       "Send OK at once and its carriage return this many milliseconds later")
            ->check(CLI::Range(0L, 600000L))
            ->needs("--modem");
        app.add_option("--late-line-feed", lateLineFeedMs,
                       "Send the line feed that ends each reply this many milliseconds after its "
                       "carriage return")
            ->check(CLI::Range(0L, 600000L))
            ->needs("--modem");
        app.add_option("--byte-gap", byteGapMs,
                       "Send every byte by itself, this many milliseconds after the one before")
            ->check(CLI::Range(0L, 600000L))
            ->needs("--modem");
        app.add_flag("--nul-before-ok", nulBeforeOk, "Send a NUL byte right before each OK")
            ->needs("--modem");
    }

    // Fills options from the command line and returns false at the first malformed --modem-reply.
    // A timing still at -1 leaves the default in options alone; cast to uint32_t it would become
    // 4294967295 ms.
    bool ModemOptions(tmsim::HayesModem::Options& options) const {
        for (const auto& pair : modemReplies) {
            // The last '=': a line such as ATS0=1 holds one itself.
            const size_t equals = pair.rfind('=');
            // ATS0=1=OK splits into the line ATS0=1 and the text OK, and ATD= into ATD with an
            // empty text. A pair without = or with nothing before it is refused. As a result TEXT
            // itself cannot hold an =.
            if (equals == std::string::npos || equals == 0) {
                std::cerr << "tmsim: --modem-reply takes LINE=TEXT, got " << pair << '\n';
                return false;
            }
            options.replies.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        }
        options.connectDelayMs = connectDelayMs;
        if (okBeforeCrMs >= 0) {
            options.okBeforeCrMs = static_cast<uint32_t>(okBeforeCrMs);
        }
        if (lateLineFeedMs >= 0) {
            options.lateLineFeedMs = static_cast<uint32_t>(lateLineFeedMs);
        }
        if (byteGapMs >= 0) {
            options.byteGapMs = static_cast<uint32_t>(byteGapMs);
        }
        options.nulBeforeOk = nulBeforeOk;
        if (baud > 0) {
            options.connectRate = baud;
        }
        return true;
    }

    // Adds the serial faults to those already stored. SetFaults comes last, so a bad --noise
    // returns false with the stored faults unchanged.
    bool ApplyFaults(tmsim::TerminalState& state) const {
        tmsim::Faults faults = state.GetFaults();
        if (ackDevice >= 0) {
            faults.ackDevice = static_cast<uint8_t>(ackDevice);
        }
        faults.noAck = noAck;
        faults.silentAfterAck = silentAfterAck;
        faults.badReplyChecksum = badReplyChecksum;
        faults.badDataChecksum = badDataChecksum;
        // Three digits would leave a single one for the last pass, which the scan would take as a
        // whole byte.
        if (noise.size() % 2 != 0) {
            std::cerr << "tmsim: --noise takes pairs of hex digits\n";
            return false;
        }
        for (size_t i = 0; i < noise.size(); i += 2) {
            unsigned byte = 0;
            // The width of 2 stops the scan at the end of each pair: ff0d gives 0xFF at i = 0 and
            // 0x0D at i = 2.
            if (std::sscanf(noise.c_str() + i, "%2x", &byte) != 1) {
                std::cerr << "tmsim: --noise takes hex digits, got " << noise << '\n';
                return false;
            }
            faults.noiseBeforeAck.push_back(static_cast<uint8_t>(byte));
        }
        faults.exchanges = faultExchanges;
        state.SetFaults(faults);
        return true;
    }

    // The COM number the pseudo-terminal is registered under; 0 when it cannot be.
    int Register(const std::string& device) const {
        if (!portsFile.empty()) {
            // Done ahead of the PortDatabase calls below, since this variable names the database
            // to use. The 1 overwrites a value already in the environment, so the option wins.
            setenv("DEVLINK_PORTS_FILE", portsFile.c_str(), 1);
        }
        using platform::PortDatabase;
        // A given port that cannot be assigned yields 0; without one, PortOf supplies the number
        // for this device.
        const int n = port > 0 ? (PortDatabase::AssignDevice(port, device) ? port : 0)
                               : PortDatabase::PortOf(device);
        // With --baud 9600 the settings text is 9600,n,8,1. When it cannot be written, the whole
        // registration counts as failed.
        if (n > 0 && baud > 0 && !PortDatabase::WriteDefaults(n, std::to_string(baud) + ",n,8,1")) {
            return 0;
        }
        return n;
    }

    std::optional<tmsim::SerialTerminal::Options> TerminalOptions() const {
        tmsim::SerialTerminal::Options options;
        options.baud = baud;
        if (powerOffCommand >= 0) {
            options.powerOffCommand = static_cast<uint8_t>(powerOffCommand);
        }
        // Without --modem the left side is false and options.modem is left alone. With it,
        // emplace() creates the modem options first and hands ModemOptions a reference to fill.
        if (modem && !ModemOptions(options.modem.emplace())) {
            return std::nullopt;
        }
        return options;
    }
};

// Blocking and waiting share this one set, because sigwait needs the signals it waits for to be
// blocked.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocks until SIGINT or SIGTERM.
void WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int signal = 0;
    // Takes a pending signal at once: a SIGTERM that came after BlockStopSignals but before this
    // call is not lost.
    sigwait(&set, &signal);
}

// The subcommand of one transport, with the options of its front end.
template <typename Options>
CLI::App* AddTransport(CLI::App& app, const char* name, const char* description, Options& options) {
    CLI::App* transport = app.add_subcommand(name, description);
    options.Add(*transport);
    return transport;
}

void BlockStopSignals() {
    // Blocked before any thread starts, so only sigwait() sees them.
    const sigset_t set = StopSignals();
    // A new thread inherits the mask of its creator, so the signals' default action does not end
    // the process before the state is saved.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Parses, builds the state, runs the one chosen transport until a signal and then saves. Each
// failure before serving returns at once and skips the save, so the state file stays as it was.
int main(int argc, char** argv) {
    CLI::App app{
        "tmsim: a simulated fingerprint attendance terminal.\n"
        "It answers the device link library on a real transport and keeps a terminal state\n"
        "(data areas by command code, including the network settings blocks read with\n"
        "commands 133 and 11 and written with 134 and 25). Once ready it prints one line,\n"
        "'ready <transport> <where>', and serves until SIGINT or SIGTERM."};
    app.footer(
        "Exit status: 0 stopped by SIGINT or SIGTERM; 1 the image, socket, pseudo-terminal or\n"
        "port database could not be opened or the state file not written; 2 bad usage.");
    app.set_version_flag("--version", "tmsim " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every transport's options");
    // Exactly one transport has to be named, so one of the three parsed() blocks below runs.
    app.require_subcommand(1);
    CommonOptions common;
    // These options belong to the parent app and go before the transport's name, as in tmsim
    // --delay 50 net --port 0.
    common.Add(app);

    std::string image;
    bool create = false;
    auto* ums = app.add_subcommand(
        "ums",
        "Answer on a disk image, as the terminal's USB disk. Point the library at it with "
        "DEVLINK_UMS_DRIVES=<image>.");
    ums->add_option("--image", image, "Disk image file")->required();
    ums->add_flag("--create", create,
                  "Create (or overwrite) the image with a terminal's signature");

    NetOptions netOptions;
    CLI::App* net = AddTransport(
        app, "net",
        "Answer the network link over TCP and UDP on 127.0.0.1 (both unless one is chosen). "
        "Prints 'ready net <port>' with the port actually used.",
        netOptions);

    SerialOptions serialOptions;
    CLI::App* serial =
        AddTransport(app, "serial",
                     "Answer the serial link on a pseudo-terminal, registered as a COM port in the "
                     "port database. Prints 'ready serial COM<n> <pty path>'.",
                     serialOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end well; any other parse error is bad usage.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Declared ahead of the terminals, since UmsTerminal keeps a reference to it and its worker
    // thread uses it until stopped.
    tmsim::TerminalState state;
    if (!common.Apply(state)) {
        return 2;
    }
    BlockStopSignals();

    int rc = 0;
    if (ums->parsed()) {
        // Start opens an existing image and does not create one, so this comes first. Without
        // --create the image is used as it is.
        if (create && !tmsim::UmsTerminal::CreateImage(image)) {
            std::cerr << "tmsim: cannot create image " << image << '\n';
            return 1;
        }
        tmsim::UmsTerminal terminal(state);
        if (!terminal.Start(image)) {
            std::cerr << "tmsim: cannot open image " << image << '\n';
            return 1;
        }
        // Printed after Start, so whoever waits for the line can send requests at once; std::endl
        // flushes it even into a pipe.
        std::cout << "ready ums " << image << std::endl;
        WaitForStopSignal();
        // Joins the worker thread, so no request is changing the state when it is saved below.
        terminal.Stop();
    }
    if (net->parsed()) {
        netOptions.ApplyFaults(state);
        // Neither flag, or both: both transports.
        const bool tcp = netOptions.tcpOnly || !netOptions.udpOnly;
        // With --udp alone, tcp becomes false and udp true; with both flags each is true through
        // its own flag.
        const bool udp = netOptions.udpOnly || !netOptions.tcpOnly;
        tmsim::NetTerminal terminal(state);
        if (!terminal.Start(netOptions.port, tcp, udp)) {
            std::cerr << "tmsim: cannot listen on 127.0.0.1:" << netOptions.port << '\n';
            return 1;
        }
        // Port() rather than the option, which is 0 when the system was asked to pick one.
        std::cout << "ready net " << terminal.Port() << std::endl;
        WaitForStopSignal();
        terminal.Stop();
    }
    if (serial->parsed()) {
        // Checked before the pseudo-terminal opens, so a bad --noise ends with 2 and no port
        // registered.
        if (!serialOptions.ApplyFaults(state)) {
            return 2;
        }
        const auto terminalOptions = serialOptions.TerminalOptions();
        if (!terminalOptions) {
            return 2;
        }
        tmsim::SerialTerminal terminal(state, *terminalOptions);
        if (!terminal.Start()) {
            std::cerr << "tmsim: cannot open a pseudo-terminal\n";
            return 1;
        }
        // Follows Start, because the path to register is that of the pseudo-terminal Start opens.
        const int port = serialOptions.Register(terminal.SlavePath());
        if (port <= 0) {
            std::cerr << "tmsim: cannot register " << terminal.SlavePath() << " as a COM port\n";
            return 1;
        }
        std::cout << "ready serial COM" << port << ' ' << terminal.SlavePath() << std::endl;
        WaitForStopSignal();
        terminal.Stop();
    }
    // Reached after a normal stop. What --write-command and --value set is part of the state and
    // is saved too, so a later run with the same file has it without the options. Faults are not
    // saved.
    if (!common.stateFile.empty() && !state.Save(common.stateFile)) {
        std::cerr << "tmsim: cannot write state file " << common.stateFile << '\n';
        rc = 1;
    }
    return rc;
}
