#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "HelpFormatter.h"
#include "JsonOutput.h"
#include "Numbers.h"
#include "PlaceList.h"
#include "Places.h"
#include "SetnodeActions.h"
#include "TR750ViaDev.h"
#include "TerminalWatch.h"
#include "TextEncoding.h"
#include "TotFile.h"

namespace {

using Json = nlohmann::ordered_json;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One value of the window under its command-line key: how to check, apply and report it.
struct Field {
    const char* key;
    const char* option;
    const char* typeName;
    const char* description;
    std::string (*check)(const std::string&);
    void (*apply)(SetnodeValues&, const std::string&);
    Json (*get)(const SetnodeValues&);
};

// Texts arrive in the locale's encoding and are stored as the terminal's Latin-1 (checked first).
template <std::string SetnodeValues::*Member>
void SetText(SetnodeValues& values, const std::string& text) {
    Latin1FromLocale(text, values.*Member);
}
// The stored bytes; turned into the output's encoding when printed.
template <std::string SetnodeValues::*Member>
Json GetText(const SetnodeValues& values) {
    return values.*Member;
}
template <size_t Limit>
std::string CheckLength(const std::string& text) {
    std::string latin1;
    const std::string problem = Latin1FromLocale(text, latin1);
    return problem.empty() ? CheckTextLength(latin1, Limit) : problem;
}

// The terminal keeps its MAC with dashes, as the window shows it; colons are taken as well.
void SetMAC(SetnodeValues& values, const std::string& text) {
    values.m_strMACAddress = DashedMAC(text);
}

template <int32_t SetnodeValues::*Member>
void SetSwitch(SetnodeValues& values, const std::string& text) {
    values.*Member = text == "on" ? 1 : 0;
}
// A state other than 0 or 1 can come from a terminal; it is shown as it is.
template <int32_t SetnodeValues::*Member>
Json GetSwitch(const SetnodeValues& values) {
    const int32_t state = values.*Member;
    return state == 0 ? Json("off") : state == 1 ? Json("on") : Json(state);
}
std::string CheckSwitch(const std::string& text) {
    return text == "on" || text == "off" ? "" : "on or off is needed";
}

std::string CheckPort(const std::string& text) {
    return CheckInteger(text, 1, 9999);
}
std::string CheckWait(const std::string& text) {
    return CheckInteger(text, 1, 60);
}
void SetPort(SetnodeValues& values, const std::string& text) {
    values.m_lServerPort = static_cast<int32_t>(std::stol(text));
}
void SetWait(SetnodeValues& values, const std::string& text) {
    values.m_nResWaitTime = static_cast<uint32_t>(std::stoul(text));
}
Json GetPort(const SetnodeValues& values) {
    return values.m_lServerPort;
}
Json GetWait(const SetnodeValues& values) {
    return values.m_nResWaitTime;
}

using V = SetnodeValues;
const Field kFields[] = {
    {"ip", "--ip", "A.B.C.D", "The terminal's IP address", CheckIPv4, SetText<&V::m_strIPAddress>,
     GetText<&V::m_strIPAddress>},
    {"mask", "--mask", "A.B.C.D", "Subnet mask", CheckIPv4, SetText<&V::m_strSubnetMask>,
     GetText<&V::m_strSubnetMask>},
    {"gateway", "--gateway", "A.B.C.D", "Default gateway", CheckIPv4, SetText<&V::m_strGateway>,
     GetText<&V::m_strGateway>},
    {"ntp", "--ntp", "A.B.C.D", "NTP server address", CheckIPv4, SetText<&V::m_strNTPAddress>,
     GetText<&V::m_strNTPAddress>},
    {"mac", "--mac", "XX-XX-XX-XX-XX-XX",
     "The terminal's MAC address, like 00-80-10-30-10-00 or 00:80:10:30:10:00", CheckMAC, SetMAC,
     GetText<&V::m_strMACAddress>},
    {"device_id", "--device-id", "TEXT", "Device ID, at most 15 characters", CheckLength<15>,
     SetText<&V::m_strDeviceID>, GetText<&V::m_strDeviceID>},
    {"device_name", "--device-name", "TEXT", "Device name, at most 31 characters", CheckLength<31>,
     SetText<&V::m_strDeviceName>, GetText<&V::m_strDeviceName>},
    {"server_name", "--server-name", "HOST", "Server host name, at most 127 characters",
     CheckLength<127>, SetText<&V::m_strServerName>, GetText<&V::m_strServerName>},
    {"server_ip", "--server-ip", "A.B.C.D", "Server IP address", CheckIPv4,
     SetText<&V::m_strServerIP>, GetText<&V::m_strServerIP>},
    {"server_port", "--server-port", "PORT", "Server port, 1 to 9999", CheckPort, SetPort, GetPort},
    {"homepage", "--homepage", "TEXT", "Homepage, at most 31 characters", CheckLength<31>,
     SetText<&V::m_strHomepage>, GetText<&V::m_strHomepage>},
    {"wait", "--wait", "SECONDS", "Response wait time in seconds, 1 to 60", CheckWait, SetWait,
     GetWait},
    {"dhcp", "--dhcp", "on|off", "DHCP switch: on or off", CheckSwitch, SetSwitch<&V::m_bDHCP>,
     GetSwitch<&V::m_bDHCP>},
    {"dns", "--dns", "on|off", "DNS switch: on or off", CheckSwitch, SetSwitch<&V::m_bDNS>,
     GetSwitch<&V::m_bDNS>},
    {"offline", "--offline", "on|off", "Offline switch: on or off", CheckSwitch,
     SetSwitch<&V::m_bOffline>, GetSwitch<&V::m_bOffline>},
};
constexpr size_t kFieldCount = std::size(kFields);

const char* const kDescription =
    "Setnode: reads and writes the network settings of a fingerprint attendance terminal on USB\n"
    "(mass storage first, USB serial second) and keeps them in 380-byte .tot files.\n"
    "Without a command it opens its window; where no display is available it prints this usage\n"
    "and exits with status 2.";

const char* const kFooter =
    "Values and JSON keys: ip, mask, gateway, ntp, mac, device_id, device_name, server_name,\n"
    "server_ip, server_port, homepage, wait, dhcp, dns, offline (options --ip, --device-id, ...);\n"
    "the JSON also has \"status\", the status-line text. Switches are \"on\" or \"off\" (a\n"
    "terminal's state other than 0 or 1 is shown as its number); server_port and wait are\n"
    "numbers.\n"
    "Input is checked before anything is contacted: addresses are four numbers 0 to 255 with\n"
    "dots, the MAC six hex pairs with '-' or ':' (kept with '-'), device ID at most 15\n"
    "characters, device name and homepage 31, server name 127, server port 1 to 9999, wait 1\n"
    "to 60.\n"
    "Texts: the terminal stores Latin-1 (Western European) characters, one byte each. Options\n"
    "are read and values printed in the locale's encoding (LANG, LC_ALL); JSON is UTF-8. A\n"
    "character the terminal cannot store is refused.\n"
    "JSON (--json): one object on one line; --pretty indents it. A failure prints an object\n"
    "with \"error\" and \"status\"; a failed device call also \"result\" and \"result_name\", and\n"
    "a terminal not reached \"reachable\": false, \"cause\" (absent, permission_denied, busy,\n"
    "refused, no_answer) and, where known, \"path\" and \"detail\", as tmctl gives them.\n"
    "\n"
    "Exit status: 0 success; 1 the terminal refused, the file could not be written, or a .tot\n"
    "file that is there could not be read; 2 bad usage or bad input (including a missing .tot\n"
    "file or one that holds no settings); 3 the terminal could not be reached, with the cause on\n"
    "standard error: no terminal found, permission denied (with the path), busy, or no answer.\n"
    "diff exits 0 when the terminal and the file are equal, 1 when they differ, 3 when the\n"
    "terminal could not be reached and 4 when nothing was compared (the terminal refused the\n"
    "read, or the .tot file could not be read); set --verify exits 1 when a field did not take.\n"
    "set --from also takes a JSON file with any of the keys above; every key and value is\n"
    "checked before the terminal is contacted.\n"
    "A failed device call prints \"Conect erro...\" on standard error. The terminal's USB disk\n"
    "is looked for on the drives listed in DEVLINK_UMS_DRIVES (paths separated by ':') or,\n"
    "without it, on the USB disks of the machine. --wait waits for that disk first: it returns\n"
    "as soon as the disk is there (exit 3 when --wait=MS runs out first), learning of new disks\n"
    "from udev where a udev daemon runs, else by a look once a second.";

// The command line's side of the actions: input comes from the options, messages go to standard
// error, and the file dialogs are answered with the file the command names.
class CCommandLineView : public CSetnodeView {
public:
    explicit CCommandLineView(std::ostream& err) : m_err(err) {}

    void ShowWarning(const std::string& text) override { m_err << "Setnode: " << text << '\n'; }
    // The options are the edits typed into the window; they were checked when parsed.
    bool TakeValues(SetnodeValues& values) override {
        for (const auto& edit : m_edits) {
            edit(values);
        }
        return true;
    }
    void ShowValues(const SetnodeValues& /*values*/) override {}
    void ShowStatus(const std::string& /*status*/) override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    std::optional<std::string> ChooseSaveFile() override { return m_file; }
    std::optional<std::string> ChooseLoadFile() override { return m_file; }

    void SetFile(const std::string& file) { m_file = file; }
    void AddEdit(std::function<void(SetnodeValues&)> edit) { m_edits.push_back(std::move(edit)); }

private:
    std::ostream& m_err;
    std::string m_file;
    std::vector<std::function<void(SetnodeValues&)>> m_edits;
};

// A field as JSON holds it: texts turned from the terminal's Latin-1 into UTF-8.
Json JsonValue(const Field& field, const SetnodeValues& values) {
    Json value = field.get(values);
    if (value.is_string()) {
        value = Utf8FromLatin1(value.get<std::string>());
    }
    return value;
}

// The status line's text without the window's leading spaces.
std::string StatusText(const SetnodeValues& values) {
    const size_t start = values.m_strStatus.find_first_not_of(' ');
    return start == std::string::npos ? "" : values.m_strStatus.substr(start);
}

Json ToJson(const SetnodeValues& values) {
    Json j = Json::object();
    for (const Field& field : kFields) {
        j[field.key] = JsonValue(field, values);
    }
    j["status"] = Utf8FromLatin1(StatusText(values));
    return j;
}

void PrintStatus(std::ostream& out, const SetnodeValues& values) {
    out << "status: " << StatusText(values) << '\n';
}

// Where a command's results go: text or JSON on `out`, messages on `err`.
struct Output {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
    bool pretty = false;
    // --wait: milliseconds to wait for the terminal's disk before contacting it (-1: no limit).
    std::optional<long> waitMs;
};

void PrintResult(const Output& output, const SetnodeValues& values) {
    if (output.json) {
        output.out << ValuesToJson(values, output.pretty) << '\n';
    } else {
        PrintValues(output.out, values);
    }
}

// With --json, a failure is one JSON object on standard output as well, with the status line.
void PrintFailureJson(const Output& output, Json failure, const SetnodeValues& values) {
    if (output.json) {
        failure["status"] = Utf8FromLatin1(StatusText(values));
        cli::PrintJson(output.out, failure, output.pretty);
    }
}

int FileFailure(const Output& output, const CSetnodeActions& actions, const ActionOutcome& outcome,
                int exitCode) {
    const std::string& problem = outcome.fileError;
    if (!problem.empty()) {
        output.err << "Setnode: " << problem << '\n';
    }
    PrintStatus(output.err, actions.Values());
    PrintFailureJson(output, {{"error", problem.empty() ? StatusText(actions.Values()) : problem}},
                     actions.Values());
    return exitCode;
}

// Why the terminal could not be reached, one line each.
std::vector<std::string> ReachCause(const cli::Cause& cause) {
    switch (cause.access) {
        case cli::Access::Absent:
            return {"no terminal found on a USB disk or USB serial port"};
        case cli::Access::PermissionDenied:
            return {"permission denied: " + cause.path,
                    "this user may not open it; " + cli::AccessHint(cause.path)};
        case cli::Access::Busy:
            return {"busy: " + cause.path + " is in use by another program"};
        case cli::Access::Refused:
            return {"refused: the terminal" + (cause.path.empty() ? "" : " at " + cause.path) +
                    " refused the connection"};
        case cli::Access::NoAnswer:
        case cli::Access::Ok:
            break;
    }
    return {"no answer: the terminal" + (cause.path.empty() ? "" : " at " + cause.path) +
            " did not answer in time"};
}

// A connect that failed, or a connection that brought no usable reply.
bool Unreachable(int32_t failure) {
    return failure == DX_ERR_CONNECT || failure == DX_ERR_SEND || failure == DX_ERR_READ;
}

// Why a terminal could not be reached; nothing for a failure of another kind.
std::optional<cli::Cause> UnreachableCause(int32_t failure, const dx_failure& record) {
    if (!Unreachable(failure)) {
        return std::nullopt;
    }
    cli::Cause cause = cli::CauseOfFailure(record);
    if (failure != DX_ERR_CONNECT) {
        cause.access = cli::Access::NoAnswer;  // connected, but no usable reply came
    }
    return cause;
}

// --wait: until the terminal's USB disk is there and this user may open it, before the terminal is
// contacted. The exit code: ok, or unreachable with why.
int AwaitTerminalDisk(const Output& output) {
    if (!output.waitMs) {
        return kExitOk;
    }
    const long waitMs = *output.waitMs;
    const auto source = cli::OpenDeviceEventSource();
    const auto deadline = waitMs < 0 ? cli::WatchClock::time_point::max()
                                     : cli::WatchClock::now() + std::chrono::milliseconds(waitMs);
    const cli::WaitResult result =
        cli::WaitForTerminal(*source, {cli::TerminalKind::Ums}, deadline);
    if (result.terminal) {
        return kExitOk;
    }
    const std::string why = waitMs < 0
                                ? result.cause.detail  // only a broken watch ends it
                                : "no terminal's USB disk that this user may open came within " +
                                      std::to_string(waitMs) + " ms";
    output.err << "Setnode: " << why << '\n';
    for (const std::string& line : ReachCause(result.cause)) {
        output.err << "Setnode: " << line << '\n';
    }
    if (output.json) {
        Json failure = Json::object();
        cli::AddUnreachable(failure, DX_ERR_CONNECT, why, result.cause);
        cli::PrintJson(output.out, failure, output.pretty);
    }
    return kExitUnreachable;
}

// A .tot file that could not be loaded: bad input, unless it is there and could not be read.
int LoadFailure(const Output& output, const CSetnodeActions& actions,
                const ActionOutcome& outcome) {
    return FileFailure(output, actions, outcome,
                       outcome.fileUnreadable ? kExitFailed : kExitBadInput);
}

// A failed device call: the status line, then why. A terminal that could not be reached (or gave
// no usable reply) exits `kExitUnreachable`, one that refused `refusedCode`.
int DeviceFailure(const Output& output, const CSetnodeActions& actions,
                  const ActionOutcome& outcome, int refusedCode = kExitFailed) {
    PrintStatus(output.err, actions.Values());
    const int32_t failure = outcome.device.result;
    const dx_failure& record = outcome.device.record;
    const std::vector<std::string> lines = DeviceFailureCause(outcome.device);
    for (const std::string& line : lines) {
        output.err << "Setnode: " << line << '\n';
    }
    Json json = Json::object();
    if (const auto cause = UnreachableCause(failure, record)) {
        cli::AddUnreachable(json, failure, lines.front(), *cause);
    } else {
        cli::AddFailure(json, failure, lines.front());
    }
    PrintFailureJson(output, json, actions.Values());
    return Unreachable(failure) ? kExitUnreachable : refusedCode;
}

// The folder Save will write into must exist; checked before the terminal is contacted.
std::string CheckSaveTarget(const std::string& file) {
    namespace fs = std::filesystem;
    if (std::string problem = CheckSaveFileName(file); !problem.empty()) {
        return "FILE must name a file: " + problem;
    }
    const fs::path target(TotFileName(file));
    std::error_code ec;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        return "no such folder: " + folder.string();
    }
    return "";
}

// The fields in which two sets of values differ.
std::vector<const Field*> DifferingFields(const SetnodeValues& a, const SetnodeValues& b) {
    std::vector<const Field*> differ;
    for (const Field& field : kFields) {
        if (field.get(a) != field.get(b)) {
            differ.push_back(&field);
        }
    }
    return differ;
}

// A value as printed: texts in the locale's encoding, control characters escaped.
std::string Shown(const Json& value) {
    return value.is_string() ? LocaleFromLatin1(value.get<std::string>()) : value.dump();
}

// Settings given as JSON with the keys of "get --json" (any of them; "status" is ignored).
// Every key and value is checked before any edit is made; the problem, or "" with `edits` filled.
std::string EditsFromJson(const Json& input,
                          std::vector<std::function<void(SetnodeValues&)>>& edits) {
    for (const auto& [key, value] : input.items()) {
        if (key == "status") {
            continue;
        }
        const Field* field = nullptr;
        for (const Field& f : kFields) {
            if (key == f.key) {
                field = &f;
            }
        }
        if (field == nullptr) {
            return "unknown key in the JSON input: " + key;
        }
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number_unsigned()) {
            text = std::to_string(value.get<uint64_t>());
        } else {
            return std::string(field->key) + ": a text or a number is needed";
        }
        const std::string problem = field->check(text);
        if (!problem.empty()) {
            return std::string(field->key) + ": " + problem;
        }
        edits.emplace_back(
            [apply = field->apply, text](SetnodeValues& values) { apply(values, text); });
    }
    return "";
}

// A JSON object read from `file`, or nothing when the file holds something else (a .tot file).
std::optional<Json> ReadJsonObject(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Json parsed = Json::parse(in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// Sets DEVLINK_UMS_DRIVES for one run and puts back what was there.
class ScopedDriveList {
public:
    explicit ScopedDriveList(const std::string& drives) {
        if (const char* old = std::getenv(kName); old != nullptr) {
            m_old = old;
        }
        setenv(kName, drives.c_str(), 1);
    }
    ~ScopedDriveList() {
        if (m_old) {
            setenv(kName, m_old->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    ScopedDriveList(const ScopedDriveList&) = delete;
    ScopedDriveList& operator=(const ScopedDriveList&) = delete;

private:
    static constexpr const char* kName = "DEVLINK_UMS_DRIVES";
    std::optional<std::string> m_old;
};

// Reads the settings back after a Set and reports every field the terminal did not take.
int VerifySet(const Output& output, const CSetnodeActions& written) {
    SetnodeValues expected = written.Values();
    WindowFromBlocks(written.DevInfo(), written.NetCfg(), expected);
    CCommandLineView view(output.err);
    CSetnodeActions readBack(view);
    if (const ActionOutcome got = readBack.OnGet(); !got.Succeeded()) {
        return DeviceFailure(output, readBack, got);
    }
    const auto differ = DifferingFields(expected, readBack.Values());
    for (const Field* field : differ) {
        output.err << "Setnode: " << field->key << " did not take: written "
                   << Shown(field->get(expected)) << ", the terminal has "
                   << Shown(field->get(readBack.Values())) << '\n';
    }
    return differ.empty() ? kExitOk : kExitFailed;
}

}  // namespace

std::vector<std::string> DeviceFailureCause(const FailedCall& device) {
    const int32_t failure = device.result;
    if (const auto cause = UnreachableCause(failure, device.record)) {
        return ReachCause(*cause);
    }
    if (failure == DX_ERR_REFUSED) {
        return {"the terminal refused the request"};
    }
    return {"the request failed (result code " + std::to_string(failure) + ")"};
}

std::string CheckIPv4(const std::string& text) {
    const char* const bad =
        "four numbers from 0 to 255 separated by dots are needed, like "
        "192.168.0.100";
    int numbers = 0;
    size_t i = 0;
    while (numbers < 4) {
        if (numbers > 0) {
            if (i >= text.size() || text[i] != '.') {
                return bad;
            }
            ++i;
        }
        size_t digits = 0;
        unsigned value = 0;
        while (i < text.size() && IsDigit(text[i]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return bad;
        }
        ++numbers;
    }
    return i == text.size() ? "" : bad;
}

std::string CheckMAC(const std::string& text) {
    const char* const bad =
        "six pairs of hex digits separated by '-' or ':' are needed, like "
        "00-80-10-30-10-00";
    if (text.size() != 17 || (text[2] != '-' && text[2] != ':')) {
        return bad;
    }
    const char separator = text[2];
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = i % 3 == 2 ? text[i] == separator : IsHex(text[i]);
        if (!ok) {
            return bad;
        }
    }
    return "";
}

std::string DashedMAC(std::string text) {
    std::replace(text.begin(), text.end(), ':', '-');
    return text;
}

std::string CheckTextLength(const std::string& text, size_t limit) {
    if (text.find('\0') != std::string::npos) {
        return "a text cannot hold a NUL character";
    }
    if (text.size() > limit) {
        return "Please enter no more than " + std::to_string(limit) + " characters.";
    }
    return "";
}

std::string CheckInteger(const std::string& text, long low, long high) {
    return cli::ParseDecimal(text, low, high)
               ? ""
               : "Please enter an integer between " + std::to_string(low) + " and " +
                     std::to_string(high) + ".";
}

std::string ValuesToJson(const SetnodeValues& values, bool pretty) {
    return ToJson(values).dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

void PrintValues(std::ostream& out, const SetnodeValues& values) {
    for (const Field& field : kFields) {
        out << field.key << ": " << Shown(field.get(values)) << '\n';
    }
    PrintStatus(out, values);
}

namespace {

// What the set command was given: the options' texts, and the file to start from.
struct SetArguments {
    std::string texts[kFieldCount];
    CLI::Option* options[kFieldCount] = {};
    std::string from;
    CLI::Option* fromOption = nullptr;
    bool verify = false;
};

// What the verbs take besides set's options; only one verb runs.
struct VerbArguments {
    std::string file;
    bool json = false;
    bool pretty = false;
    SetArguments set;
};

// A verb of the command line: its subcommand, and what runs when it was given.
struct Verb {
    CLI::App* app;
    std::function<int()> run;
};

// The actions as the command line drives them, with their view.
struct Session {
    explicit Session(std::ostream& err) : view(err), actions(view) {}
    CCommandLineView view;
    CSetnodeActions actions;
};

int RunGet(const Output& output) {
    if (const int waited = AwaitTerminalDisk(output); waited != kExitOk) {
        return waited;
    }
    Session session(output.err);
    if (const ActionOutcome got = session.actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(output, session.actions, got);
    }
    PrintResult(output, session.actions.Values());
    return kExitOk;
}

// The edits of a JSON file named by --from (none for a .tot file); every key and value is checked
// before the terminal is contacted.
std::string EditsFromFile(const std::string& file, bool& isJson,
                          std::vector<std::function<void(SetnodeValues&)>>& edits) {
    const std::optional<Json> input = ReadJsonObject(file);
    isJson = input.has_value();
    return input ? EditsFromJson(*input, edits) : "";
}

int RunSet(const SetArguments& args, const Output& output) {
    const bool from = args.fromOption->count() != 0;
    bool fromJson = false;
    std::vector<std::function<void(SetnodeValues&)>> jsonEdits;
    if (from) {
        if (const std::string problem = EditsFromFile(args.from, fromJson, jsonEdits);
            !problem.empty()) {
            output.err << "Setnode: " << problem << '\n';
            return kExitBadInput;
        }
    }
    if (const int waited = AwaitTerminalDisk(output); waited != kExitOk) {
        return waited;
    }
    Session session(output.err);
    for (const auto& edit : jsonEdits) {
        session.view.AddEdit(edit);
    }
    if (from && !fromJson) {
        session.view.SetFile(args.from);
        if (const ActionOutcome loaded = session.actions.OnLoad(); !loaded.Succeeded()) {
            return LoadFailure(output, session.actions, loaded);
        }
    } else if (const ActionOutcome got = session.actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(output, session.actions, got);
    }
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (args.options[i]->count() != 0) {
            session.view.AddEdit([apply = kFields[i].apply, text = args.texts[i]](
                                     SetnodeValues& values) { apply(values, text); });
        }
    }
    if (const ActionOutcome set = session.actions.OnSet(); !set.Succeeded()) {
        return DeviceFailure(output, session.actions, set);
    }
    if (output.json) {
        PrintResult(output, session.actions.Values());
    } else {
        PrintStatus(output.out, session.actions.Values());
    }
    return args.verify ? VerifySet(output, session.actions) : kExitOk;
}

int RunSave(const std::string& file, const Output& output) {
    if (const std::string problem = CheckSaveTarget(file); !problem.empty()) {
        output.err << "Setnode: " << problem << '\n';
        return kExitBadInput;
    }
    if (const int waited = AwaitTerminalDisk(output); waited != kExitOk) {
        return waited;
    }
    Session session(output.err);
    if (const ActionOutcome got = session.actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(output, session.actions, got);
    }
    session.view.SetFile(file);
    const ActionOutcome saved = session.actions.OnSave();
    switch (saved.result) {
        case ActionResult::Success:
            output.out << "saved: " << saved.file << '\n';
            PrintStatus(output.out, session.actions.Values());
            return kExitOk;
        case ActionResult::FileError:
            return FileFailure(output, session.actions, saved, kExitFailed);
        default:
            return DeviceFailure(output, session.actions, saved);
    }
}

int RunShow(const std::string& file, const Output& output) {
    Session session(output.err);
    session.view.SetFile(file);
    if (const ActionOutcome loaded = session.actions.OnLoad(); !loaded.Succeeded()) {
        return LoadFailure(output, session.actions, loaded);
    }
    PrintResult(output, session.actions.Values());
    return kExitOk;
}

// The fields in which the terminal and the file differ, one line each or as one JSON object.
void PrintDifferences(const Output& output, const SetnodeValues& terminal,
                      const SetnodeValues& file) {
    const auto differ = DifferingFields(terminal, file);
    Json report = Json::object();
    for (const Field* field : differ) {
        report[field->key] = {{"terminal", JsonValue(*field, terminal)},
                              {"file", JsonValue(*field, file)}};
        if (!output.json) {
            output.out << field->key << ": terminal " << Shown(field->get(terminal)) << ", file "
                       << Shown(field->get(file)) << '\n';
        }
    }
    if (output.json) {
        cli::PrintJson(output.out, report, output.pretty);
    } else if (differ.empty()) {
        output.out << "equal\n";
    }
}

int RunDiff(const std::string& file, const Output& output) {
    Session fromFile(output.err);
    fromFile.view.SetFile(file);
    if (const ActionOutcome loaded = fromFile.actions.OnLoad(); !loaded.Succeeded()) {
        // An unreadable file compares nothing; diff keeps 1 for "they differ".
        return FileFailure(output, fromFile.actions, loaded,
                           loaded.fileUnreadable ? kExitDiffFailed : kExitBadInput);
    }
    if (const int waited = AwaitTerminalDisk(output); waited != kExitOk) {
        return waited;
    }
    Session terminal(output.err);
    if (const ActionOutcome got = terminal.actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(output, terminal.actions, got, kExitDiffFailed);
    }
    PrintDifferences(output, terminal.actions.Values(), fromFile.actions.Values());
    return DifferingFields(terminal.actions.Values(), fromFile.actions.Values()).empty()
               ? kExitOk
               : kExitFailed;
}

// The drives searched for a terminal's disk and the USB serial devices of the terminal's IDs.
int RunList(const Output& output) {
    const Json places = cli::PlacesJson(false);
    if (output.json) {
        cli::PrintJson(output.out, places, output.pretty);
    } else {
        cli::PrintPlaces(output.out, places);
    }
    return kExitOk;
}

void AddJsonFlags(CLI::App* verb, VerbArguments& args, const char* what = "Print JSON") {
    verb->add_flag("--json", args.json,
                   std::string(what) +
                       ", one object on one line; on failure an object with "
                       "\"error\" and the cause");
    verb->add_flag("--pretty", args.pretty, "Indent the JSON");
}

void AddSetOptions(CLI::App* set, VerbArguments& args) {
    SetArguments& setArgs = args.set;
    for (size_t i = 0; i < kFieldCount; ++i) {
        const auto check = kFields[i].check;
        setArgs.options[i] =
            set->add_option(kFields[i].option, setArgs.texts[i], kFields[i].description)
                ->type_name(kFields[i].typeName)
                ->check(
                    CLI::Validator([check](const std::string& text) { return check(text); }, ""));
    }
    setArgs.fromOption = set->add_option("--from", setArgs.from,
                                         "Start from the settings in this .tot file, not the "
                                         "terminal's")
                             ->type_name("FILE");
    AddJsonFlags(set, args, "Print the settings written as JSON");
    set->add_flag("--verify", setArgs.verify,
                  "Read the settings back and report every field that did not take (exit 1)");
}

void AddFile(CLI::App* verb, VerbArguments& args, const char* what) {
    verb->add_option("FILE", args.file, what)->required()->type_name("");
}

std::vector<Verb> AddVerbs(CLI::App& app, VerbArguments& args, const Output& output) {
    std::vector<Verb> verbs;
    auto* get = app.add_subcommand("get", "Read the terminal's settings and print them");
    AddJsonFlags(get, args);
    verbs.push_back({get, [&] { return RunGet(output); }});

    auto* set = app.add_subcommand(
        "set",
        "Write settings to the terminal: its current values (or the file's) with the "
        "options applied");
    AddSetOptions(set, args);
    verbs.push_back({set, [&] { return RunSet(args.set, output); }});

    auto* diff = app.add_subcommand(
        "diff",
        "Compare the terminal's settings with a .tot file; exit 0 when equal, 1 when they differ, "
        "3 when the terminal could not be reached, 4 when nothing was compared");
    AddFile(diff, args, "The .tot file");
    AddJsonFlags(diff, args, "Print the differing fields as JSON");
    verbs.push_back({diff, [&] { return RunDiff(args.file, output); }});

    auto* list = app.add_subcommand(
        "list",
        "List the USB disks and USB serial devices where a terminal may be, and whether "
        "this user may open them");
    AddJsonFlags(list, args);
    verbs.push_back({list, [&] { return RunList(output); }});

    auto* save = app.add_subcommand(
        "save",
        "Read the terminal's settings into a .tot file; the name's last extension becomes "
        ".tot (conf.txt and conf give conf.tot, a.b.c gives a.b.tot) and an existing file "
        "of that name is replaced");
    AddFile(save, args, "File to write");
    verbs.push_back({save, [&] { return RunSave(args.file, output); }});

    auto* show =
        app.add_subcommand("show", "Print the settings in a .tot file; no terminal is contacted");
    AddFile(show, args, "The .tot file");
    AddJsonFlags(show, args);
    verbs.push_back({show, [&] { return RunShow(args.file, output); }});
    return verbs;
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kDescription, "Setnode"};
    app.footer(kFooter);
    app.formatter(std::make_shared<cli::HelpFormatter>("Commands"));
    app.set_version_flag("--version", "Setnode " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every command's options");
    app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
        return std::string("Setnode: ") + e.what() + "\nRun with --help for more information.\n";
    });
    app.require_subcommand(0, 1);
    std::string drive;
    app.add_option("--drive", drive,
                   "Use the terminal whose USB disk is this device or image (when there are "
                   "several)")
        ->type_name("PATH");
    long waitMs = 0;
    auto* waitOption =
        app.add_flag("--wait{-1}", waitMs,
                     "Before get, set, save or diff, wait until the terminal's USB disk is there "
                     "(--wait=MS: for MS milliseconds at most, 0 to 86400000, else without "
                     "limit)")
            ->check(cli::Within(-1L, 86400000L));
    app.fallthrough();
    VerbArguments args;
    Output output{out, err, false, false, std::nullopt};
    const std::vector<Verb> verbs = AddVerbs(app, args, output);

    if (argc <= 1) {
        err << app.help();
        return kExitBadInput;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err) == 0 ? kExitOk : kExitBadInput;
    }
    output.json = args.json;
    output.pretty = args.pretty;
    if (waitOption->count() != 0) {
        const auto* verb = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
        const std::string name = verb == nullptr ? "" : verb->get_name();
        if (name != "get" && name != "set" && name != "save" && name != "diff") {
            err << "Setnode: --wait goes with get, set, save or diff\n";
            return kExitBadInput;
        }
        output.waitMs = waitMs;
    }
    // The library looks for the terminal's disk on the drives this variable lists.
    std::optional<ScopedDriveList> driveList;
    if (!drive.empty()) {
        driveList.emplace(drive);
    }
    for (const Verb& verb : verbs) {
        if (verb.app->parsed()) {
            return verb.run();
        }
    }
    err << app.help();
    return kExitBadInput;
}
