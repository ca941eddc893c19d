/*
 * Turns one argument list into a get, set, save, show, diff or list run and an exit code. The
 * table kFields ties each setting's option and JSON key to the functions that check, store and
 * read it, and option parsing, printing, JSON input and comparison all walk that table. Device and
 * file work is done by CSetnodeActions, which calls back into a CCommandLineView for a file name
 * and for queued edits, so these have to be in the view before the action that needs them is
 * called. Option texts and JSON input are checked before the first action runs.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "Places.h"
#include "SetnodeActions.h"
#include "TR750ViaDev.h"
#include "TextEncoding.h"
#include "TotFile.h"

namespace {

using Json = nlohmann::ordered_json;

// A plain range test, so the locale has no say, and a negative char (a byte above 127 where char
// is signed) is simply not a digit; std::isdigit would need a cast first.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One value of the window under its command-line key: how to check, apply and report it.
struct Field {
    // Names the value in printed lines, in messages and in JSON both ways. EditsFromJson looks
    // fields up by it and ToJson stores under it, so two rows must not share a key.
    const char* key;
    const char* option;
    const char* typeName;
    const char* description;
    // Returns an empty string for an acceptable text, else the problem in words. The option and
    // the JSON value go through the same function and so obey the same limits.
    std::string (*check)(const std::string&);
    // Must run only on a text that `check` accepted: SetPort and SetWait use std::stol and
    // std::stoul, which throw when there is no number to read.
    void (*apply)(SetnodeValues&, const std::string&);
    // Texts come back as stored Latin-1 bytes, which need not be valid UTF-8, so output goes
    // through JsonValue or Shown first.
    Json (*get)(const SetnodeValues&);
};

// Texts arrive in the locale's encoding and are stored as the terminal's Latin-1 (checked first).
template <std::string SetnodeValues::*Member>
void SetText(SetnodeValues& values, const std::string& text) {
    // The returned problem can be dropped: CheckLength has already converted the same text once,
    // and a text that passed CheckIPv4 or CheckMAC is plain ASCII.
    Latin1FromLocale(text, values.*Member);
}
// The stored bytes; turned into the output's encoding when printed.
template <std::string SetnodeValues::*Member>
Json GetText(const SetnodeValues& values) {
    return values.*Member;
}
template <size_t Limit>
std::string CheckLength(const std::string& text) {
    // The limit counts converted Latin-1 bytes, not the bytes typed: in a UTF-8 locale an accented
    // e arrives as two bytes and counts as one. A text with no Latin-1 form gets the conversion's
    // message, and its length is not looked at.
    std::string latin1;
    const std::string problem = Latin1FromLocale(text, latin1);
    return problem.empty() ? CheckTextLength(latin1, Limit) : problem;
}

template <int32_t SetnodeValues::*Member>
void SetSwitch(SetnodeValues& values, const std::string& text) {
    // Any text other than "on" gives 0, which is right only because CheckSwitch lets through
    // nothing but "on" and "off".
    values.*Member = text == "on" ? 1 : 0;
}
// A state other than 0 or 1 can come from a terminal; it is shown as it is.
template <int32_t SetnodeValues::*Member>
Json GetSwitch(const SetnodeValues& values) {
    const int32_t state = values.*Member;
    // The JSON type depends on the state: 0 and 1 become the texts that CheckSwitch accepts again,
    // while 5 stays the number 5, so DifferingFields still tells 5 from 1.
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
    // CheckPort has limited the text to digits with a value of at most 9999, so neither std::stol
    // nor the cast can overflow. Leading zeros are read in base ten: "0080" gives 80.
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
// Row order is the order of the options in the help, of the printed lines and of the JSON keys,
// since ordered_json keeps insertion order. A new row gains its option, check, output and
// comparison without further code. The limits quoted in the descriptions are plain text, though,
// and have to be changed together with the check functions beside them.
const Field kFields[] = {
    {"ip", "--ip", "A.B.C.D", "The terminal's IP address", CheckIPv4, SetText<&V::m_strIPAddress>,
     GetText<&V::m_strIPAddress>},
    {"mask", "--mask", "A.B.C.D", "Subnet mask", CheckIPv4, SetText<&V::m_strSubnetMask>,
     GetText<&V::m_strSubnetMask>},
    {"gateway", "--gateway", "A.B.C.D", "Default gateway", CheckIPv4, SetText<&V::m_strGateway>,
     GetText<&V::m_strGateway>},
    {"ntp", "--ntp", "A.B.C.D", "NTP server address", CheckIPv4, SetText<&V::m_strNTPAddress>,
     GetText<&V::m_strNTPAddress>},
    {"mac", "--mac", "XX-XX-XX-XX-XX-XX", "The terminal's MAC address, like 00-80-10-30-10-00",
     CheckMAC, SetText<&V::m_strMACAddress>, GetText<&V::m_strMACAddress>},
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
// Sizes the arrays in SetArguments, where index i belongs to kFields[i].
constexpr size_t kFieldCount = std::size(kFields);

const char* const kDescription =
    "Setnode: reads and writes the network settings of a fingerprint attendance terminal on USB\n"
    "(mass storage first, USB serial second) and keeps them in 380-byte .tot files.\n"
    "Without a command it opens its window; where no display is available it prints this usage\n"
    "and exits with status 2.";

// Repeats by hand the keys, limits and exit codes that the code sets elsewhere, so a change to
// kFields or to a returned code has to be carried over here.
const char* const kFooter =
    "Values and JSON keys: ip, mask, gateway, ntp, mac, device_id, device_name, server_name,\n"
    "server_ip, server_port, homepage, wait, dhcp, dns, offline (options --ip, --device-id, ...);\n"
    "the JSON also has \"status\", the status-line text. Switches are \"on\" or \"off\" (a\n"
    "terminal's state other than 0 or 1 is shown as its number); server_port and wait are "
    "numbers.\n"
    "Input is checked before anything is contacted: addresses are four numbers 0 to 255 with "
    "dots,\n"
    "the MAC six hex pairs with '-', device ID at most 15 characters, device name and homepage\n"
    "31, server name 127, server port 1 to 9999, wait 1 to 60.\n"
    "Texts: the terminal stores Latin-1 (Western European) characters, one byte each. Options\n"
    "are read and values printed in the locale's encoding (LANG, LC_ALL); JSON is UTF-8. A\n"
    "character the terminal cannot store is refused.\n"
    "\n"
    "Exit status: 0 success; 1 the terminal refused, the file could not be written, or a .tot\n"
    "file that is there could not be read; 2 bad usage or bad input (including a missing .tot\n"
    "file or one that holds no settings); 3 the terminal could not be reached, with the cause on\n"
    "standard error: no terminal found, permission denied (with the path), busy, or no answer.\n"
    "diff exits 0 when the terminal and the file are equal, 1 when they differ, 3 when the\n"
    "terminal could not be reached and 4 when nothing was compared (the terminal refused the\n"
    "read, or the .tot file could not be read); set --verify exits 1 when a\n"
    "field did not take.\n"
    "set --from also takes a JSON file with any of the keys above; every key and value is\n"
    "checked before the terminal is contacted.\n"
    "A failed device call prints \"Conect erro...\" on standard error. The terminal's USB disk\n"
    "is looked for on the drives listed in DEVLINK_UMS_DRIVES (paths separated by ':') or, "
    "without\n"
    "it, on the USB disks of the machine.";

// The command line's side of the actions: input comes from the options, messages go to standard
// error, and the file dialogs are answered with the file the command names.
class CCommandLineView : public CSetnodeView {
public:
    explicit CCommandLineView(std::ostream& err) : m_err(err) {}

    void ShowWarning(const std::string& text) override { m_err << "Setnode: " << text << '\n'; }
    // The options are the edits typed into the window; they were checked when parsed.
    bool TakeValues(SetnodeValues& values) override {
        // Edits run in the order they were added, so for one field the last edit wins; RunSet
        // relies on this to let options override JSON input.
        for (const auto& edit : m_edits) {
            edit(values);
        }
        return true;
    }
    // The display calls do nothing because the Run functions print from Values() and from the
    // returned outcome once an action has ended.
    void ShowValues(const SetnodeValues& /*values*/) override {}
    void ShowStatus(const std::string& /*status*/) override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    // The optional holds a name even when SetFile was never called (an empty one then), so SetFile
    // has to come before OnSave or OnLoad.
    std::optional<std::string> ChooseSaveFile() override { return m_file; }
    std::optional<std::string> ChooseLoadFile() override { return m_file; }

    void SetFile(const std::string& file) { m_file = file; }
    void AddEdit(std::function<void(SetnodeValues&)> edit) { m_edits.push_back(std::move(edit)); }

private:
    // A reference, so the stream has to outlive the view.
    std::ostream& m_err;
    std::string m_file;
    std::vector<std::function<void(SetnodeValues&)>> m_edits;
};

// A field as JSON holds it: texts turned from the terminal's Latin-1 into UTF-8.
Json JsonValue(const Field& field, const SetnodeValues& values) {
    Json value = field.get(values);
    if (value.is_string()) {
        // Needed before dump(): its default error handler throws on bytes that are not UTF-8, such
        // as a lone Latin-1 0xE9.
        value = Utf8FromLatin1(value.get<std::string>());
    }
    return value;
}

Json ToJson(const SetnodeValues& values) {
    Json j = Json::object();
    for (const Field& field : kFields) {
        j[field.key] = JsonValue(field, values);
    }
    // Not a row of kFields, so it is converted and added separately, after the fields.
    // EditsFromJson skips this key, which lets the output of "get --json" serve as input to "set
    // --from".
    j["status"] = Utf8FromLatin1(values.m_strStatus);
    return j;
}

void PrintStatus(std::ostream& out, const std::string& status) {
    out << "status: " << status << '\n';
}

void PrintResult(std::ostream& out, const SetnodeValues& values, bool json) {
    if (json) {
        out << ValuesToJson(values) << '\n';
    } else {
        PrintValues(out, values);
    }
}

int FileFailure(std::ostream& err, const ActionOutcome& outcome, int exitCode) {
    // The file's own problem is printed only when there is one; the status line follows in either
    // case. The exit code comes from the caller because an unreadable file means 1 to show and 4
    // to diff.
    if (!outcome.fileError.empty()) {
        err << "Setnode: " << outcome.fileError << '\n';
    }
    PrintStatus(err, outcome.status);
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
        case cli::Access::NoAnswer:
        case cli::Access::Ok:
            // Ok joins NoAnswer because this function is asked only after a call has failed: if
            // the place can be opened, what remains to report is that no answer came.
            break;
    }
    // The path is optional in the message: "/dev/sdb" gives "no answer: the terminal at /dev/sdb
    // did not answer in time", and an empty path drops the " at " part.
    return {"no answer: the terminal" + (cause.path.empty() ? "" : " at " + cause.path) +
            " did not answer in time"};
}

// A connect that failed, or a connection that brought no usable reply.
bool Unreachable(int32_t failure) {
    // These three codes lead to exit code 3 and to a look at the failure record. Any other
    // failure, a refusal included, takes the caller's code and is described from the result code
    // alone.
    return failure == DX_ERR_CONNECT || failure == DX_ERR_SEND || failure == DX_ERR_READ;
}

// A .tot file that could not be loaded: bad input, unless it is there and could not be read.
int LoadFailure(std::ostream& err, const ActionOutcome& outcome) {
    return FileFailure(err, outcome, outcome.fileUnreadable ? kExitFailed : kExitBadInput);
}

// A failed device call: the status line, then why. A terminal that could not be reached (or gave
// no usable reply) exits `kExitUnreachable`, one that refused `refusedCode`.
int DeviceFailure(std::ostream& err, const ActionOutcome& outcome, int refusedCode = kExitFailed) {
    PrintStatus(err, outcome.status);
    for (const std::string& line : DeviceFailureCause(outcome.device)) {
        err << "Setnode: " << line << '\n';
    }
    // diff passes its own `refusedCode`, because its 1 already means that the values differ.
    return Unreachable(outcome.device.result) ? kExitUnreachable : refusedCode;
}

// The folder Save will write into must exist; checked before the terminal is contacted.
std::string CheckSaveTarget(const std::string& file) {
    namespace fs = std::filesystem;
    if (std::string problem = CheckSaveFileName(file); !problem.empty()) {
        return "FILE must name a file: " + problem;
    }
    // The folder is taken from the name TotFileName returns, not from the name as typed.
    const fs::path target(TotFileName(file));
    std::error_code ec;
    // A bare name has an empty parent path, which is not a directory and would be refused, so
    // "conf.txt" is tested against "." and "out/conf.txt" against "out".
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // With the error_code argument a folder that cannot be examined gives false instead of an
    // exception, and so ends in the same message as a missing one.
    if (!fs::is_directory(folder, ec)) {
        return "no such folder: " + folder.string();
    }
    return "";
}

// The fields in which two sets of values differ.
std::vector<const Field*> DifferingFields(const SetnodeValues& a, const SetnodeValues& b) {
    std::vector<const Field*> differ;
    for (const Field& field : kFields) {
        // Compares the stored forms, before any conversion for output. The status line is not a
        // row of kFields and never counts as a difference.
        if (field.get(a) != field.get(b)) {
            // Points into the static table, so the pointers stay valid after the function returns.
            differ.push_back(&field);
        }
    }
    return differ;
}

// A value as printed: texts in the locale's encoding, control characters escaped.
std::string Shown(const Json& value) {
    // dump() would put quotes around a text, so it is used only for the other values, where 80
    // prints as plain 80.
    return value.is_string() ? LocaleFromLatin1(value.get<std::string>()) : value.dump();
}

// Settings given as JSON with the keys of "get --json" (any of them; "status" is ignored).
// Every key and value is checked before any edit is made; the problem, or "" with `edits` filled.
std::string EditsFromJson(const Json& input,
                          std::vector<std::function<void(SetnodeValues&)>>& edits) {
    // The function returns at the first problem, when `edits` may already hold entries for earlier
    // keys. A caller must then drop the list, as RunCommandLine does by ending the run.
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
            // Only whole numbers without a sign come here: the parser marks -5 as signed and 80.0
            // as a float, and both get the message below. Turning 80 into "80" lets the option's
            // check and apply functions serve JSON numbers as well.
            text = std::to_string(value.get<uint64_t>());
        } else {
            return std::string(field->key) + ": a text or a number is needed";
        }
        const std::string problem = field->check(text);
        if (!problem.empty()) {
            return std::string(field->key) + ": " + problem;
        }
        // The function pointer and the text are captured by value, since `text` ends with this
        // pass of the loop while the edit runs later, from TakeValues.
        edits.emplace_back(
            [apply = field->apply, text](SetnodeValues& values) { apply(values, text); });
    }
    return "";
}

// A JSON object read from `file`, or nothing when the file holds something else (a .tot file).
std::optional<Json> ReadJsonObject(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A file that cannot be opened counts as "not JSON" here. RunSet then hands the name to
        // OnLoad, whose outcome is what gets reported.
        return std::nullopt;
    }
    // The last argument turns exceptions off, so input that is not JSON yields a discarded value.
    // A lone 42 or an array does parse, but is no object and is turned down as well.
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
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable is changed.
        if (const char* old = std::getenv(kName); old != nullptr) {
            m_old = old;
        }
        setenv(kName, drives.c_str(), 1);
    }
    ~ScopedDriveList() {
        // A variable that was not set is removed again rather than set to an empty text, which
        // would be a different state for whoever reads it next.
        if (m_old) {
            setenv(kName, m_old->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    // A copy would restore the variable a second time, at a moment of its own, so copying is ruled
    // out.
    ScopedDriveList(const ScopedDriveList&) = delete;
    ScopedDriveList& operator=(const ScopedDriveList&) = delete;

private:
    static constexpr const char* kName = "DEVLINK_UMS_DRIVES";
    // Without a value when the variable was not set; a variable set to an empty text is kept as an
    // empty string, so the destructor can tell the two apart.
    std::optional<std::string> m_old;
};

// Reads the settings back after a Set and reports every field the terminal did not take.
int VerifySet(std::ostream& err, const CSetnodeActions& written) {
    SetnodeValues expected = written.Values();
    // Passes the blocks held by the finished Set through WindowFromBlocks onto a copy of its
    // values, so the expected side is taken from those blocks and not only from the texts as
    // typed.
    WindowFromBlocks(written.DevInfo(), written.NetCfg(), expected);
    // A view and an action object of their own keep this read from overwriting `written`, whose
    // values are still needed for the comparison.
    CCommandLineView view(err);
    CSetnodeActions readBack(view);
    if (const ActionOutcome got = readBack.OnGet(); !got.Succeeded()) {
        // The Set itself has succeeded by now, yet a failed read-back still decides the exit code:
        // an unreachable terminal gives 3, a refused read 1.
        return DeviceFailure(err, got);
    }
    const auto differ = DifferingFields(expected, readBack.Values());
    for (const Field* field : differ) {
        err << "Setnode: " << field->key << " did not take: written " << Shown(field->get(expected))
            << ", the terminal has " << Shown(field->get(readBack.Values())) << '\n';
    }
    return differ.empty() ? kExitOk : kExitFailed;
}

// The drives searched for a terminal's disk and the USB serial devices of the terminal's IDs.
void PrintPlaces(std::ostream& out, bool json) {
    const Json places = cli::UsbPlacesJson();
    if (json) {
        // Device paths may hold bytes that are not UTF-8; the replace handler writes a substitute
        // character where the default one would throw.
        out << places.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        return;
    }
    for (const auto& drive : places["disks"]) {
        // get<std::string>() yields the bare text, whereas streaming the JSON value itself would
        // print it in quotes.
        out << "disk " << drive["path"].get<std::string>() << ": "
            << (drive["terminal"].get<bool>() ? "terminal" : "no terminal signature") << ", "
            << drive["access"].get<std::string>() << '\n';
    }
    for (const auto& device : places["usb_serial"]) {
        // An empty tty and a com of 0 or less mean that there is none yet and are printed in
        // words; a com of 3 prints as "COM3".
        const std::string tty = device["tty"].get<std::string>();
        const int com = device["com"].get<int>();
        out << "usb serial " << device["hardware_id"].get<std::string>() << ": "
            << (tty.empty() ? "no tty" : tty) << ", "
            << (com > 0 ? "COM" + std::to_string(com) : "no COM number yet") << ", "
            << device["access"].get<std::string>() << '\n';
    }
    // Without this line a machine with nothing attached would print nothing at all.
    if (places["disks"].empty() && places["usb_serial"].empty()) {
        out << "no USB disk and no USB serial device of a terminal\n";
    }
}

}  // namespace

std::vector<std::string> DeviceFailureCause(const FailedCall& device) {
    const int32_t failure = device.result;
    if (Unreachable(failure)) {
        cli::Cause cause = cli::CauseOfFailure(device.record);
        // After a failed connect the cause found from the record stands. After a failed send or
        // read the connection had been made, so "absent" or "busy" would mislead; only the access
        // is replaced, and the path stays so that the message can name the place.
        if (failure != DX_ERR_CONNECT) {
            cause.access = cli::Access::NoAnswer;  // connected, but no usable reply came
        }
        return ReachCause(cause);
    }
    if (failure == DX_ERR_REFUSED) {
        return {"the terminal refused the request"};
    }
    // A code with no wording of its own is shown as its number, so that it can still be looked up.
    return {"the request failed (result code " + std::to_string(failure) + ")"};
}

std::string CheckIPv4(const std::string& text) {
    const char* const bad =
        "four numbers from 0 to 255 separated by dots are needed, like "
        "192.168.0.100";
    int numbers = 0;
    size_t i = 0;
    // One index moves through the text: each of the four rounds takes a dot (except the first) and
    // then a run of digits. An empty text fails in the first round with no digits, and "1..2.3"
    // fails in the second.
    while (numbers < 4) {
        if (numbers > 0) {
            if (i >= text.size() || text[i] != '.') {
                return bad;
            }
            ++i;
        }
        size_t digits = 0;
        unsigned value = 0;
        // Four digits are enough to see that there are too many: in "1921.0.0.1" the count ends at
        // 4 and is refused below. The stop also keeps `value` at 9999 or less, so a long run of
        // digits cannot overflow it.
        while (i < text.size() && IsDigit(text[i]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        // Leading zeros are accepted and read in base ten, so "010" counts as 10; "256" has a
        // valid length and fails on its value.
        if (digits == 0 || digits > 3 || value > 255) {
            return bad;
        }
        ++numbers;
    }
    return i == text.size() ? "" : bad;
}

std::string CheckMAC(const std::string& text) {
    const char* const bad =
        "six pairs of hex digits separated by '-' are needed, like "
        "00-80-10-30-10-00";
    // Six pairs and five separators make 6 * 2 + 5 = 17 characters. The fixed length also ensures
    // that the loop below sees whole pairs.
    if (text.size() != 17) {
        return bad;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Every third character is a separator: indexes 2, 5, 8, 11 and 14 must be '-', and the
        // other twelve must be hex digits of either case.
        const bool ok = i % 3 == 2 ? text[i] == '-' : IsHex(text[i]);
        if (!ok) {
            return bad;
        }
    }
    return "";
}

std::string CheckTextLength(const std::string& text, size_t limit) {
    if (text.find('\0') != std::string::npos) {
        return "a text cannot hold a NUL character";
    }
    // The limit itself is allowed: with a limit of 15, a text of 15 characters passes and one of
    // 16 is refused.
    if (text.size() > limit) {
        return "Please enter no more than " + std::to_string(limit) + " characters.";
    }
    return "";
}

std::string CheckInteger(const std::string& text, long low, long high) {
    // Nine digits give at most 999999999, which fits even a 32-bit long, so std::stol below cannot
    // overflow. The length counts leading zeros too, and a sign or a blank fails the digit test.
    bool ok = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        ok = ok && IsDigit(c);
    }
    // std::stol throws on an empty text, so it is reached only after the tests above have passed.
    // Both bounds are allowed values.
    if (ok) {
        const long value = std::stol(text);
        ok = value >= low && value <= high;
    }
    return ok ? ""
              : "Please enter an integer between " + std::to_string(low) + " and " +
                    std::to_string(high) + ".";
}

std::string ValuesToJson(const SetnodeValues& values) {
    return ToJson(values).dump(2);
}

void PrintValues(std::ostream& out, const SetnodeValues& values) {
    for (const Field& field : kFields) {
        out << field.key << ": " << Shown(field.get(values)) << '\n';
    }
    PrintStatus(out, values.m_strStatus);
}

namespace {

// What the set command was given: the options' texts, and the file to start from.
struct SetArguments {
    // CLI11 writes the parsed texts into these strings through references it keeps, so the object
    // must stay where it is until parsing has ended.
    std::string texts[kFieldCount];
    // Their count() tells an option that was given from one left out; the text alone cannot, since
    // an empty text may be a value the user wants stored.
    CLI::Option* options[kFieldCount] = {};
    std::string from;
    CLI::Option* fromOption = nullptr;
    bool json = false;
    bool verify = false;
    bool fromJson = false;  // --from names a JSON file, whose edits follow
    std::vector<std::function<void(SetnodeValues&)>> jsonEdits;
};

// One command each, after its input has been checked; each returns the exit code.
int RunGet(CSetnodeActions& actions, std::ostream& out, std::ostream& err, bool json) {
    if (const ActionOutcome got = actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(err, got);
    }
    PrintResult(out, actions.Values(), json);
    return kExitOk;
}

int RunSet(CCommandLineView& view, CSetnodeActions& actions, const SetArguments& args,
           std::ostream& out, std::ostream& err) {
    // JSON edits are queued first and the options after them, so an option beats the same key in
    // the file: with "wait": 10 in the JSON and --wait 5, the value ends as 5.
    for (const auto& edit : args.jsonEdits) {
        view.AddEdit(edit);
    }
    // The edits need a full set of values beneath them. A .tot file supplies one and replaces the
    // read from the terminal; JSON input may hold just a few keys, so the terminal's current
    // values are read for the rest.
    if (args.fromOption->count() != 0 && !args.fromJson) {
        view.SetFile(args.from);
        if (const ActionOutcome loaded = actions.OnLoad(); !loaded.Succeeded()) {
            return LoadFailure(err, loaded);
        }
    } else if (const ActionOutcome got = actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(err, got);
    }
    for (size_t i = 0; i < kFieldCount; ++i) {
        // Only options that were given queue an edit; the other fields keep the value from the
        // file or the terminal.
        if (args.options[i]->count() != 0) {
            view.AddEdit([apply = kFields[i].apply, text = args.texts[i]](SetnodeValues& values) {
                apply(values, text);
            });
        }
    }
    const ActionOutcome set = actions.OnSet();
    if (!set.Succeeded()) {
        return DeviceFailure(err, set);
    }
    if (args.json) {
        out << ValuesToJson(actions.Values()) << '\n';
    } else {
        PrintStatus(out, set.status);
    }
    // The result is printed before the read-back, so it appears in `out` even when the check then
    // fails; the fields that did not take go to `err`.
    return args.verify ? VerifySet(err, actions) : kExitOk;
}

int RunSave(CCommandLineView& view, CSetnodeActions& actions, const std::string& file,
            std::ostream& out, std::ostream& err) {
    if (const ActionOutcome got = actions.OnGet(); !got.Succeeded()) {
        return DeviceFailure(err, got);
    }
    // The name has to be in the view before OnSave, which gets it through ChooseSaveFile. The read
    // comes earlier still, so that a failed one ends the command before saving starts.
    view.SetFile(file);
    const ActionOutcome saved = actions.OnSave();
    switch (saved.result) {
        case ActionResult::Success:
            // Reports the name from the outcome, because it can differ from the one typed:
            // conf.txt is saved as conf.tot.
            out << "saved: " << saved.file << '\n';
            PrintStatus(out, saved.status);
            return kExitOk;
        case ActionResult::FileError:
            return FileFailure(err, saved, kExitFailed);
        default:
            return DeviceFailure(err, saved);
    }
}

int RunShow(CCommandLineView& view, CSetnodeActions& actions, const std::string& file,
            std::ostream& out, std::ostream& err, bool json) {
    view.SetFile(file);
    if (const ActionOutcome loaded = actions.OnLoad(); !loaded.Succeeded()) {
        return LoadFailure(err, loaded);
    }
    PrintResult(out, actions.Values(), json);
    return kExitOk;
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kDescription, "Setnode"};
    app.footer(kFooter);
    app.set_version_flag("--version", "Setnode " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every command's options");
    app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
        return std::string("Setnode: ") + e.what() + "\nRun with --help for more information.\n";
    });
    // Zero commands are allowed, so arguments such as a lone --drive PATH get through the parser
    // and end at the usage text at the bottom of this function.
    app.require_subcommand(0, 1);

    bool getJson = false;
    auto* get = app.add_subcommand("get", "Read the terminal's settings and print them");
    get->add_flag("--json", getJson, "Print JSON");

    auto* set = app.add_subcommand(
        "set",
        "Write settings to the terminal: its current values (or the file's) with the "
        "options applied");
    SetArguments setArgs;
    for (size_t i = 0; i < kFieldCount; ++i) {
        // The validator runs during parsing, so a bad value ends in a ParseError before any device
        // is contacted. CLI11 takes an empty returned string as acceptance, the same convention as
        // `check`, so the result can be passed on unchanged.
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
    set->add_flag("--json", setArgs.json, "Print the settings written as JSON");
    set->add_flag("--verify", setArgs.verify,
                  "Read the settings back and report every field that did not take (exit 1)");

    std::string diffFile;
    bool diffJson = false;
    auto* diff = app.add_subcommand(
        "diff",
        "Compare the terminal's settings with a .tot file; exit 0 when equal, 1 when not, 3 when "
        "the terminal could not be reached");
    diff->add_option("FILE", diffFile, "The .tot file")->required();
    diff->add_flag("--json", diffJson, "Print the differing fields as JSON");

    bool listJson = false;
    auto* list = app.add_subcommand(
        "list",
        "List the USB disks and USB serial devices where a terminal may be, and whether "
        "this user may open them");
    list->add_flag("--json", listJson, "Print JSON");

    std::string drive;
    app.add_option("--drive", drive,
                   "Use the terminal whose USB disk is this device or image (when there are "
                   "several)")
        ->type_name("PATH");
    app.fallthrough();

    std::string saveFile;
    auto* save = app.add_subcommand(
        "save",
        "Read the terminal's settings into a .tot file; the name's last extension becomes "
        ".tot (conf.txt and conf give conf.tot, a.b.c gives a.b.tot) and an existing file "
        "of that name is replaced");
    save->add_option("FILE", saveFile, "File to write")->required();

    std::string showFile;
    bool showJson = false;
    auto* show =
        app.add_subcommand("show", "Print the settings in a .tot file; no terminal is contacted");
    show->add_option("FILE", showFile, "The .tot file")->required();
    show->add_flag("--json", showJson, "Print JSON");

    if (argc <= 1) {
        err << app.help();
        return kExitBadInput;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Requests for help or the version also arrive as exceptions: app.exit prints them to
        // `out` and returns 0. Real errors go to `err`, and CLI11's various non-zero codes are
        // folded into one.
        return app.exit(e, out, err) == 0 ? kExitOk : kExitBadInput;
    }
    if (save->parsed()) {
        const std::string problem = CheckSaveTarget(saveFile);
        if (!problem.empty()) {
            err << "Setnode: " << problem << '\n';
            return kExitBadInput;
        }
    }

    // The library looks for the terminal's disk on the drives this variable lists.
    std::optional<ScopedDriveList> driveList;
    // The optional lives until the function returns, so the drive list holds for whichever command
    // runs below and is put back on each way out. Without --drive the variable stays as the user
    // set it.
    if (!drive.empty()) {
        driveList.emplace(drive);
    }
    if (list->parsed()) {
        PrintPlaces(out, listJson);
        return kExitOk;
    }
    if (set->parsed() && setArgs.fromOption->count() != 0) {
        const std::optional<Json> jsonInput = ReadJsonObject(setArgs.from);
        // Chooses the route in RunSet: edits on top of the terminal's values for a JSON object,
        // OnLoad for anything else. In the second case `problem` is empty, as no JSON was there to
        // check.
        setArgs.fromJson = jsonInput.has_value();
        const std::string problem = jsonInput ? EditsFromJson(*jsonInput, setArgs.jsonEdits) : "";
        if (!problem.empty()) {
            err << "Setnode: " << problem << '\n';
            return kExitBadInput;
        }
    }

    CCommandLineView view(err);
    CSetnodeActions actions(view);
    if (diff->parsed()) {
        // The file gets a view and an action object of its own, so that its values and the
        // terminal's exist side by side. It is loaded first, which lets a bad file end the command
        // before the terminal is contacted.
        CCommandLineView fileView(err);
        CSetnodeActions file(fileView);
        fileView.SetFile(diffFile);
        if (const ActionOutcome loaded = file.OnLoad(); !loaded.Succeeded()) {
            // An unreadable file compares nothing; diff keeps 1 for "they differ".
            return FileFailure(err, loaded,
                               loaded.fileUnreadable ? kExitDiffFailed : kExitBadInput);
        }
        if (const ActionOutcome got = actions.OnGet(); !got.Succeeded()) {
            return DeviceFailure(err, got, kExitDiffFailed);
        }
        const auto differ = DifferingFields(actions.Values(), file.Values());
        Json report = Json::object();
        for (const Field* field : differ) {
            // Two pairs that each start with a text become a JSON object, so one entry reads like
            // "wait": {"terminal": 5, "file": 10}.
            report[field->key] = {{"terminal", JsonValue(*field, actions.Values())},
                                  {"file", JsonValue(*field, file.Values())}};
            if (!diffJson) {
                out << field->key << ": terminal " << Shown(field->get(actions.Values()))
                    << ", file " << Shown(field->get(file.Values())) << '\n';
            }
        }
        // With --json the report is printed even when nothing differs, as an empty object, so a
        // script can parse the output in both cases.
        if (diffJson) {
            out << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        } else if (differ.empty()) {
            out << "equal\n";
        }
        // Here kExitFailed means "they differ"; failures have already returned above with other
        // codes.
        return differ.empty() ? kExitOk : kExitFailed;
    }
    if (get->parsed()) {
        return RunGet(actions, out, err, getJson);
    }
    if (set->parsed()) {
        return RunSet(view, actions, setArgs, out, err);
    }
    if (save->parsed()) {
        return RunSave(view, actions, saveFile, out, err);
    }
    if (show->parsed()) {
        return RunShow(view, actions, showFile, out, err, showJson);
    }
    err << app.help();
    return kExitBadInput;
}
