#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "SetnodeActions.h"
#include "TR750ViaDev.h"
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

template <std::string SetnodeValues::*Member>
void SetText(SetnodeValues& values, const std::string& text) {
    values.*Member = text;
}
template <std::string SetnodeValues::*Member>
Json GetText(const SetnodeValues& values) {
    return values.*Member;
}
template <size_t Limit>
std::string CheckLength(const std::string& text) {
    return CheckTextLength(text, Limit);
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
    "terminal's state other than 0 or 1 is shown as its number); server_port and wait are "
    "numbers.\n"
    "Input is checked before anything is contacted: addresses are four numbers 0 to 255 with "
    "dots,\n"
    "the MAC six hex pairs with '-', device ID at most 15 bytes, device name and homepage 31,\n"
    "server name 127, server port 1 to 9999, wait 1 to 60.\n"
    "\n"
    "Exit status: 0 success; 1 the terminal could not be reached or refused, or the file could\n"
    "not be written; 2 bad usage or bad input (including a .tot file that cannot be loaded).\n"
    "A failed device call prints \"Conect erro...\" on standard error. The terminal's USB disk\n"
    "is looked for on the drives listed in DEVLINK_UMS_DRIVES (paths separated by ':') or, "
    "without\n"
    "it, on the USB disks of the machine.";

// The command line's side of the actions: input comes from the options, messages go to standard
// error, and the file dialogs are answered with the file the command names.
class CCommandLineView : public CSetnodeView {
public:
    explicit CCommandLineView(std::ostream& err) : m_err(err) {}

    void ShowWarning(const std::string& text) override {
        m_err << "Setnode: " << text << '\n';
        ++m_nWarnings;
    }
    // The options are the edits typed into the window.
    void TakeValues(SetnodeValues& values) override {
        for (const auto& edit : m_edits) {
            edit(values);
        }
    }
    void ShowValues(const SetnodeValues& /*values*/) override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    // A file is saved only when every device call went through, so it holds the terminal's
    // settings and nothing else.
    std::optional<std::string> ChooseSaveFile() override {
        if (m_nWarnings != 0) {
            return std::nullopt;
        }
        return m_file;
    }
    std::optional<std::string> ChooseLoadFile() override { return m_file; }

    void SetFile(const std::string& file) { m_file = file; }
    void AddEdit(std::function<void(SetnodeValues&)> edit) { m_edits.push_back(std::move(edit)); }

private:
    std::ostream& m_err;
    std::string m_file;
    std::vector<std::function<void(SetnodeValues&)>> m_edits;
    int m_nWarnings = 0;
};

Json ToJson(const SetnodeValues& values) {
    Json j = Json::object();
    for (const Field& field : kFields) {
        j[field.key] = field.get(values);
    }
    j["status"] = values.m_strStatus;
    return j;
}

// Texts come from a terminal or a file: control bytes are shown escaped, not sent to the screen.
std::string Printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

void PrintStatus(std::ostream& out, const SetnodeValues& values) {
    out << "status: " << values.m_strStatus << '\n';
}

void PrintResult(std::ostream& out, const SetnodeValues& values, bool json) {
    if (json) {
        out << ValuesToJson(values) << '\n';
    } else {
        PrintValues(out, values);
    }
}

int FileFailure(std::ostream& err, const CSetnodeActions& actions, int exitCode) {
    if (!actions.LastFileError().empty()) {
        err << "Setnode: " << actions.LastFileError() << '\n';
    }
    PrintStatus(err, actions.Values());
    return exitCode;
}

int DeviceFailure(std::ostream& err, const CSetnodeActions& actions) {
    PrintStatus(err, actions.Values());
    return kExitFailed;
}

// The folder Save will write into must exist; checked before the terminal is contacted.
std::string CheckSaveTarget(const std::string& file) {
    namespace fs = std::filesystem;
    const fs::path target(TotFileName(file));
    if (file.empty() || file.back() == '/') {
        return "FILE must name a file: " + file;
    }
    std::error_code ec;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        return "no such folder: " + folder.string();
    }
    return "";
}

}  // namespace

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
        "six pairs of hex digits separated by '-' are needed, like "
        "00-80-10-30-10-00";
    if (text.size() != 17) {
        return bad;
    }
    for (size_t i = 0; i < text.size(); ++i) {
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
    if (text.size() > limit) {
        return "Please enter no more than " + std::to_string(limit) + " characters.";
    }
    return "";
}

std::string CheckInteger(const std::string& text, long low, long high) {
    bool ok = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        ok = ok && IsDigit(c);
    }
    if (ok) {
        const long value = std::stol(text);
        ok = value >= low && value <= high;
    }
    return ok ? ""
              : "Please enter an integer between " + std::to_string(low) + " and " +
                    std::to_string(high) + ".";
}

std::string ValuesToJson(const SetnodeValues& values) {
    // Terminal texts need not be UTF-8; bytes that are not become U+FFFD.
    return ToJson(values).dump(2, ' ', false, Json::error_handler_t::replace);
}

void PrintValues(std::ostream& out, const SetnodeValues& values) {
    for (const Field& field : kFields) {
        const Json value = field.get(values);
        out << field.key << ": "
            << (value.is_string() ? Printable(value.get<std::string>()) : value.dump()) << '\n';
    }
    PrintStatus(out, values);
}

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kDescription, "Setnode"};
    app.footer(kFooter);
    app.set_version_flag("--version", "Setnode " TR750VIADEV_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every command's options");
    app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
        return std::string("Setnode: ") + e.what() + "\nRun with --help for more information.\n";
    });
    app.require_subcommand(0, 1);

    bool getJson = false;
    auto* get = app.add_subcommand("get", "Read the terminal's settings and print them");
    get->add_flag("--json", getJson, "Print JSON");

    auto* set = app.add_subcommand(
        "set",
        "Write settings to the terminal: its current values (or the file's) with the "
        "options applied");
    std::string texts[kFieldCount];
    CLI::Option* options[kFieldCount] = {};
    for (size_t i = 0; i < kFieldCount; ++i) {
        const auto check = kFields[i].check;
        options[i] = set->add_option(kFields[i].option, texts[i], kFields[i].description)
                         ->type_name(kFields[i].typeName)
                         ->check(CLI::Validator(
                             [check](const std::string& text) { return check(text); }, ""));
    }
    std::string from;
    auto* fromOption = set->add_option("--from", from,
                                       "Start from the settings in this .tot file, not the "
                                       "terminal's")
                           ->type_name("FILE");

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
        return app.exit(e, out, err) == 0 ? kExitOk : kExitBadInput;
    }
    if (save->parsed()) {
        const std::string problem = CheckSaveTarget(saveFile);
        if (!problem.empty()) {
            err << "Setnode: " << problem << '\n';
            return kExitBadInput;
        }
    }

    CCommandLineView view(err);
    CSetnodeActions actions(view);
    if (get->parsed()) {
        if (actions.OnGet() != ActionResult::Success) {
            return DeviceFailure(err, actions);
        }
        PrintResult(out, actions.Values(), getJson);
        return kExitOk;
    }
    if (set->parsed()) {
        if (fromOption->count() != 0) {
            view.SetFile(from);
            if (actions.OnLoad() != ActionResult::Success) {
                return FileFailure(err, actions, kExitBadInput);
            }
        } else if (actions.OnGet() != ActionResult::Success) {
            return DeviceFailure(err, actions);
        }
        for (size_t i = 0; i < kFieldCount; ++i) {
            if (options[i]->count() != 0) {
                view.AddEdit([apply = kFields[i].apply, text = texts[i]](SetnodeValues& values) {
                    apply(values, text);
                });
            }
        }
        if (actions.OnSet() != ActionResult::Success) {
            return DeviceFailure(err, actions);
        }
        PrintStatus(out, actions.Values());
        return kExitOk;
    }
    if (save->parsed()) {
        if (actions.OnGet() != ActionResult::Success) {
            return DeviceFailure(err, actions);
        }
        view.SetFile(saveFile);
        switch (actions.OnSave()) {
            case ActionResult::Success:
                out << "saved: " << actions.LastFile() << '\n';
                PrintStatus(out, actions.Values());
                return kExitOk;
            case ActionResult::FileError:
                return FileFailure(err, actions, kExitFailed);
            default:
                return DeviceFailure(err, actions);
        }
    }
    if (show->parsed()) {
        view.SetFile(showFile);
        if (actions.OnLoad() != ActionResult::Success) {
            return FileFailure(err, actions, kExitBadInput);
        }
        PrintResult(out, actions.Values(), showJson);
        return kExitOk;
    }
    err << app.help();
    return kExitBadInput;
}
