// The simulator as a program: readiness line, answering the library, keeping its state in a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "TestSupport.h"

extern char** environ;

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// tmsim in a process of its own; waits for its "ready" line.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> all{TMSIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, TMSIM_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            m_pid = -1;
            close(fds[0]);
            return;
        }
        m_out = fdopen(fds[0], "r");
        char line[512] = {};
        if (m_out != nullptr && std::fgets(line, sizeof line, m_out) != nullptr) {
            m_ready = line;
        }
    }
    ~Simulator() { Stop(); }

    const std::string& ReadyLine() const { return m_ready; }

    // SIGTERM, then the exit status.
    int Stop() {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (m_out != nullptr) {
            std::fclose(m_out);
            m_out = nullptr;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_ready;
};

}  // namespace

TEST(TmsimProgram, KeepsTheTerminalStateAcrossRuns) {
    TempDir dir;
    const std::string image = dir.File("t.img");
    const std::string state = dir.File("state.json");
    ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
    std::vector<uint8_t> name(252);
    {
        Simulator sim({"--state", state, "ums", "--image", image, "--create"});
        ASSERT_EQ(sim.ReadyLine(), "ready ums " + image + "\n");
        CTR750ViaDev dev;
        ASSERT_EQ(dev.DX_ConnectUMS(1), DX_OK);
        ASSERT_EQ(
            dev.DX_ReadDataFromTM(1, 133, name.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        std::memcpy(name.data() + 188, "Back door", 10);
        ASSERT_EQ(
            dev.DX_WriteDataToTM(1, 134, name.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        dev.DX_DisConnect();
        EXPECT_EQ(sim.Stop(), 0);
    }
    {
        Simulator sim({"--state", state, "ums", "--image", image});
        ASSERT_EQ(sim.ReadyLine(), "ready ums " + image + "\n");
        CTR750ViaDev dev;
        ASSERT_EQ(dev.DX_ConnectUMS(1), DX_OK);
        std::vector<uint8_t> back(252);
        ASSERT_EQ(
            dev.DX_ReadDataFromTM(1, 133, back.data(), 252, 0, nullptr, nullptr, 2000, nullptr),
            DX_OK);
        EXPECT_EQ(back, name);
        dev.DX_DisConnect();
    }
}

TEST(TmsimProgram, RefusesABrokenStateFile) {
    TempDir dir;
    const std::string state = dir.File("state.json");
    // Hex digits come in pairs, without blanks or signs.
    for (const char* text :
         {"{", "[1,2]", "{\"areas\":{\"133\":\"abc\"}}", "{\"areas\":{\"133\":\" 1\"}}",
          "{\"areas\":{\"133\":\"-1\"}}", "{\"areas\":{\"133\":\"+f\"}}",
          "{\"areas\":{\"999\":\"00\"}}", "{\"values\":{\"1\":-5}}"}) {
        WriteFile(state, text);
        tmsim::TerminalState terminal;
        EXPECT_FALSE(terminal.Load(state)) << text;
        EXPECT_EQ(terminal.Area(133), tmsim::DefaultDeviceInfo()) << text;
    }
    Simulator sim({"--state", state, "ums", "--image", dir.File("t.img"), "--create"});
    EXPECT_EQ(sim.ReadyLine(), "");
    EXPECT_EQ(sim.Stop(), 2);
}

// Each pair of digits is read on its own: a scan that looked at the rest of the text took minutes
// over a file with an area of a few megabytes.
TEST(TmsimProgram, LoadsALargeAreaQuickly) {
    TempDir dir;
    const std::string state = dir.File("state.json");
    const std::vector<uint8_t> area(size_t{2} << 20, 0xA5);
    tmsim::TerminalState saved;
    saved.SetArea(50, area);
    ASSERT_TRUE(saved.Save(state));
    tmsim::TerminalState loaded;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loaded.Load(state));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(loaded.Area(50), area);
}
