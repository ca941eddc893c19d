// Serial link throughput: 64 KiB read and written through the library against `tmsim serial
// --baud 115200`, a separate process pacing the line as a real one would.
//
// Reported per transfer: the payload rate, and "line_share", the time the bytes that cross the
// line need at 10 bits a byte (command packets, acknowledgements, replies and data packets)
// divided by the time the transfer took. 1.0 would be a line that never rests.
//
// The transmit wait: a pseudo-terminal reports its output queue empty at once, so the wait for
// the bytes to leave costs nothing there. BM_TransmitWait writes 1 KiB to a terminal in this
// process through a driver that reports its queue as a UART does (DriverShim.h), and reports
// "cpu_share": the calling thread's CPU time over the time the write took, almost all of which
// is spent waiting for the data packet to leave.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BuiltFile.h"
#include "PacedLine.h"
#include "SimProcess.h"
#include "TR750ViaDev.h"

namespace {

constexpr int32_t kBaud = 115200;
constexpr uint32_t kSize = 64 * 1024;
constexpr uint32_t kBlock = 1024;
constexpr int kReadCommand = 50;
constexpr int kWriteCommand = 51;
// Per block: command 16, acknowledgement 6, reply 10, data packet block + 5.
constexpr double kLineBytes = (kSize / kBlock) * (16.0 + 6 + 10 + 5) + kSize;
constexpr double kLineSeconds = kLineBytes * 10 / kBaud;

// One terminal and one connection for the whole run.
struct Line {
    std::string dir;
    std::unique_ptr<testsupport::SimProcess> sim;
    CTR750ViaDev device{nullptr};
    bool connected = false;

    Line() {
        char pattern[] = "/tmp/serial-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        dir = pattern;
        setenv("DEVLINK_PORTS_FILE", (dir + "/ports.ini").c_str(), 1);
        sim = std::make_unique<testsupport::SimProcess>(
            testsupport::BuiltFile(TMSIM_PROGRAM),
            std::vector<std::string>{"--write-command", "51:50", "serial", "--baud",
                                     std::to_string(kBaud)});
        int port = 0;
        if (std::sscanf(sim->ReadyLine().c_str(), "ready serial COM%d", &port) == 1) {
            connected = device.DX_ConnectComm(1, port, kBaud, nullptr, 0, 3000) == DX_OK;
        }
    }
    ~Line() {
        device.DX_DisConnect();
        sim.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Line& TheLine() {
    static Line line;
    return line;
}

void Report(benchmark::State& state, double seconds) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
    state.counters["line_share"] = kLineSeconds * static_cast<double>(state.iterations()) / seconds;
}

// Runs `transfer` once per iteration, timing it; false when one failed.
template <typename Transfer>
bool Timed(benchmark::State& state, double& seconds, Transfer transfer) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!transfer()) {
            return false;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    return true;
}

// What the write puts on the terminal and the read expects back.
uint8_t PatternByte(uint32_t i) {
    return static_cast<uint8_t>(i * 13 + (i >> 10));
}

// The 64 KiB of `data` written (or read) once per iteration on the one connection, timed: the
// seconds taken, or nothing (the benchmark skipped, saying why) without a connection or after a
// failed transfer.
std::optional<double> TimedTransfers(benchmark::State& state, bool write,
                                     std::vector<uint8_t>& data) {
    Line& line = TheLine();
    if (!line.connected) {
        state.SkipWithError("no connection to tmsim");
        return std::nullopt;
    }
    double seconds = 0;
    if (!Timed(state, seconds, [&] {
            uint16_t status = 0;
            const int32_t result =
                write ? line.device.DX_WriteDataToTM(1, kWriteCommand, data.data(), kSize, 0,
                                                     &status, nullptr, 0, nullptr)
                      : line.device.DX_ReadDataFromTM(1, kReadCommand, data.data(), kSize, 0,
                                                      &status, nullptr, 0, nullptr);
            return result == DX_OK;
        })) {
        state.SkipWithError(write ? "write failed" : "read failed");
        return std::nullopt;
    }
    return seconds;
}

void BM_SerialWrite64K(benchmark::State& state) {
    std::vector<uint8_t> data(kSize);
    for (uint32_t i = 0; i < kSize; ++i) {
        data[i] = PatternByte(i);
    }
    if (const auto seconds = TimedTransfers(state, true, data)) {
        Report(state, *seconds);
    }
}

void BM_SerialRead64K(benchmark::State& state) {
    std::vector<uint8_t> data(kSize);
    const auto seconds = TimedTransfers(state, false, data);
    if (!seconds) {
        return;
    }
    // What the write before left there.
    for (uint32_t i = 0; i < kSize; ++i) {
        if (data[i] != PatternByte(i)) {
            state.SkipWithError("read back other bytes than were written");
            return;
        }
    }
    Report(state, *seconds);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_TransmitWait(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    serialtest::PacedLine line(baud, true);
    if (line.Connect() != DX_OK) {
        state.SkipWithError("no connection to the terminal");
        return;
    }
    std::vector<uint8_t> data(kBlock, 0x5A);
    double cpu = 0;
    double wall = 0;
    if (!Timed(state, wall, [&] {
            const double cpuStart = ThreadCpuSeconds();
            uint16_t status = 0;
            const bool written =
                line.device.DX_WriteDataToTM(1, serialtest::kLineWrite, data.data(), kBlock, 0,
                                             &status, nullptr, 0, nullptr) == DX_OK;
            cpu += ThreadCpuSeconds() - cpuStart;
            return written;
        })) {
        state.SkipWithError("write failed");
        return;
    }
    state.counters["cpu_share"] = cpu / wall;
}

BENCHMARK(BM_TransmitWait)
    ->Arg(2400)
    ->Arg(9600)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_SerialWrite64K)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_SerialRead64K)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
