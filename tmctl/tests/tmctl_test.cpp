// tmctl run as a user runs it, against tmsim over TCP, UDP, a pseudo-terminal (as a COM port and
// as a USB serial device) and a disk image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BuiltFile.h"
#include "SerialSupport.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "TmctlRun.h"

namespace {

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::SimProcess;
using testsupport::TempDir;
using testsupport::WriteFile;
using tmctltest::Case;
using tmctltest::ParseJson;
using tmctltest::RunTable;
using tmctltest::SharedDir;
using tmctltest::Tmctl;
using tmctltest::ToolRun;

// Byte i is (i * 7 + 3) mod 256, so a block starts 3, 10, 17. As 7 is odd, no value repeats within
// 256 bytes, and a 252-byte block that comes back shifted or with bytes swapped compares unequal.
// It also holds a line feed (10, at i = 1) and a zero byte (at i = 219), which text handling would
// be likely to spoil.
std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    return bytes;
}

// googletest builds a new fixture for each test, so each gets a tmsim of its own, which lives
// until the test ends. What one tmctl run writes to it can therefore be read back by a later run
// in the same test, and nothing carries over to the next test.
class TmctlNet : public ::testing::Test {
protected:
    // PortOf gives 0 when the simulator did not report a port. The fatal assertion here then keeps
    // the test body from running against a link that leads nowhere, and prints the line that came
    // instead.
    void SetUp() override { ASSERT_GT(m_port, 0) << m_sim.ReadyLine(); }
    std::string Link(const char* kind) const {
        return std::string(kind) + ":127.0.0.1:" + std::to_string(m_port);
    }
    // Static because it runs from a member initializer, before the fixture is complete. From
    // "ready net 40123" it drops the ten characters of the prefix and converts "40123"; a line
    // with another beginning gives 0, which SetUp rejects.
    static int PortOf(const SimProcess& sim) {
        const std::string& line = sim.ReadyLine();
        return line.rfind("ready net ", 0) == 0 ? std::stoi(line.substr(10)) : 0;
    }

    TempDir m_dir;
    SimProcess m_sim{testsupport::BuiltFile(TMSIM_PROGRAM), {"net", "--port", "0"}};
    // Must stay declared after m_sim: members are initialized in the order of declaration, and
    // this one reads the ready line of the running simulator.
    int m_port = PortOf(m_sim);
};

TEST_F(TmctlNet, InvocationsOverTcpAndUdp) {
    // The file exists and can be read, so the write row that names it is refused for its length of
    // zero and not for a missing file.
    WriteFile(m_dir.File("empty"), "");
    // RunTable looks for each text as a substring, so an empty one matches whatever was printed
    // and such a row rests on its exit code and its other text. The codes here are 0 for a
    // completed exchange, 2 for arguments or input that tmctl rejects and 3 for a terminal it
    // cannot reach. On port 1 a TCP connect is refused outright, while UDP has no connection to
    // refuse and is expected to run out its 300 ms.
    RunTable({
        {{"--link", Link("tcp"), "command", "129"}, 0, "result: DX_OK (1)\nstatus: 1\n", ""},
        {{"--link", Link("udp"), "command", "129", "--param", "1"}, 0, "result: DX_OK (1)", ""},
        {{"--link", Link("tcp"), "read", "133", "16"}, 0, "00000000 ", ""},
        {{"--link", Link("udp"), "wake"}, 0, "nothing sent", ""},
        {{"--link", "tcp:127.0.0.1:1", "command", "129"}, 3, "", "not reachable: refused"},
        {{"--link", "udp:127.0.0.1:1", "--timeout", "300", "command", "129"},
         3,
         "",
         "not reachable: no answer"},
        {{"--link", "tcp:", "command", "129"}, 2, "", "needs a host"},
        {{"--link", "tcp:127.0.0.1:70000", "command", "129"}, 2, "", "65535"},
        {{"--link", "serial", "command", "129"}, 2, "", "unknown link"},
        {{"--link", Link("tcp"), "command", "256"}, 2, "", ""},
        {{"--link", Link("tcp"), "read", "133", "0"}, 2, "", ""},
        {{"--link", Link("tcp"), "write", "134", m_dir.File("empty")}, 2, "", "nothing was sent"},
        {{"--link", Link("tcp"), "fly"}, 2, "", ""},
        {{"resolve", "localhost"}, 0, "localhost: 127.0.0.1", ""},
    });
}

TEST_F(TmctlNet, ReadWritesTheBlockToAFileAndWriteSendsOne) {
    const std::string info = m_dir.File("info.bin");
    // This first read leaves 252 bytes of the simulator's own data in the file. The last read uses
    // the same path, so the final comparison also shows that -o replaces old content.
    ToolRun run = Tmctl({"--link", Link("tcp"), "read", "133", "252", "-o", info});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadFile(info).size(), 252U);
    EXPECT_NE(run.out.find("wrote 252 bytes to " + info), std::string::npos);

    // What is written over UDP comes back over TCP.
    const std::string block = Pattern(252);
    WriteFile(m_dir.File("new.bin"), block);
    // Block 134 is the one written and 133 the one read back. Using UDP for one and TCP for the
    // other shows that the block is kept by the terminal and not tied to a connection.
    run = Tmctl({"--link", Link("udp"), "--json", "write", "134", m_dir.File("new.bin")});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json written = ParseJson(run);
    EXPECT_EQ(written["result_name"], "DX_OK");
    EXPECT_EQ(written["length"], 252);
    run = Tmctl({"--link", Link("tcp"), "read", "133", "252", "-o", info});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadFile(info), block);
}

TEST_F(TmctlNet, JsonCarriesResultStatusValueAndData) {
    ToolRun run = Tmctl({"--link", Link("tcp"), "--json", "read", "133", "4"});
    ASSERT_EQ(run.exit, 0) << run.err;
    json j = ParseJson(run);
    EXPECT_EQ(j["result"], 1);
    EXPECT_EQ(j["status"], 1);
    // The data is text with two characters for each byte, so the 4 bytes asked for give 8.
    EXPECT_EQ(j["data"].get<std::string>().size(), 8U);
    EXPECT_EQ(j["link"], Link("tcp"));

    // The options come in the other order here, --json before --link. A failed connect must still
    // leave a JSON object on standard output, beside the exit code 3.
    run = Tmctl({"--json", "--link", "tcp:127.0.0.1:1", "command", "129"});
    EXPECT_EQ(run.exit, 3);
    j = ParseJson(run);
    EXPECT_EQ(j["reachable"], false);
    EXPECT_EQ(j["cause"], "refused");
    EXPECT_EQ(j["result_name"], "DX_ERR_CONNECT");
}

TEST_F(TmctlNet, ConfigurationFileChoosesTheLink) {
    const std::string ini = m_dir.File("host.ini");
    // The port is known only once the simulator runs, so the file is written here. No --link is
    // given: a status of 1 can come only from tmctl taking type, address and port from this file.
    WriteFile(ini, "[TYPE]\nCALLTYPE=2\nIPADDRESS=127.0.0.1\nNETPORTNUM=" + std::to_string(m_port) +
                       "\nDEVICEID=1\n");
    ToolRun run = Tmctl({"--config", ini, "--json", "command", "129"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ParseJson(run)["status"], 1);

    // A path that is not a readable file is refused, never taken for an empty configuration.
    for (const std::string& unreadable :
         {m_dir.File("missing.ini"), m_dir.Path().string(), std::string("/dev/null")}) {
        // The three paths fail in different ways: nothing there, a folder, and a device that opens
        // but reads as empty. The last would pass for a configuration without keys if tmctl only
        // tried to open it.
        run = Tmctl({"--config", unreadable, "command", "129"});
        EXPECT_EQ(run.exit, 2) << unreadable;
        EXPECT_NE(run.err.find("cannot read " + unreadable), std::string::npos) << run.err;
    }
    // Both options choose a link, so giving them together is an error of usage. Exit 2 and not 3
    // shows that neither link was tried.
    run = Tmctl({"--config", ini, "--link", "ums", "command", "129"});
    EXPECT_EQ(run.exit, 2);
}

// Counts line feeds, not lines of text: an unfinished last line adds nothing. One JSON object on
// one line therefore counts as 1 only if its line is ended.
size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The conventions of the command line: "-" is standard output for -o and standard input for
// write, JSON is one object on one line unless --pretty, causes are single words.
TEST_F(TmctlNet, ConventionsOfTheCommandLine) {
    const std::string block = Pattern(252);
    const std::string tcp = Link("tcp");
    // A table of its own because RunTable passes no standard input and counts no lines. The rows
    // share one simulator and their order matters: the first writes the block that the second
    // expects to read back.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int exit;
        std::string out;  // in standard output
        long outLines;    // newlines in standard output; -1: any
        std::string err;  // in standard error
    } cases[] = {
        {{"--link", tcp, "write", "134", "-"}, block, 0, "result: DX_OK (1)", 3, ""},
        {{"--link", tcp, "read", "133", "252", "-o", "-"},
         "",
         0,
         block,
         static_cast<long>(Lines(block)),
         "result: DX_OK (1)\nstatus: 1\nvalue: 252\nwrote 252 bytes to standard output\n"},
        {{"--link", tcp, "--json", "read", "133", "4", "-o", "-"}, "", 2, "", 0, "--json"},
        {{"--link", tcp, "write", "134", "-"}, "", 2, "", 0, "standard input must hold 1 to"},
        {{"--link", tcp, "--json", "command", "129"}, "", 0, "\"status\":1,\"value\":0}\n", 1, ""},
        {{"--link", tcp, "--json", "--pretty", "command", "129"},
         "",
         0,
         "\n  \"status\": 1,",
         9,
         ""},
        {{"--json", "list"}, "", 0, "\"ports\":[", 1, ""},
        {{"--json", "--link", "tcp:127.0.0.1:1", "command", "129"},
         "",
         3,
         "\"reachable\":false,\"cause\":\"refused\"",
         1,
         "not reachable: refused"},
        {{"--json", "--link", "udp:127.0.0.1:1", "--timeout", "300", "command", "129"},
         "",
         3,
         "\"cause\":\"no_answer\"",
         1,
         "not reachable: no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::CommandText(c.args));
        // The input is written before tmctl's output is read, so it has to fit a pipe's buffer;
        // 252 bytes do.
        const ToolRun run = Tmctl(c.args, false, c.input);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        // The row that reads to "-" must match to the byte. A substring search would let a stray
        // status line before or after the block pass, and with -o - those lines belong on standard
        // error.
        if (c.out == block) {
            EXPECT_EQ(run.out, block);
        } else {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (c.outLines >= 0) {
            // For the raw block the expected count is 1, since among its 252 bytes only the second
            // is a line feed. For a plain command it is 3: result, status and value.
            EXPECT_EQ(Lines(run.out), static_cast<size_t>(c.outLines)) << run.out;
        }
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// A transfer that stops short ends its progress line before the message, on a terminal as at a
// shell.
TEST(TmctlProgress, AFailedTransferEndsTheProgressLineFirst) {
    // The simulator is told to refuse a chunk, and both rows run against it. The 4096-byte read
    // fails and the 2048-byte one succeeds, so the refusal falls after the first 2048 bytes, when
    // the bar has already been drawn.
    SimProcess sim(testsupport::BuiltFile(TMSIM_PROGRAM),
                   {"--refuse-chunk", "2", "net", "--port", "0"});
    const std::string& ready = sim.ReadyLine();
    ASSERT_EQ(ready.rfind("ready net ", 0), 0U) << ready;
    const std::string link = "tcp:127.0.0.1:" + ready.substr(10);
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
    } cases[] = {
        {{"--link", link, "read", "200", "4096"}, 1, "tmctl: the terminal refused"},
        {{"--link", link, "read", "200", "2048"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[3]);
        // The last argument makes standard error a pseudo-terminal, since the progress bar is what
        // this test is about.
        const ToolRun run = Tmctl(c.args, false, "", true);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        // The bar was drawn: the first chunks went through.
        EXPECT_NE(run.err.find("%"), std::string::npos) << run.err;
        if (!c.message.empty()) {
            const size_t at = run.err.find(c.message);
            ASSERT_NE(at, std::string::npos) << run.err;
            // Guards the index below: with the message at position 0 there would be no character
            // before it, and at - 1 would wrap round to a huge value.
            ASSERT_GT(at, 0U);
            // Without the line feed the message would stand on the same line as the half-drawn
            // bar. The check also holds if the terminal turns a line feed into carriage return and
            // line feed, because the line feed still comes last.
            EXPECT_EQ(run.err[at - 1], '\n') << run.err;
        }
        // Every bar line is ended: the last of standard error is a line's end.
        EXPECT_EQ(run.err.back(), '\n') << run.err;
    }
}

TEST(TmctlRefusal, StatusZeroIsARefusal) {
    // The simulator answers, but with status 0. tmctl must tell this from a terminal it cannot
    // reach: exit 1 and not 3, with the status it received still in the JSON.
    SimProcess sim(testsupport::BuiltFile(TMSIM_PROGRAM), {"--status", "0", "net", "--port", "0"});
    const std::string& line = sim.ReadyLine();
    ASSERT_EQ(line.rfind("ready net ", 0), 0U) << line;
    const ToolRun run =
        Tmctl({"--json", "--link", "tcp:127.0.0.1:" + line.substr(10), "command", "5"});
    EXPECT_EQ(run.exit, 1);
    const json j = ParseJson(run);
    EXPECT_EQ(j["result_name"], "DX_ERR_REFUSED");
    EXPECT_EQ(j["status"], 0);
}

// Refused input is refused before anything is sent: the tool never connects.
TEST(TmctlRefusal, RefusedInputSendsNothing) {
    // Non-blocking, so that the accept at the end returns at once when no connection is waiting
    // instead of hanging the test.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads
    // back which one it was, in network byte order.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::string link = "tcp:127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    TempDir dir;
    // One case lacks the file to send, the other cannot create its output file because the folder
    // does not exist. Both must be found out before connecting, the read as well, although its
    // file is needed only after the data has come.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--link", link, "write", "134", dir.File("missing.bin")},
             {"--link", link, "read", "133", "252", "-o", dir.File("no/such/folder/x")},
         }) {
        const ToolRun run = Tmctl(args);
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_NE(run.err.find("nothing was sent"), std::string::npos) << run.err;
    }
    // The kernel completes a TCP connection to a listening socket without waiting for accept and
    // queues it. Had tmctl connected, even briefly, accept would return a descriptor here; EAGAIN
    // means the queue is empty.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

// The order of the members matters. The folder comes first, then the variable that names the port
// database in it, then the simulator, which registers its port there; tmctl later finds the port
// through the same variable. Destruction runs the other way, so the simulator object goes while
// its folder still exists.
class TmctlSerial : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_sim.ReadyLine().rfind("ready serial COM", 0), 0U) << m_sim.ReadyLine();
        // The prefix "ready serial COM" is 16 characters long. From "ready serial COM3 /dev/pts/5"
        // the rest is "3 /dev/pts/5": stoi stops at the space and gives 3, and what follows the
        // space is the device path.
        const std::string rest = m_sim.ReadyLine().substr(16);
        m_com = std::stoi(rest);
        m_pty = rest.substr(rest.find(' ') + 1);
    }

    SharedDir m_dir;
    ScopedEnv m_ports{"DEVLINK_PORTS_FILE", m_dir.File("ports.ini")};
    SimProcess m_sim{testsupport::BuiltFile(TMSIM_PROGRAM), {"serial"}};
    int m_com = 0;
    std::string m_pty;
};

TEST_F(TmctlSerial, InvocationsOverTheComPort) {
    const std::string com = "com:" + std::to_string(m_com);
    // A COM number missing from the database falls back to the system's own name, counted from
    // zero: COM99 is looked for as /dev/ttyS98. The 61 digits are one more than the longest number
    // accepted. The rows with exit 2 are rejected for their wording alone, so the dial rows need
    // no modem.
    RunTable({
        {{"--link", com, "command", "129"}, 0, "result: DX_OK (1)", ""},
        {{"--link", com + ",38400", "command", "129"}, 0, "status: 1", ""},
        {{"--link", com, "wake"}, 0, "wake-up sent", ""},
        {{"--link", "com:COM" + std::to_string(m_com), "read", "133", "8"}, 0, "00000000 ", ""},
        {{"--link", "com:99", "command", "129"}, 3, "", "absent: /dev/ttyS98"},
        {{"--link", "com:0", "command", "129"}, 2, "", "COM number"},
        {{"--link", "dial:COM1,38400", "command", "129"}, 2, "", "dial:COMN,BAUD,NUMBER"},
        // Numbers the library would refuse without a word; nothing is sent.
        {{"--link", "dial:COM1,38400,555;ATH", "command", "129"}, 2, "", "';' only at its end"},
        {{"--link", "dial:COM1,38400," + std::string(61, '5'), "command", "129"},
         2,
         "",
         "1 to 60 characters"},
    });
    // A device path instead of a COM number, through a port database of tmctl's own.
    const std::string ports = ReadFile(m_dir.File("ports.ini"));
    TempDir tmp;
    // tmctl inherits this variable, so a temporary database made for a device path lands in an
    // empty folder of this test, where a leftover can be seen.
    ScopedEnv tmpdir("TMPDIR", tmp.Path().string());
    // A bare path and one after "com:" mean the same link. The JSON row shows the full form being
    // reported: for /dev/pts/5,19200 it is "com:/dev/pts/5,19200".
    RunTable({
        {{"--link", m_pty, "command", "129"}, 0, "result: DX_OK (1)", ""},
        {{"--link", "com:" + m_pty + ",38400", "read", "133", "8"}, 0, "00000000 ", ""},
        {{"--json", "--link", m_pty + ",19200", "command", "129"},
         0,
         "\"link\":\"com:" + m_pty + ",19200\"",
         ""},
        {{"--link", m_dir.File("ttyNone"), "command", "129"},
         3,
         "",
         "absent: " + m_dir.File("ttyNone")},
        {{"--link", "/", "command", "129"}, 2, "", "needs a name"},
        {{"--link", m_pty + ",fast", "command", "129"}, 2, "", "baud rate"},
    });
    // The user's port database is as it was, and no private one is left behind.
    EXPECT_EQ(ReadFile(m_dir.File("ports.ini")), ports);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
    const std::string info = m_dir.File("info.bin");
    const ToolRun run = Tmctl({"--link", com, "read", "133", "252", "-o", info});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadFile(info).size(), 252U);
}

// --trace names each frame of the serial protocol on standard error, with its hex dump: a command
// is its packet, the acknowledgement and the reply; a one-block read adds the data packet.
TEST_F(TmctlSerial, TraceShowsEachFrameOfTheExchange) {
    const std::string com = "com:" + std::to_string(m_com);
    // Each text covers the heading of a frame and the start of its dump. The fourth byte of a
    // command packet is the command number: 129 is 0x81 and 133 is 0x85. The data packet is 13
    // bytes long for the 8 bytes asked for.
    const struct {
        std::vector<std::string> verb;
        std::vector<std::string> frames;
    } cases[] = {
        {{"command", "129"},
         {"serial sent command, 16 bytes\n  0000  55 aa 01 81",
          "serial received acknowledgement, 6 bytes\n  0000  5a a5 01 03",
          "serial received reply, 10 bytes\n  0000  aa 55 01 01"}},
        {{"read", "133", "8"},
         {"serial sent command, 16 bytes\n  0000  55 aa 01 85",
          "serial received acknowledgement, 6 bytes\n  0000  5a a5 01 03",
          "serial received reply, 10 bytes\n  0000  aa 55 01 01",
          "serial received data, 13 bytes\n  0000  55 aa 01"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--trace", "--link", com};
        args.insert(args.end(), c.verb.begin(), c.verb.end());
        const ToolRun run = Tmctl(args);
        ASSERT_EQ(run.exit, 0) << run.err;
        // Each search starts where the last frame was found, so the frames must appear in the
        // order of the table and not merely be present.
        size_t at = 0;
        for (const std::string& frame : c.frames) {
            const size_t found = run.err.find(frame, at);
            ASSERT_NE(found, std::string::npos) << frame << " in\n" << run.err;
            // Each frame line begins with its time stamp.
            const size_t line = run.err.rfind("trace ", found);
            ASSERT_NE(line, std::string::npos);
            EXPECT_NE(run.err.find_first_of("0123456789", line), std::string::npos);
            at = found;
        }
        // The loop above would pass over extra frames. Counting the trace lines rules out a
        // repeated or unexpected one: exactly 3 for the command and 4 for the read.
        size_t count = 0;
        for (size_t p = run.err.find("trace "); p != std::string::npos;
             p = run.err.find("trace ", p + 1)) {
            ++count;
        }
        EXPECT_EQ(count, c.frames.size()) << run.err;
    }
    // Without --trace, nothing of the kind.
    const ToolRun quiet = Tmctl({"--link", com, "command", "129"});
    EXPECT_EQ(quiet.err.find("trace "), std::string::npos) << quiet.err;
}

TEST_F(TmctlSerial, ListShowsThePortAndWhoMayOpenIt) {
    const ToolRun run = Tmctl({"--json", "list"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json j = ParseJson(run);
    EXPECT_EQ(j["ports_file"], m_dir.File("ports.ini"));
    // The database lies in this test's fresh folder, so the simulator's port is its single entry,
    // whatever ports the machine has.
    ASSERT_EQ(j["ports"].size(), 1U) << run.out;
    EXPECT_EQ(j["ports"][0]["com"], m_com);
    EXPECT_EQ(j["ports"][0]["device"], m_pty);
    EXPECT_EQ(j["ports"][0]["access"], "ok");
}

// Another program holds the line exclusively; a user other than root is kept out.
TEST_F(TmctlSerial, APortHeldElsewhereIsBusy) {
    // The exclusive mode set below does not stop root, so tmctl has to run as another user, and
    // only root can switch to one.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    // The other user must be able to read the database and open the device by its mode. Otherwise
    // the run would fail over permissions and never get as far as the busy line.
    chmod(m_dir.File("ports.ini").c_str(), 0644);
    ASSERT_EQ(chmod(m_pty.c_str(), 0666), 0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // itself.
    const int holder = open(m_pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // From here on, opening the device again fails with EBUSY for users other than root. The hold
    // is given up only after tmctl has ended, so it covers the whole run.
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    const ToolRun run =
        Tmctl({"--json", "--link", "com:" + std::to_string(m_com), "command", "129"}, true);
    ioctl(holder, TIOCNXCL);
    close(holder);
    EXPECT_EQ(run.exit, 3) << run.err;
    const json j = ParseJson(run);
    EXPECT_EQ(j["cause"], "busy");
    EXPECT_EQ(j["path"], m_pty);
}

class TmctlUms : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_sim.ReadyLine(), "ready ums " + m_image); }

    SharedDir m_dir;
    std::string m_image = m_dir.File("terminal.img");
    ScopedEnv m_drives{"DEVLINK_UMS_DRIVES", m_dir.File("blank.img") + ":" + m_image};
    SimProcess m_sim{testsupport::BuiltFile(TMSIM_PROGRAM),
                     {"ums", "--image", m_image, "--create"}};
};

TEST_F(TmctlUms, InvocationsOverTheUsbDisk) {
    // A readable image of zeros, 1 MiB and 1024 bytes long, stands first in the list. tmctl has to
    // recognize that it is no terminal and go on to the second image.
    WriteFile(m_dir.File("blank.img"), std::string(0x100400, '\0'));
    const std::string info = m_dir.File("info.bin");
    // The second row gives no --link and still reaches the disk.
    RunTable({
        {{"--link", "ums", "command", "129"}, 0, "result: DX_OK (1)", ""},
        {{"command", "129", "--param", "1"}, 0, "status: 1", ""},
        {{"--link", "ums", "read", "133", "252", "-o", info}, 0, "wrote 252 bytes", ""},
        {{"--link", "ums", "wake"}, 0, "nothing sent", ""},
    });
    EXPECT_EQ(ReadFile(info).size(), 252U);

    const ToolRun run = Tmctl({"--json", "list"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json j = ParseJson(run);
    ASSERT_EQ(j["disks"].size(), 2U);
    EXPECT_EQ(j["disks"][0]["terminal"], false);
    EXPECT_EQ(j["disks"][1]["path"], m_image);
    EXPECT_EQ(j["disks"][1]["terminal"], true);
    EXPECT_EQ(j["disks"][1]["access"], "ok");
}

TEST_F(TmctlUms, NoTerminalDiskIsAbsent) {
    // Hides the fixture's list for the rest of this test. The simulator and its image are still
    // there, but tmctl is told of a single path where nothing exists.
    ScopedEnv drives("DEVLINK_UMS_DRIVES", m_dir.File("missing.img"));
    const ToolRun run = Tmctl({"--json", "command", "129"});
    EXPECT_EQ(run.exit, 3);
    EXPECT_EQ(ParseJson(run)["cause"], "absent");
}

// A terminal image this user may not open is not mistaken for a missing terminal.
TEST_F(TmctlUms, AnImageThisUserMayNotOpenIsPermissionDenied) {
    // Root may open a file whatever its mode. As root, tmctl therefore runs as the other user, and
    // 0600 shuts that user out of root's file. Otherwise tmctl runs as the image's owner, whom
    // only a mode without the owner's bits keeps out.
    if (geteuid() != 0) {
        // The owner of a mode-000 file is refused too, unless root.
        ASSERT_EQ(chmod(m_image.c_str(), 0000), 0);
    } else {
        ASSERT_EQ(chmod(m_image.c_str(), 0600), 0);
    }
    const ToolRun run = Tmctl({"--link", "ums", "--json", "read", "133", "252"}, true);
    EXPECT_EQ(run.exit, 3) << run.err;
    const json j = ParseJson(run);
    EXPECT_EQ(j["cause"], "permission_denied");
    // The first path in the list, blank.img, does not exist in this test. The error must still
    // name the image that is there but closed, and not report an absent terminal.
    EXPECT_EQ(j["path"], m_image);
    EXPECT_NE(run.err.find("permission denied: " + m_image), std::string::npos) << run.err;
}

// The terminal's USB serial port: a device of one of the listed IDs in a sysfs tree of our own,
// its tty node pointing at tmsim's pseudo-terminal (the real /sys has no USB device behind a
// pseudo-terminal). tmsim registers in a port database of its own, so the COM number the tool
// shows is the one the library gave the USB device.
class TmctlUsb : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& ready = m_sim.ReadyLine();
        ASSERT_EQ(ready.rfind("ready serial COM", 0), 0U) << ready;
        // The device can be added only now, because the pseudo-terminal's path is known once the
        // simulator has printed it: it is what follows the last space of the ready line.
        m_tree.Add({"1-4", "601a", "0725", "0100", "ttyACM0", "cdc_acm",
                    ready.substr(ready.rfind(' ') + 1)});
    }

    SharedDir m_dir;
    ScopedEnv m_ports{"DEVLINK_PORTS_FILE", m_dir.File("ports.ini")};
    serialtest::SysfsTree m_tree{m_dir.Path()};
    SimProcess m_sim{testsupport::BuiltFile(TMSIM_PROGRAM),
                     {"serial", "--ports-file", m_dir.File("sim-ports.ini")}};
};

TEST_F(TmctlUsb, InvocationsOverTheUsbSerialPort) {
    const std::string info = m_dir.File("info.bin");
    const std::string block = Pattern(252);
    WriteFile(m_dir.File("new.bin"), block);
    // The library numbers the device's port at its first connect.
    const std::string listed = "USB serial devices:\n  USB\\VID_601A&PID_0725  " +
                               m_tree.Node("ttyACM0") + "  no COM number yet, ok\n";
    // The order of the rows counts. The listing comes first, while the device has no COM number,
    // since the first connect assigns one. The write comes before the read whose file is compared
    // with the block below.
    RunTable({
        {{"list"}, 0, listed, ""},
        {{"--link", "usb", "command", "129"}, 0, "result: DX_OK (1)\nstatus: 1\n", ""},
        {{"--link", "usb", "wake"}, 0, "wake-up sent", ""},
        // This device takes data packets in small writes.
        {{"--link", "usb", "write", "134", m_dir.File("new.bin")}, 0, "result: DX_OK", ""},
        {{"--link", "usb", "read", "133", "252", "-o", info}, 0, "wrote 252 bytes", ""},
        {{"--link", "usb:1", "command", "129"}, 2, "", "usb takes no argument"},
    });
    EXPECT_EQ(ReadFile(info), block);

    ToolRun run = Tmctl({"--json", "--link", "usb", "command", "129"});
    ASSERT_EQ(run.exit, 0) << run.err;
    json j = ParseJson(run);
    EXPECT_EQ(j["link"], "usb");
    EXPECT_EQ(j["status"], 1);

    // The connects above gave the device a COM number in the port database.
    run = Tmctl({"--json", "list"});
    ASSERT_EQ(run.exit, 0) << run.err;
    j = ParseJson(run);
    ASSERT_EQ(j["usb_serial"].size(), 1U) << run.out;
    const json& device = j["usb_serial"][0];
    EXPECT_EQ(device["hardware_id"], "USB\\VID_601A&PID_0725");
    EXPECT_EQ(device["tty"], m_tree.Node("ttyACM0"));
    EXPECT_EQ(device["access"], "ok");
    const int com = device["com"].get<int>();
    EXPECT_GT(com, 0);
    // One entry after several connects: the device keeps its number instead of getting a new one
    // each time. The simulator's own registration is not here because it went to sim-ports.ini.
    ASSERT_EQ(j["ports"].size(), 1U) << run.out;
    EXPECT_EQ(j["ports"][0]["com"], com);
    EXPECT_EQ(j["ports"][0]["device"], m_tree.Node("ttyACM0"));

    run = Tmctl({"list"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("USB serial devices:\n  USB\\VID_601A&PID_0725  " +
                           m_tree.Node("ttyACM0") + "  COM" + std::to_string(com) + ", ok\n"),
              std::string::npos)
        << run.out;
}

// No device of the listed IDs, then one whose tty nobody answers on.
TEST(TmctlUsbCauses, AbsentAndNoAnswer) {
    SharedDir dir;
    ScopedEnv ports("DEVLINK_PORTS_FILE", dir.File("ports.ini"));
    serialtest::SysfsTree tree(dir.Path());
    // A USB serial device is present, but its IDs are not among the terminal's. tmctl must pass it
    // over and report the terminal as absent, not try the first port it finds.
    tree.Add({"1-1", "046d", "c52b", "1200", "ttyACM9", "cdc_acm", std::nullopt});
    RunTable({{{"--link", "usb", "command", "129"},
               3,
               "",
               "absent (no USB serial device of the terminal's IDs is present)"}});

    // Declared here so that it stays open during the run below. The port can be opened but nothing
    // behind it replies, which makes the cause no_answer and the result a failed send, not a
    // failed connect.
    const serialtest::Pty silent;
    tree.Add({"1-2", "0624", "2188", "0001", "ttyACM0", "cdc_acm", silent.Slave()});
    // The short timeout keeps the wait for an answer that cannot come to a fraction of a second
    // for each try.
    const ToolRun run = Tmctl({"--json", "--timeout", "300", "--link", "usb", "command", "129"});
    EXPECT_EQ(run.exit, 3) << run.err;
    const json j = ParseJson(run);
    EXPECT_EQ(j["cause"], "no_answer");
    EXPECT_EQ(j["result_name"], "DX_ERR_SEND");
}

}  // namespace
