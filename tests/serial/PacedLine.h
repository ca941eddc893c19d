// A terminal on a line paced at a baud rate, with the library's device object connected to it,
// over a pseudo-terminal as it is (no output queue to see) or with a driver that reports the
// bytes not yet across the line, as a UART or a USB modem port does (DriverShim.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "DriverShim.h"
#include "SerialSupport.h"

namespace serialtest {

constexpr uint8_t kLinePowerOff = 0x77;
constexpr uint8_t kLineRead = 50;
constexpr uint8_t kLineWrite = 51;  // writes the area of kLineRead

inline tmsim::SerialTerminal::Options LineOptions(uint32_t baud, bool stopReading,
                                                  uint64_t stopReadingAfter) {
    tmsim::SerialTerminal::Options options;
    options.baud = baud;
    options.powerOffCommand = kLinePowerOff;
    options.stopReading = stopReading;
    options.stopReadingAfter = stopReadingAfter;
    return options;
}

// Line time of `bytes` at `baud`, 10 bits a byte, in ms.
inline int64_t LineMs(size_t bytes, uint32_t baud) {
    return static_cast<int64_t>(bytes) * 10 * 1000 / baud;
}

class PacedLine {
public:
    // `stopReading`: the line never takes a byte; `stopReadingAfter`: it stops once that many
    // have crossed (0: never).
    PacedLine(uint32_t baud, bool reportsQueue, bool stopReading = false,
              uint64_t stopReadingAfter = 0)
        : m_baud(baud),
          sim(std::to_string(baud) + ",n,8,1", LineOptions(baud, stopReading, stopReadingAfter)) {
        sim.State().SetWriteCommand(kLineWrite, kLineRead);
        if (reportsQueue) {
            // Written and not yet taken off the pseudo-terminal, and taken but not yet across.
            driver.emplace(sim.Terminal().SlavePath(),
                           drivershim::Driver{[this](uint64_t written) {
                                                  const uint64_t taken =
                                                      sim.Terminal().BytesTaken();
                                                  const uint64_t inKernel =
                                                      written > taken ? written - taken : 0;
                                                  return static_cast<uint32_t>(inKernel) +
                                                         sim.Terminal().LineBacklog();
                                              },
                                              0});
        }
    }
    ~PacedLine() { device.DX_DisConnect(); }
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    int32_t Connect(int32_t timeout = 3000) {
        return device.DX_ConnectComm(1, sim.Port(), static_cast<int32_t>(m_baud), nullptr, 0,
                                     timeout);
    }

    // Polls `done` every 2 ms for at most `ms` (scaled).
    template <typename Done>
    static bool WithinMs(int64_t ms, Done done) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::Slack(ms));
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

private:
    uint32_t m_baud;

public:
    SerialSim sim;
    std::optional<drivershim::ScopedDriver> driver;
    CTR750ViaDev device;
};

}  // namespace serialtest
