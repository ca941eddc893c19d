// The command line against the simulated terminal: in process for the commands, and once as the
// installed program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "BuiltFile.h"
#include "CommandLine.h"
#include "ProgramRun.h"
#include "SetnodeTestSupport.h"

namespace {

using setnodetest::IsolatedSerialSearch;
using setnodetest::NoTerminal;
using testsupport::TempDir;

// Both ways of running the tool return this type, in process and as a separate program, so the
// same checks work on either. The code starts at -1, a value none of the tests expects from a
// finished run.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

Result Setnode(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which the caller keeps alive until RunCommandLine
    // has returned. The first entry stands where the program's name would be.
    std::vector<const char*> argv = {"Setnode"};
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    Result r;
    r.code = RunCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa". For the line breaks and messages counted here that makes no difference.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The commands run in this process against a simulated terminal of the test's own. Its log shows
// afterwards which requests a command made, and dir is removed from the question by being a fresh
// temporary folder.
class CommandLine : public ::testing::Test {
protected:
    IsolatedSerialSearch serial;
    testsupport::UmsSim sim;
    TempDir dir;
};

TEST_F(CommandLine, GetJsonPrintsTheTerminalsSettings) {
    const Result r = Setnode({"get", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // The port and the wait are JSON numbers, and the switches are the texts "on" and "off". The
    // whole object is compared, so an added or renamed key fails the test.
    const nlohmann::json expected = {{"ip", "192.168.1.200"},
                                     {"mask", "255.255.255.0"},
                                     {"gateway", "192.168.1.1"},
                                     {"ntp", "192.168.1.1"},
                                     {"mac", "00-80-10-3a-bc-01"},
                                     {"device_id", "TR750-0001"},
                                     {"device_name", "Front door"},
                                     {"server_name", "attend-server"},
                                     {"server_ip", "192.168.1.10"},
                                     {"server_port", 5005},
                                     {"homepage", "http://192.168.1.10/"},
                                     {"wait", 10},
                                     {"dhcp", "off"},
                                     {"dns", "on"},
                                     {"offline", "off"},
                                     {"status", "Getting device info success..."}};
    EXPECT_EQ(j, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, SetChangesOnlyWhatItIsGivenAndASecondGetShowsIt) {
    // Several values sit exactly on their limit and must pass: 15 characters for the device ID, 60
    // for the wait and 9999 for the port. The MAC mixes upper and lower case, and the get below
    // prints it in lower case.
    const Result set =
        Setnode({"set", "--ip", "10.1.2.3", "--dhcp", "on", "--device-id", std::string(15, 'i'),
                 "--wait", "60", "--server-port", "9999", "--mac", "AA-bb-0c-0D-10-ff"});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out, "status: Device info setting success...\n");
    const auto cfg = sim.State().Area(11);
    EXPECT_EQ(std::vector<uint8_t>(cfg.begin() + 32, cfg.begin() + 36),
              (std::vector<uint8_t>{3, 2, 1, 10}));

    const Result get = Setnode({"get"});
    ASSERT_EQ(get.code, 0) << get.err;
    // Options that were not given, such as the gateway and the device name, must still show the
    // terminal's earlier values. The order of the lines is part of what is checked.
    EXPECT_EQ(get.out,
              "ip: 10.1.2.3\n"
              "mask: 255.255.255.0\n"
              "gateway: 192.168.1.1\n"
              "ntp: 192.168.1.1\n"
              "mac: aa-bb-0c-0d-10-ff\n"
              "device_id: iiiiiiiiiiiiiii\n"
              "device_name: Front door\n"
              "server_name: attend-server\n"
              "server_ip: 192.168.1.10\n"
              "server_port: 9999\n"
              "homepage: http://192.168.1.10/\n"
              "wait: 60\n"
              "dhcp: on\n"
              "dns: on\n"
              "offline: off\n"
              "status: Getting device info success...\n");
}

TEST_F(CommandLine, SaveThenShowPrintsTheSameValues) {
    const Result get = Setnode({"get", "--json"});
    ASSERT_EQ(get.code, 0) << get.err;
    // The ending is replaced, so x.txt is saved as x.tot, and the "saved:" line names the file
    // really written.
    const Result save = Setnode({"save", dir.File("x.txt")});
    ASSERT_EQ(save.code, 0) << save.err;
    EXPECT_EQ(save.out, "saved: " + dir.File("x.tot") + "\nstatus: Save success...\n");
    const Result show = Setnode({"show", dir.File("x.tot"), "--json"});
    ASSERT_EQ(show.code, 0) << show.err;

    auto fromTerminal = nlohmann::json::parse(get.out);
    auto fromFile = nlohmann::json::parse(show.out);
    EXPECT_EQ(fromFile["status"], "Load  file  success...");
    // The status tells which action ran and differs between get and show, so it is left out of the
    // comparison.
    fromTerminal.erase("status");
    fromFile.erase("status");
    EXPECT_EQ(fromFile, fromTerminal);
}

TEST_F(CommandLine, SetFromAFileStartsFromTheFilesValues) {
    ASSERT_EQ(Setnode({"save", dir.File("a.tot")}).code, 0);
    // The device block now holds noise. If set took its starting values from the terminal instead
    // of the file, the comparison at the end would fail.
    sim.State().SetArea(133, setnodetest::Noise(252, 50));
    sim.State().ClearLog();

    const Result set = Setnode({"set", "--from", dir.File("a.tot"), "--wait", "5"});
    ASSERT_EQ(set.code, 0) << set.err;
    // No Get first: the file is the starting point.
    EXPECT_EQ(sim.State().Log().front().command, 129);
    // Seven requests are one Set: open, two reads, two writes, 12/0 and close. A Get beforehand
    // would add its own four and make eleven.
    EXPECT_EQ(sim.State().Log().size(), 7U);
    const Result show = Setnode({"show", dir.File("a.tot"), "--json"});
    const Result get = Setnode({"get", "--json"});
    auto fromFile = nlohmann::json::parse(show.out);
    auto fromTerminal = nlohmann::json::parse(get.out);
    // The wait is the one setting given on the command line, so it overrides the file's value; the
    // rest must match the file.
    fromFile["wait"] = 5;
    fromFile.erase("status");
    fromTerminal.erase("status");
    EXPECT_EQ(fromTerminal, fromFile);
}

// The message is a part of the expected error text, not all of it, so the wording around it may
// change without breaking the test.
struct BadInput {
    std::vector<std::string> args;
    const char* message;
};

TEST_F(CommandLine, BadInputIsRefusedBeforeTheTerminalIsContacted) {
    // The length is right for a settings file, 380 bytes, so the refusal must come from the
    // contents.
    testsupport::WriteFile(dir.File("bad.tot"), std::string(380, 'x'));
    // Lengths are tried one past the limit (16 against 15, 32 against 31, 128 against 127) and
    // numbers just outside their range (0 and 61, 10000). Parsing is strict: a leading space, a
    // fourth digit as in 0004, mixed separators and a single-digit MAC pair are all refused. Paths
    // that leave no usable file name, and folders that do not exist, are caught here as well,
    // before Save would read the terminal.
    const std::vector<BadInput> cases = {
        {{"set", "--ip", "1.2.3"}, "four numbers"},
        {{"set", "--ip", "256.1.1.1"}, "four numbers"},
        {{"set", "--mask", " 255.255.255.0"}, "four numbers"},
        {{"set", "--gateway", "1.2.3.4.5"}, "four numbers"},
        {{"set", "--ntp", "1.2.3.0004"}, "four numbers"},
        {{"set", "--server-ip", "a.b.c.d"}, "four numbers"},
        {{"set", "--mac", "00:80-10:30-10:00"}, "six pairs"},
        {{"set", "--mac", "00.80.10.30.10.00"}, "six pairs"},
        {{"set", "--mac", "0-80-10-30-10-00"}, "six pairs"},
        {{"set", "--mac", "00-80-10-30-10-0g"}, "six pairs"},
        {{"set", "--device-id", std::string(16, 'i')}, "no more than 15 characters"},
        {{"set", "--device-name", std::string(32, 'n')}, "no more than 31 characters"},
        {{"set", "--homepage", std::string(32, 'h')}, "no more than 31 characters"},
        {{"set", "--server-name", std::string(128, 's')}, "no more than 127 characters"},
        {{"set", "--wait", "0"}, "between 1 and 60"},
        {{"set", "--wait", "61"}, "between 1 and 60"},
        {{"set", "--wait", "1.5"}, "between 1 and 60"},
        {{"set", "--server-port", "10000"}, "between 1 and 9999"},
        {{"set", "--server-port", "-1"}, "between 1 and 9999"},
        {{"set", "--dhcp", "yes"}, "on or off"},
        {{"set", "--colour", "red"}, "--colour"},
        {{"set", "--from", dir.File("bad.tot")}, "not a settings file"},
        {{"set", "--from", dir.File("missing.tot")}, "No such file"},
        {{"get", "extra"}, "extra"},
        {{"save"}, "FILE"},
        {{"save", dir.File("folder/")}, "must name a file"},
        {{"save", dir.File(".")}, "must name a file"},
        {{"save", dir.File("..")}, "must name a file"},
        {{"save", dir.File("...")}, "must name a file"},
        {{"save", dir.File(".txt")}, "must name a file"},
        {{"save", "."}, "must name a file"},
        {{"save", dir.File("nowhere/x.tot")}, "no such folder"},
        {{"show", dir.File("bad.tot")}, " Load  file erro..."},
        {{"frobnicate"}, "frobnicate"},
    };
    for (const auto& c : cases) {
        // Some cases have a single argument, such as "save" without a file, so the second one is
        // looked up only if it is there.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const Result r = Setnode(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // One check after the loop covers all the cases, since the log is not cleared between them: a
    // single request from any of them would show here.
    EXPECT_TRUE(sim.State().Log().empty());
}

TEST_F(CommandLine, HelpDocumentsTheCommandsAndNoArgumentsIsUsage) {
    const Result help = Setnode({"--help"});
    // Help that was asked for goes to standard output with code 0. The usage shown because nothing
    // was asked goes to standard error with code 2, so a script does not take it for a result.
    EXPECT_EQ(help.code, 0);
    for (const char* text : {"get", "set", "save", "show", "server_port", "Exit status"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_NE(Setnode({"get", "--help"}).out.find("--json"), std::string::npos);
    const Result setHelp = Setnode({"set", "--help"});
    EXPECT_EQ(setHelp.code, 0);
    for (const char* text : {"--ip", "--device-id", "--server-port", "--offline", "--from"}) {
        EXPECT_NE(setHelp.out.find(text), std::string::npos) << text;
    }
    const Result none = Setnode({});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("Usage"), std::string::npos) << none.err;
}

TEST(CommandLineWithoutTerminal, FailsWithOneMessagePerCommandAndWritesNothing) {
    NoTerminal none;
    TempDir dir;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"get"}, {"set", "--ip", "10.1.2.3"}, {"save", dir.File("x.tot")}}) {
        SCOPED_TRACE(args[0]);
        const Result r = Setnode(args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        // The pattern has one space between the words and the status text has two, so the status
        // line printed as well is not counted. One hit means one warning; the next check looks for
        // the status.
        EXPECT_EQ(Count(r.err, "Conect erro..."), 1U) << r.err;
        EXPECT_NE(r.err.find(" Conect  erro..."), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// With --json a failure is one object on standard output, with the keys tmctl gives: the library's
// result, the message, and for a terminal not reached whether and why.
TEST(CommandLineWithoutTerminal, JsonFailuresAreOneObjectWithTmctlsKeys) {
    NoTerminal none;
    TempDir dir;
    testsupport::WriteFile(dir.File("bad.tot"), std::string(380, 'x'));
    // The keys listed are the ones that matter for the case; the object may hold more. The bad
    // files give 2 even with no terminal present, so diff looks at its file before it tries to
    // connect.
    const struct {
        std::vector<std::string> args;
        int code;
        nlohmann::json keys;  // what the object must hold
    } cases[] = {
        {{"get", "--json"},
         3,
         {{"result", -2},
          {"result_name", "DX_ERR_CONNECT"},
          {"error", "no terminal found on a USB disk or USB serial port"},
          {"reachable", false},
          {"cause", "absent"},
          {"status", "Conect  erro..."}}},
        {{"set", "--json", "--dhcp", "on"}, 3, {{"reachable", false}, {"cause", "absent"}}},
        {{"diff", "--json", dir.File("bad.tot")}, 2, {{"status", "Load  file erro..."}}},
        {{"show", "--json", dir.File("bad.tot")}, 2, {{"status", "Load  file erro..."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result r = Setnode(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // One line break means one object on one line. The test stops here otherwise, because
        // parsing several objects or none would throw.
        ASSERT_EQ(Count(r.out, "\n"), 1U) << r.out;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_TRUE(j.contains("error")) << r.out;
        for (const auto& [key, value] : c.keys.items()) {
            EXPECT_EQ(j[key], value) << key << " in " << r.out;
        }
    }
}

// The command-line conventions Setnode shares with tmctl: MAC addresses with colons or dashes,
// JSON on one line unless --pretty, status texts without the window's leading space.
TEST_F(CommandLine, ConventionsOfTheCommandLine) {
    // The cases run in order on one terminal and build on each other: each get shows the MAC left
    // by the set before it. The refused set with mixed separators must leave bc-01 in place, and
    // c.tot is saved and compared with no change in between, hence the empty diff. A plain get has
    // 16 lines, 15 settings and the status; with --pretty the two braces make it 18.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;  // in standard output
        size_t lines;     // of standard output
    } cases[] = {
        {{"set", "--mac", "00:80:10:3A:BC:02"}, 0, "status: Device info setting success...\n", 1},
        {{"get"}, 0, "mac: 00-80-10-3a-bc-02\n", 16},
        {{"set", "--mac", "00-80-10-3a-bc-01"}, 0, "status: Device info", 1},
        {{"get"}, 0, "mac: 00-80-10-3a-bc-01\n", 16},
        {{"set", "--mac", "00:80:10:3a:bc-03"}, 2, "", 0},
        {{"get", "--json"}, 0, "\"mac\":\"00-80-10-3a-bc-01\",", 1},
        {{"get", "--json"}, 0, "\"status\":\"Getting device info success...\"}", 1},
        {{"get", "--json", "--pretty"}, 0, "\n  \"mac\": \"00-80-10-3a-bc-01\",\n", 18},
        {{"list", "--json"}, 0, "{\"disks\":[{\"path\":", 1},
        {{"list", "--json", "--pretty"}, 0, "{\n  \"disks\": [", 10},
        {{"save", dir.File("c.tot")}, 0, "\nstatus: Save success...\n", 2},
        {{"show", dir.File("c.tot")}, 0, "\nstatus: Load  file  success...\n", 16},
        {{"diff", "--json", dir.File("c.tot")}, 0, "{}\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::CommandText(c.args));
        const Result r = Setnode(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // An empty text is found in any output, so for the refused set it is the line count of 0
        // that shows nothing was printed.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(Count(r.out, "\n"), c.lines) << r.out;
    }
}

TEST_F(CommandLine, ARefusingTerminalFailsTheCommandAndNoFileIsSaved) {
    tmsim::Faults refuse;
    refuse.refuseChunk = 0;
    sim.State().SetFaults(refuse);
    const Result get = Setnode({"get"});
    // A terminal that answers but refuses gives 1, while one that cannot be reached gives 3.
    EXPECT_EQ(get.code, 1);
    EXPECT_EQ(get.out, "");
    EXPECT_NE(get.err.find("the terminal refused"), std::string::npos) << get.err;
    const Result save = Setnode({"save", dir.File("x.tot")});
    EXPECT_EQ(save.code, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// diff tells "they differ" (1) from "could not compare": no terminal (3) or a refused read (4).
TEST_F(CommandLine, DiffTellsADifferenceFromAFailure) {
    // The file is saved while the terminal still works, so the failures that follow come from the
    // terminal and not from the file.
    ASSERT_EQ(Setnode({"save", dir.File("a.tot")}).code, 0);
    tmsim::Faults refuse;
    refuse.refuseChunk = 0;
    sim.State().SetFaults(refuse);
    Result diff = Setnode({"diff", dir.File("a.tot")});
    // The refused read would give 1 in get or save, but diff already uses 1 for "they differ" and
    // so reports it as 4.
    EXPECT_EQ(diff.code, 4) << diff.err;
    EXPECT_EQ(diff.out, "");
    // The simulator is still there, but the drive list now names an image that does not exist, so
    // the search finds no terminal.
    sim.SetDrives(dir.File("missing.img"));
    diff = Setnode({"diff", dir.File("a.tot")});
    EXPECT_EQ(diff.code, 3) << diff.err;
    EXPECT_NE(diff.err.find("no terminal found"), std::string::npos) << diff.err;
}

// The program itself, as a user starts it: no display unless `env` names one, the given
// environment on top, and (with `asUser`) under another user id, as a user without root's
// rights over files.
Result RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::optional<uid_t> asUser = {}) {
    testsupport::RunOptions options;
    options.asUser = asUser;
    // The list starts out empty and is filled by hand from this process, which lets the loop
    // decide what the program inherits.
    options.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The display variables are dropped so that a desktop session on the test machine has no
        // effect, and LC_ALL so that the locale is the caller's choice. The rest passes through,
        // including DEVLINK_UMS_DRIVES, by which the program finds the simulated disk.
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
            !entry.starts_with("QT_QPA_PLATFORM=") && !entry.starts_with("LC_ALL=")) {
            options.environment->emplace_back(entry);
        }
    }
    // Since the four filtered names are gone by now, a value given for one of them in env is its
    // single entry and cannot clash with an inherited one.
    options.environment->insert(options.environment->end(), env.begin(), env.end());
    testsupport::ProgramRun run =
        testsupport::RunProgram(testsupport::BuiltFile(SETNODE_PROGRAM), args, options);
    return {run.exit, std::move(run.out), std::move(run.err)};
}

TEST_F(CommandLine, TheProgramPrintsJsonAndExitsTwoWithoutArgumentsOrDisplay) {
    const Result get = RunProgram({"get", "--json"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(nlohmann::json::parse(get.out)["ip"], "192.168.1.200");
    // With neither arguments nor a display there is no window to open, so the program falls back
    // to the usage and code 2.
    const Result none = RunProgram({});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("Usage"), std::string::npos) << none.err;
}

// A display that is named but does not answer (no server behind it) gives the usage too, with
// the reason, instead of ending the program in Qt.
TEST_F(CommandLine, ADisplayThatDoesNotAnswerGivesTheUsage) {
    int number = 4917;
    // A socket file of this name would mean that an X server may be listening on that display. The
    // loop goes up until it finds a number without one, so the connection has nobody to answer it.
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        ++number;
    }
    const std::string display = "DISPLAY=:" + std::to_string(number);
    // The display is named with and without the Qt platform being forced, for X11 and for Wayland,
    // because either way must lead to the usage instead of an abort.
    const std::vector<std::vector<std::string>> cases = {
        {display},
        {display, "QT_QPA_PLATFORM=xcb"},
        {"WAYLAND_DISPLAY=" + dir.File("no-compositor")},
        {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + dir.File("no-compositor")},
    };
    for (const auto& env : cases) {
        SCOPED_TRACE(env.back());
        const Result r = RunProgram({}, env);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("cannot open the"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The terminal stores Latin-1; the command line reads and prints the locale's encoding and
// JSON is UTF-8, so get --json and set carry accented names through unchanged.
TEST_F(CommandLine, AccentedNamesRoundTripAndOthersAreRefusedBeforeAnyWrite) {
    auto info = sim.State().Area(133);
    const std::string stored = "Caf\xe9 M\xfcller \xa9";
    // The name is copied with its closing zero byte (size + 1), which cuts off whatever remains of
    // the longer or older name. Offset 188 is where the device block holds the device name.
    std::copy_n(stored.c_str(), stored.size() + 1, info.begin() + 188);
    sim.State().SetArea(133, info);
    const std::vector<std::string> utf8 = {"LC_ALL=C.UTF-8"};

    const Result get = RunProgram({"get", "--json"}, utf8);
    ASSERT_EQ(get.code, 0) << get.err;
    const auto j = nlohmann::json::parse(get.out);
    EXPECT_EQ(j["device_name"], "Caf\u00e9 M\u00fcller \u00a9");
    const Result plain = RunProgram({"get"}, utf8);
    EXPECT_NE(plain.out.find("device_name: Caf\u00e9 M\u00fcller \u00a9\n"), std::string::npos)
        << plain.out;

    // Back again, with an accented server name too.
    const Result set = RunProgram({"set", "--device-name", j["device_name"].get<std::string>(),
                                   "--server-name", "Zo\u00eb.example"},
                                  utf8);
    ASSERT_EQ(set.code, 0) << set.err;
    info = sim.State().Area(133);
    // Reading through a char pointer stops at the zero byte, so this compares the stored name
    // alone. It must be the same Latin-1 bytes that were put in at the start, with the server name
    // likewise at offset 24.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()) + 188), stored);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()) + 24), "Zo\xeb.example");
    // Fifteen accented characters are fifteen bytes on the terminal: within the limit.
    std::string fifteen;
    // In UTF-8 these are 30 bytes, in Latin-1 only 15. The option is accepted because the limit is
    // applied to the converted text.
    for (int i = 0; i < 15; ++i) {
        fifteen += "\u00e9";
    }
    EXPECT_EQ(RunProgram({"set", "--device-id", fifteen}, utf8).code, 0);

    // What Latin-1 cannot hold, or bytes that are not text in the locale, never reach it.
    sim.State().ClearLog();
    const auto before = sim.State().Area(133);
    // The first two names hold characters outside Latin-1, and the third has a byte that is not
    // valid UTF-8. The last is the kind of name accepted above, refused here because its bytes are
    // not text in the C locale.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> refused = {
        {{"set", "--device-name", "\u0141\u00f3d\u017a"}, utf8},
        {{"set", "--homepage", "http://\u4f8b.example/"}, utf8},
        {{"set", "--server-name", "bad\xff"}, utf8},
        {{"set", "--device-name", "Caf\u00e9"}, {"LC_ALL=C"}},
    };
    for (const auto& [args, env] : refused) {
        SCOPED_TRACE(args[2]);
        const Result r = RunProgram(args, env);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // args[1] is the option itself, so the message must tell the user which value was refused.
        EXPECT_NE(r.err.find(args[1]), std::string::npos) << r.err;
    }
    EXPECT_TRUE(sim.State().Log().empty());
    EXPECT_EQ(sim.State().Area(133), before);

    // A locale that cannot show a character gets it escaped.
    const Result ascii = RunProgram({"get"}, {"LC_ALL=C"});
    EXPECT_NE(ascii.out.find("device_name: Caf\\xe9 M\\xfcller \\xa9\n"), std::string::npos)
        << ascii.out;

    // diff --json is UTF-8 as well, on the terminal's side and the file's.
    ASSERT_EQ(RunProgram({"save", dir.File("a.tot")}, utf8).code, 0);
    // The file keeps the earlier name while the terminal gets a new one. Both have accents, so
    // both sides of the diff have to be converted.
    ASSERT_EQ(RunProgram({"set", "--device-name", "Cr\u00e8me br\u00fbl\u00e9e"}, utf8).code, 0);
    const Result diff = RunProgram({"diff", "--json", dir.File("a.tot")}, utf8);
    EXPECT_EQ(diff.code, 1) << diff.err;
    const nlohmann::json expected = {
        {"device_name",
         {{"terminal", "Cr\u00e8me br\u00fbl\u00e9e"}, {"file", "Caf\u00e9 M\u00fcller \u00a9"}}}};
    EXPECT_EQ(nlohmann::json::parse(diff.out), expected) << diff.out;
}

// A user without write access (or a read-only mount) can still show a file and start a Set from
// it; a file that is there but cannot be read at all is a failure (1), not bad input (2).
TEST_F(CommandLine, ReadOnlyFilesLoadForAUserWithoutWriteAccess) {
    // Root may open files whatever their mode, so a run as root has to start the program under
    // another user id. For an ordinary user the modes below already have their effect and no
    // change is made.
    const std::optional<uid_t> user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    ASSERT_EQ(Setnode({"save", dir.File("ro.tot")}).code, 0);
    std::filesystem::copy_file(dir.File("ro.tot"), dir.File("closed.tot"));
    ::chmod(dir.File("ro.tot").c_str(), 0444);
    ::chmod(dir.File("closed.tot").c_str(), 0);
    // The other user reaches the folder, the output files and the terminal's disk.
    ::chmod(dir.Path().c_str(), 0777);
    ::chmod(sim.Dir().Path().c_str(), 0755);
    ::chmod(sim.Image().c_str(), 0666);

    const Result show = RunProgram({"show", dir.File("ro.tot"), "--json"}, {}, user);
    ASSERT_EQ(show.code, 0) << show.err;
    EXPECT_EQ(nlohmann::json::parse(show.out)["ip"], "192.168.1.200");
    sim.State().ClearLog();
    // The file has no write permission for anyone, so this works only if loading opens it for
    // reading alone.
    const Result set = RunProgram({"set", "--from", dir.File("ro.tot"), "--wait", "7"}, {}, user);
    EXPECT_EQ(set.code, 0) << set.err;
    // Seven requests are the Set by itself, with no Get before it, because the file supplies the
    // starting values.
    EXPECT_EQ(sim.State().Log().size(), 7U);

    // diff keeps 1 for "they differ": a file it cannot read compares nothing.
    for (const auto& [command, code] : {std::pair{"show", 1}, std::pair{"diff", 4}}) {
        SCOPED_TRACE(command);
        const Result closed = RunProgram({command, dir.File("closed.tot")}, {}, user);
        EXPECT_EQ(closed.code, code);
        EXPECT_NE(closed.err.find("cannot open"), std::string::npos) << closed.err;
        EXPECT_EQ(closed.out, "");
    }
    const Result missing = RunProgram({"show", dir.File("missing.tot")}, {}, user);
    // A file that does not exist counts as bad input, 2, unlike the one above that exists but
    // cannot be opened.
    EXPECT_EQ(missing.code, 2);
}

// Saved over another user's file by root, the file stays theirs, with its mode.
TEST_F(CommandLine, SaveKeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a file of another owner here";
    }
    const std::string file = dir.File("theirs.tot");
    // The old contents are all x, so the check at the end can tell whether the file was really
    // replaced.
    testsupport::WriteFile(file, std::string(380, 'x'));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    const Result save = Setnode({"save", file});
    ASSERT_EQ(save.code, 0) << save.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
    // st_mode also holds the file type; the mask leaves the permission bits and the three special
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    // Offset 128 is where the device block begins, after the 128 bytes of the network block.
    // Finding something other than x there shows that new contents were written, not just that the
    // owner and mode were left alone.
    EXPECT_EQ(testsupport::ReadFile(file).substr(128, 2), "\x98\x32");
}

}  // namespace

namespace {

nlohmann::json GetJson() {
    const Result get = Setnode({"get", "--json"});
    // An ASSERT returns without a value and cannot be used in a function that returns one, so a
    // failure is recorded here and the run goes on. If there is no JSON to read, the parse throws
    // and the test fails anyway.
    EXPECT_EQ(get.code, 0) << get.err;
    auto j = nlohmann::json::parse(get.out);
    j.erase("status");
    return j;
}

TEST_F(CommandLine, DiffComparesTheTerminalWithAFileFieldByField) {
    ASSERT_EQ(Setnode({"save", dir.File("a.tot")}).code, 0);
    Result diff = Setnode({"diff", dir.File("a.tot")});
    EXPECT_EQ(diff.code, 0) << diff.err;
    EXPECT_EQ(diff.out, "equal\n");

    // Two settings are changed so that the output has to list both and leave out the many that
    // still agree.
    ASSERT_EQ(Setnode({"set", "--wait", "5", "--device-name", "Back door"}).code, 0);
    diff = Setnode({"diff", dir.File("a.tot")});
    EXPECT_EQ(diff.code, 1);
    EXPECT_EQ(diff.out,
              "device_name: terminal Back door, file Front door\n"
              "wait: terminal 5, file 10\n");
    diff = Setnode({"diff", "--json", dir.File("a.tot")});
    EXPECT_EQ(diff.code, 1);
    // Numbers stay numbers in the diff, so the wait appears as 5 and 10 and not as text.
    const nlohmann::json expected = {
        {"device_name", {{"terminal", "Back door"}, {"file", "Front door"}}},
        {"wait", {{"terminal", 5}, {"file", 10}}}};
    EXPECT_EQ(nlohmann::json::parse(diff.out), expected);

    sim.State().ClearLog();
    // A file that cannot be found is reported before the terminal is contacted, which the empty
    // log on the next line confirms.
    EXPECT_EQ(Setnode({"diff", dir.File("missing.tot")}).code, 2);
    EXPECT_TRUE(sim.State().Log().empty());
}

TEST_F(CommandLine, SetFromJsonChangesJustItsKeys) {
    const nlohmann::json before = GetJson();
    // The status key is accepted but has no effect, which is what allows the output of get --json
    // to be used as input. The port is given as a JSON number, the switch as text.
    testsupport::WriteFile(dir.File("change.json"),
                           R"({"ip": "10.9.8.7", "dhcp": "on", "server_port": 8080,
                               "status": "ignored"})");
    const Result set = Setnode({"set", "--from", dir.File("change.json"), "--json"});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(nlohmann::json::parse(set.out)["ip"], "10.9.8.7");
    nlohmann::json expected = before;
    expected["ip"] = "10.9.8.7";
    expected["dhcp"] = "on";
    expected["server_port"] = 8080;
    EXPECT_EQ(GetJson(), expected);

    // What get --json prints is input for set as it stands.
    testsupport::WriteFile(dir.File("all.json"), before.dump());
    // Writing the first snapshot back also undoes the three changes, so the last comparison shows
    // that every key made the trip.
    ASSERT_EQ(Setnode({"set", "--from", dir.File("all.json")}).code, 0);
    EXPECT_EQ(GetJson(), before);
}

TEST_F(CommandLine, RefusedJsonInputWritesNothing) {
    // In the first case a valid ip stands beside an unknown key, and the ip must not be written
    // either. A wait of 0 is accepted as a number and fails its range, while -5 is already refused
    // as a value of the wrong kind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ip": "10.1.2.3", "colour": "red"})", "unknown key in the JSON input: colour"},
        {R"({"ip": "1.2.3"})", "ip: four numbers"},
        {R"({"wait": 0})", "between 1 and 60"},
        {R"({"wait": -5})", "wait: a text or a number"},
        {R"({"dhcp": true})", "dhcp: a text or a number"},
        {R"({"dhcp": "yes"})", "on or off"},
        {R"({"device_id": "0123456789abcdef"})", "no more than 15 characters"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        testsupport::WriteFile(dir.File("in.json"), text);
        const Result r = Setnode({"set", "--from", dir.File("in.json")});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(sim.State().Log().empty());
}

TEST_F(CommandLine, VerifyReportsEveryFieldTheTerminalDidNotTake) {
    // First the ordinary case: when every value is taken, --verify adds nothing to standard error
    // and the code stays 0.
    Result set = Setnode({"set", "--device-name", "Hall", "--verify"});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.err, "");

    // The device block's write lands elsewhere: the terminal keeps its old values.
    sim.State().SetWriteCommand(134, 200);
    set = Setnode({"set", "--device-name", "Lobby", "--wait", "7", "--ip", "10.0.0.9", "--verify"});
    EXPECT_EQ(set.code, 1);
    // The terminal still has Hall from the first set, so the message can name both the value
    // written and the value read back.
    EXPECT_NE(set.err.find("device_name did not take: written Lobby, the terminal has Hall"),
              std::string::npos)
        << set.err;
    EXPECT_NE(set.err.find("wait did not take"), std::string::npos) << set.err;
    // The address is in the network block, which is written by another command, 25, and did
    // arrive. It must not be reported along with the device block's fields.
    EXPECT_EQ(set.err.find("ip did not take"), std::string::npos) << set.err;
}

TEST_F(CommandLine, DriveChoosesTheTerminalsDisk) {
    // The environment now points to an image that does not exist, so the plain get fails and the
    // next one can succeed only through --drive.
    sim.SetDrives(dir.File("missing.img"));
    EXPECT_EQ(Setnode({"get"}).code, 3);
    const Result get = Setnode({"--drive", sim.Image(), "get"});
    EXPECT_EQ(get.code, 0) << get.err;
    // The command ran in this process, so a changed variable would stay behind. The option must
    // leave the caller's environment as it was.
    EXPECT_EQ(std::string(std::getenv("DEVLINK_UMS_DRIVES")), dir.File("missing.img"));
}

TEST_F(CommandLine, ListShowsTheTerminalsDiskAndWhoMayOpenIt) {
    // 0x100400 bytes are 1 MiB and 1 KiB. The image is all zeros and so has no terminal's
    // signature, but it can be opened, which makes it a disk listed with "terminal" false.
    testsupport::WriteFile(dir.File("blank.img"), std::string(0x100400, '\0'));
    // The drive list is separated by colons, and the disks are expected in the same order in the
    // output.
    sim.SetDrives(dir.File("blank.img") + ":" + sim.Image());
    const Result list = Setnode({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const auto j = nlohmann::json::parse(list.out);
    const nlohmann::json disks = {
        {{"path", dir.File("blank.img")}, {"terminal", false}, {"access", "ok"}},
        {{"path", sim.Image()}, {"terminal", true}, {"access", "ok"}}};
    EXPECT_EQ(j["disks"], disks);
    EXPECT_EQ(j["usb_serial"], nlohmann::json::array());
}

TEST(CommandLineWithoutTerminal, AFailedConnectSaysWhy) {
    NoTerminal none;
    const Result r = Setnode({"get"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("no terminal found"), std::string::npos) << r.err;
}

// The image exists but this user may not open it: that is said, with its path.
TEST_F(CommandLine, AnImageThisUserMayNotOpenIsPermissionDenied) {
    // The other user must be able to pass through the folder; otherwise the refusal would concern
    // the path and not the image.
    chmod(sim.Dir().Path().c_str(), 0755);
    // Run as root, the image stays readable for root alone and the child gives up root's rights.
    // Run as an ordinary user, mode 0 shuts out even the owner, so no change of user is needed.
    ASSERT_EQ(chmod(sim.Image().c_str(), geteuid() == 0 ? 0600 : 0000), 0);
    const std::string errFile = dir.File("err");
    chmod(dir.Path().c_str(), 0777);
    const int code = testsupport::InChild([&] {
        // The group has to be changed first: once the user id is no longer root's, the process may
        // not change its group. Code 125 marks a failure of this step, so that it is not mistaken
        // for the tool's own 3.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 125;
        }
        const Result r = Setnode({"get"});
        // The child has its own copy of memory, so a string set there would not reach the test.
        // The text goes through a file, in a folder opened to all users above.
        testsupport::WriteFile(errFile, r.err);
        return r.code;
    });
    EXPECT_EQ(code, 3);
    const std::string err = testsupport::ReadFile(errFile);
    EXPECT_NE(err.find("permission denied: " + sim.Image()), std::string::npos) << err;
    EXPECT_NE(err.find("only its owner may open it"), std::string::npos) << err;
}

// --wait: the terminal's disk is an image named by DEVLINK_UMS_DRIVES, so Setnode watches by its
// once-a-second look (udev knows nothing of image files).
TEST_F(CommandLine, WaitReadsAtOnceWhenTheDiskIsThere) {
    const auto start = std::chrono::steady_clock::now();
    // Placed before the command, --wait is a time in milliseconds for the disk to appear. After
    // set, the same word is the terminal's own setting from 1 to 60.
    const Result r = Setnode({"--wait=5000", "get"});
    EXPECT_EQ(r.code, 0) << r.err;
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the line.
    EXPECT_EQ(r.out.rfind("ip: 192.168.1.200\n", 0), 0U) << r.out;
    // The limit is well below the 5000 ms allowed, so a command that sat out its whole wait would
    // fail here.
    EXPECT_LT(testsupport::MsSince(start), 2000);
}

TEST_F(CommandLine, WaitReadsOnceTheDiskComes) {
    // The disk appears as a link to the simulator's image.
    const std::string later = dir.File("later.img");
    sim.SetDrives(later);
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The link appears in one step and leads to an image that is already complete, so the
        // watcher cannot find a half-written disk.
        std::filesystem::create_symlink(sim.Image(), later);
    });
    const auto start = std::chrono::steady_clock::now();
    const Result r = Setnode({"--wait", "get", "--json"});
    // The thread is joined before any check, because destroying a thread that is still joinable
    // ends the whole program.
    plug.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(testsupport::MsSince(start), 300);
    // The disk comes after 300 ms and is looked for once a second, so the wait should end at the
    // next look or so; 3000 ms leaves room for that and for the reading itself.
    EXPECT_LT(testsupport::MsSince(start), 3000);
    EXPECT_EQ(nlohmann::json::parse(r.out)["device_name"], "Front door");
}

TEST(CommandLineWithoutTerminal, WaitGivesUpWithTheCause) {
    NoTerminal none;
    const auto start = std::chrono::steady_clock::now();
    const Result r = Setnode({"--wait=300", "get"});
    const int64_t waited = testsupport::MsSince(start);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    // The whole text is compared: first that the wait ran out, with its length, then the cause
    // that a get without --wait would give.
    EXPECT_EQ(r.err,
              "Setnode: no terminal's USB disk that this user may open came within 300 ms\n"
              "Setnode: no terminal found on a USB disk or USB serial port\n");
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 2000);
    // A wait makes no sense for list, and a negative number or a word is not a time. These are bad
    // input, 2, not a terminal that failed to come, 3.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--wait", "list"}, {"--wait=-2", "get"}, {"--wait=soon", "get"}}) {
        EXPECT_EQ(Setnode(args).code, 2) << args[0];
    }
}

}  // namespace
