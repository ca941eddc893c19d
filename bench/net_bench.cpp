// Network link throughput: 1 MiB read and written through the library over TCP on loopback,
// against the simulated terminal, next to the limit set by a bare socket ping-pong of the same
// packet sizes (a 16-byte request and 1036-byte reply per read block, a 1044-byte request and a
// 10-byte reply per write block).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "NetTerminal.h"
#include "TR750ViaDev.h"
#include "TerminalState.h"

namespace {

constexpr size_t kTotal = 1 << 20;
constexpr size_t kBlock = 1024;
constexpr size_t kBlocks = kTotal / kBlock;
constexpr uint8_t kArea = 200;
constexpr uint8_t kAreaWrite = 201;
constexpr size_t kReadRequest = 16;
constexpr size_t kReadReply = 12 + kBlock;
constexpr size_t kWriteRequest = 20 + kBlock;
constexpr size_t kWriteReply = 10;

#ifdef NET_BENCH_TRACE_HOOK
// The least a trace hook does: count the bytes it is shown.
void CountFrame(void* total, int32_t /*direction*/, int32_t /*link*/, int32_t /*kind*/,
                uint64_t /*timeUs*/, const uint8_t* /*bytes*/, size_t length) {
    *static_cast<size_t*>(total) += length;
}
#endif

// The simulated terminal with a 1 MiB area, and a device object connected to it over TCP (with a
// trace hook in net_bench_traced).
struct LinkSetup {
    tmsim::TerminalState state;
    tmsim::NetTerminal terminal{state};
    CTR750ViaDev device;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kTotal, 0x5A);
    size_t traced = 0;

    LinkSetup() {
        state.SetArea(kArea, buffer);
        state.SetWriteCommand(kAreaWrite, kArea);
        if (!terminal.Start(0, true, false) ||
            device.DX_ConnectNet(1, "127.0.0.1", terminal.Port(), 0, 5000) != DX_OK) {
            std::abort();
        }
#ifdef NET_BENCH_TRACE_HOOK
        device.DX_SetTraceHook(&CountFrame, &traced);
#endif
    }
    ~LinkSetup() {
        device.DX_DisConnect();
    }
};

void LinkTransfer(benchmark::State& st, bool write) {
    LinkSetup setup;
    for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        uint16_t status = 0;
        uint32_t value = 0;
        const int32_t result =
            write ? setup.device.DX_WriteDataToTM(1, kAreaWrite, setup.buffer.data(), kTotal, 0,
                                                  &status, &value, 0, nullptr)
                  : setup.device.DX_ReadDataFromTM(1, kArea, setup.buffer.data(), kTotal, 0,
                                                   &status, &value, 0, nullptr);
        if (result != DX_OK) {
            st.SkipWithError("transfer failed");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTotal));
}

void LinkRead(benchmark::State& st) {
    LinkTransfer(st, false);
}
void LinkWrite(benchmark::State& st) {
    LinkTransfer(st, true);
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A peer that answers every `request`-byte message with `reply` bytes, over blocking sockets,
// with the socket options of the library and the simulator (TCP_NODELAY on both sides).
struct BarePair {
    int client = -1;
    int server = -1;
    std::thread peer;

    BarePair(size_t request, size_t reply) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = tmsim::LoopbackAddress(0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            listen(listener, 1) != 0) {
            std::abort();
        }
        const sockaddr_in bound = tmsim::LoopbackAddress(tmsim::LocalPort(listener));
        if (bound.sin_port == 0 ||
            connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
            std::abort();
        }
        server = accept(listener, nullptr, nullptr);
        close(listener);
        const int on = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        peer = std::thread([this, request, reply] {
            std::vector<uint8_t> in(request);
            std::vector<uint8_t> out(reply, 0xA5);
            while (ReceiveAll(server, in.data(), request) && SendAll(server, out.data(), reply)) {
            }
        });
    }
    ~BarePair() {
        shutdown(client, SHUT_RDWR);
        peer.join();
        close(client);
        close(server);
    }
};

void BarePingPong(benchmark::State& st, size_t request, size_t reply) {
    BarePair pair(request, reply);
    std::vector<uint8_t> out(request, 0x55);
    std::vector<uint8_t> in(reply);
    for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        for (size_t k = 0; k < kBlocks; ++k) {
            if (!SendAll(pair.client, out.data(), request) ||
                !ReceiveAll(pair.client, in.data(), reply)) {
                st.SkipWithError("ping-pong failed");
                return;
            }
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTotal));
}

void BareRead(benchmark::State& st) {
    BarePingPong(st, kReadRequest, kReadReply);
}
void BareWrite(benchmark::State& st) {
    BarePingPong(st, kWriteRequest, kWriteReply);
}

}  // namespace

// The machine is shared: each figure is taken seven times and the best run counts (noise only
// ever slows a run down). The summary compares each link figure with its limit.
#define NET_BENCHMARK(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)

NET_BENCHMARK(LinkRead, "Read1MiB/Link");
NET_BENCHMARK(BareRead, "Read1MiB/BarePingPong");
NET_BENCHMARK(LinkWrite, "Write1MiB/Link");
NET_BENCHMARK(BareWrite, "Write1MiB/BarePingPong");

namespace {

// Keeps the best time of every benchmark while the console shows the usual table.
class BestTimes : public benchmark::ConsoleReporter {
public:
    BestTimes() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const double ms = run.GetAdjustedRealTime();
                auto [it, added] = m_best.emplace(run.run_name.function_name, ms);
                if (!added) {
                    it->second = std::min(it->second, ms);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const {
        std::printf("\n1 MiB over TCP on loopback, best of 7 runs:\n");
        for (const char* transfer : {"Read1MiB", "Write1MiB"}) {
            const auto link = m_best.find(std::string(transfer) + "/Link");
            const auto bare = m_best.find(std::string(transfer) + "/BarePingPong");
            if (link == m_best.end() || bare == m_best.end()) {
                continue;
            }
            std::printf(
                "  %-9s link %7.1f MiB/s   bare ping-pong %7.1f MiB/s   link/limit %3.0f%%\n",
                transfer, 1000.0 / link->second, 1000.0 / bare->second,
                100.0 * bare->second / link->second);
        }
    }

private:
    std::map<std::string, double> m_best;  // ms per MiB
};

}  // namespace

int main(int argc, char** argv) {
    // Interleaved repetitions spread a passing load over both figures of a pair alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintSummary();
    return 0;
}
