// Mass-storage link against the simulated terminal: command exchanges per second and read and
// write throughput. The protocol's own limit is one poll per millisecond tick, so a terminal that
// answers at once allows about one exchange (or one 1 KiB chunk) per tick.
//
// Each benchmark runs twice: with the disk image on the machine's disk (uncached I/O reaches the
// virtual disk on every poll) and in memory (tmpfs), which shows the protocol's own cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "TR750ViaDev.h"
#include "TerminalState.h"
#include "UmsTerminal.h"

namespace {

const char* const kPlaces[] = {"/var/tmp", "/dev/shm"};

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
        m_state.SetArea(200, std::vector<uint8_t>(64 * 1024, 0x5A));
        m_ok = m_ok && m_dev.DX_ConnectUMS(1) == DX_OK;
    }
    ~Rig() {
        m_dev.DX_DisConnect();
        m_terminal.Stop();
        unlink(m_image.c_str());
    }
    bool Ok() const { return m_ok; }
    CTR750ViaDev& Dev() { return m_dev; }

private:
    tmsim::TerminalState m_state;
    tmsim::UmsTerminal m_terminal;
    std::string m_image;
    CTR750ViaDev m_dev;
    bool m_ok = false;
};

void Exchanges(benchmark::State& state) {
    const std::string place = kPlaces[state.range(0)];
    state.SetLabel(place);
    Rig rig(place);
    if (!rig.Ok()) {
        state.SkipWithError("no simulated terminal");
        return;
    }
    for (auto _ : state) {
        uint32_t value = 1;
        if (rig.Dev().DX_SendCommandToTM(1, 129, 0, nullptr, &value, 0) != DX_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Transfer(benchmark::State& state, bool write) {
    const std::string place = kPlaces[state.range(0)];
    state.SetLabel(place);
    Rig rig(place);
    if (!rig.Ok()) {
        state.SkipWithError("no simulated terminal");
        return;
    }
    std::vector<uint8_t> data(64 * 1024, 0x33);
    for (auto _ : state) {
        const int32_t r = write ? rig.Dev().DX_WriteDataToTM(1, 201, data.data(), data.size(), 0,
                                                             nullptr, nullptr, 0, nullptr)
                                : rig.Dev().DX_ReadDataFromTM(1, 200, data.data(), data.size(), 0,
                                                              nullptr, nullptr, 0, nullptr);
        if (r != DX_OK) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void Reads(benchmark::State& state) {
    Transfer(state, false);
}
void Writes(benchmark::State& state) {
    Transfer(state, true);
}

}  // namespace

BENCHMARK(Exchanges)->DenseRange(0, 1)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reads)->DenseRange(0, 1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Writes)->DenseRange(0, 1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
