// Mass-storage link against the simulated terminal, once with io_uring transfers and once with the
// helper thread that serves where io_uring is off, each in a child process of its own (the choice
// is made once per process). For each it prints the processor time of a silent terminal's
// 3-second wait, command exchanges per second and 64 KiB read and write throughput, with the
// disk image in memory (/dev/shm: the protocol's own cost; on both paths its reads are plain reads
// on the caller's thread, its writes go through the engine) and on the machine's disk (/var/tmp:
// every poll an uncached read of the virtual disk through the engine).
//
// The protocol polls once per millisecond tick, so its limit is 1000 exchanges (or 1 KiB chunks)
// a second. The figures in memory are checked against their limits: the wait at most 2% of a
// core, exchanges and chunks at least 97% of the tick limit.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "TerminalState.h"
#include "TestSupport.h"
#include "UmsTerminal.h"

namespace {

constexpr const char* kMemory = "/dev/shm";
constexpr const char* kDisk = "/var/tmp";
constexpr double kWaitCpuLimit = 0.02;
constexpr double kTickLimit = 1000.0;
constexpr double kShareOfLimit = 0.97;
constexpr size_t kTransferSize = size_t{64} * 1024;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The whole process's time: the helper thread and io_uring's kernel workers count too.
using testsupport::CpuSeconds;

// io_uring instances this process holds: proof of which transfers the library took.
int OpenRings() {
    int rings = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(fd.path(), linkEc).string() == "anon_inode:[io_uring]") {
            ++rings;
        }
    }
    return rings;
}

// A simulated terminal on an image in `dir`, and a device object connected to it.
class Rig {
public:
    explicit Rig(const std::string& dir) : m_terminal(m_state) {
        std::string pattern = dir + "/ums-bench-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) {
            close(fd);
        }
        m_image = pattern;
        m_ok = tmsim::UmsTerminal::CreateImage(m_image) && m_terminal.Start(m_image);
        setenv("DEVLINK_UMS_DRIVES", m_image.c_str(), 1);
        m_state.SetWriteCommand(201, 200);
        m_state.SetArea(200, std::vector<uint8_t>(kTransferSize, 0x5A));
        m_ok = m_ok && m_dev.DX_ConnectUMS(1) == DX_OK;
    }
    ~Rig() {
        m_dev.DX_DisConnect();
        m_terminal.Stop();
        unlink(m_image.c_str());
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool Ok() const { return m_ok; }
    CTR750ViaDev& Dev() { return m_dev; }
    tmsim::TerminalState& State() { return m_state; }

private:
    tmsim::TerminalState m_state;
    tmsim::UmsTerminal m_terminal;
    std::string m_image;
    CTR750ViaDev m_dev;
    bool m_ok = false;
};

bool g_allHeld = true;

void Report(const char* what, const char* place, double figure, const char* unit, double limit,
            bool atMost) {
    std::printf("  %-22s %-7s %9.1f %-15s", what, place, figure, unit);
    if (limit > 0) {
        const bool held = atMost ? figure <= limit : figure >= limit;
        g_allHeld = g_allHeld && held;
        std::printf(" limit %s %.1f  %s", atMost ? "<=" : ">=", limit, held ? "held" : "MISSED");
    }
    std::printf("\n");
    std::fflush(stdout);
}

bool SilentWait(const char* place, double limit) {
    Rig rig(place);
    if (!rig.Ok()) {
        return false;
    }
    tmsim::Faults faults;
    faults.noReply = true;
    rig.State().SetFaults(faults);
    const double cpuBefore = CpuSeconds();
    const auto begin = Clock::now();
    // 3000 polls, one a tick: about three seconds.
    const int32_t r = rig.Dev().DX_SendCommandToTM(1, 129, 0, nullptr, nullptr, 3000);
    const double wall = SecondsSince(begin);
    const double cpu = CpuSeconds() - cpuBefore;
    if (r != DX_ERR_SEND) {
        return false;
    }
    Report("silent 3 s wait", place == kMemory ? "memory" : "disk", 100.0 * cpu / wall,
           "% of a core", limit, true);
    return true;
}

bool Exchanges(const char* place, double limit) {
    Rig rig(place);
    if (!rig.Ok()) {
        return false;
    }
    int count = 0;
    const auto begin = Clock::now();
    while (SecondsSince(begin) < 2.0) {
        uint32_t value = 1;
        if (rig.Dev().DX_SendCommandToTM(1, 129, 0, nullptr, &value, 0) != DX_OK) {
            return false;
        }
        ++count;
    }
    Report("command exchanges", place == kMemory ? "memory" : "disk", count / SecondsSince(begin),
           "/s", limit, false);
    return true;
}

bool Transfers(bool write, const char* place, double limit) {
    Rig rig(place);
    if (!rig.Ok()) {
        return false;
    }
    std::vector<uint8_t> data(kTransferSize, 0x33);
    int count = 0;
    const auto begin = Clock::now();
    while (SecondsSince(begin) < 3.0) {
        const int32_t r = write ? rig.Dev().DX_WriteDataToTM(1, 201, data.data(), data.size(), 0,
                                                             nullptr, nullptr, 0, nullptr)
                                : rig.Dev().DX_ReadDataFromTM(1, 200, data.data(), data.size(), 0,
                                                              nullptr, nullptr, 0, nullptr);
        if (r != DX_OK) {
            return false;
        }
        ++count;
    }
    const double kib = count * static_cast<double>(kTransferSize) / 1024.0;
    Report(write ? "64 KiB writes" : "64 KiB reads", place == kMemory ? "memory" : "disk",
           kib / SecondsSince(begin), "KiB/s", limit, false);
    return true;
}

// What 3000 sleeps to the next millisecond tick cost with nothing else: no wait that polls once
// a tick can cost less on this machine.
void TickSleepFloor() {
    const double cpuBefore = CpuSeconds();
    const auto begin = Clock::now();
    for (int i = 0; i < 3000; ++i) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t nextTick = (now.tv_nsec / 1'000'000 + 1) * 1'000'000;
        timespec boundary{now.tv_sec + nextTick / 1'000'000'000, nextTick % 1'000'000'000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &boundary, nullptr);
    }
    const double wall = SecondsSince(begin);
    std::printf("3000 tick sleeps alone cost %.1f %% of a core\n",
                100.0 * (CpuSeconds() - cpuBefore) / wall);
    std::fflush(stdout);
}

// Runs every measurement; the exit status says whether all of them ran and held their limits.
int MeasureAll() {
    const double tickShare = kTickLimit * kShareOfLimit;
    {
        // Which transfers this process got: an io_uring instance shows while connected.
        Rig probe(kMemory);
        std::printf("%s:\n", OpenRings() > 0 ? "io_uring" : "helper thread");
    }
    const bool ran = SilentWait(kMemory, 100.0 * kWaitCpuLimit) && SilentWait(kDisk, 0) &&
                     Exchanges(kMemory, tickShare) && Exchanges(kDisk, 0) &&
                     Transfers(false, kMemory, tickShare) && Transfers(false, kDisk, 0) &&
                     Transfers(true, kMemory, tickShare) && Transfers(true, kDisk, 0);
    if (!ran) {
        std::printf("  a measurement failed to run against the simulated terminal\n");
    }
    return ran && g_allHeld ? 0 : 1;
}

}  // namespace

int main() {
    std::ifstream load("/proc/loadavg");
    std::string loadAverage;
    std::getline(load, loadAverage);
    std::printf("load average at start: %s\n", loadAverage.c_str());
    std::fflush(stdout);
    TickSleepFloor();
    int failures = 0;
    for (const bool helperThread : {false, true}) {
        const pid_t child = fork();
        if (child == 0) {
            if (helperThread) {
                setenv("DEVLINK_UMS_NO_IO_URING", "1", 1);
            } else {
                unsetenv("DEVLINK_UMS_NO_IO_URING");
            }
            _exit(MeasureAll());
        }
        int status = 0;
        waitpid(child, &status, 0);
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
