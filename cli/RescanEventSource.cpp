// The fallback without udev: a tick every interval, on which everything is looked at again.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "DeviceEvents.h"

namespace cli {
namespace {

// Sleeps until `until` on the monotonic clock (which steady_clock is on Linux), signals or not.
void SleepUntil(WatchClock::time_point until) {
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

class RescanEventSource : public DeviceEventSource {
public:
    explicit RescanEventSource(std::chrono::milliseconds interval)
        : m_interval(interval), m_nextTick(WatchClock::now() + interval) {}

    std::optional<EventBatch> Next(WatchClock::time_point deadline) override {
        if (deadline < m_nextTick) {
            SleepUntil(deadline);
            return EventBatch{};
        }
        SleepUntil(m_nextTick);
        // A tick missed while the caller was busy is not made up for.
        m_nextTick = std::max(m_nextTick + m_interval, WatchClock::now());
        EventBatch batch;
        batch.lookAgain = true;
        return batch;
    }

    const char* Name() const override { return "sysfs rescan"; }

private:
    std::chrono::milliseconds m_interval;
    WatchClock::time_point m_nextTick;
};

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != 0;
}

}  // namespace

std::unique_ptr<DeviceEventSource> MakeRescanEventSource(std::chrono::milliseconds interval) {
    return std::make_unique<RescanEventSource>(interval);
}

std::unique_ptr<DeviceEventSource> OpenDeviceEventSource() {
    // An empty DEVLINK_UMS_DRIVES is a list too (of no drive), as the library reads it.
    const bool ownPlaces = std::getenv("DEVLINK_UMS_DRIVES") != nullptr ||
                           IsSet("DEVLINK_SYSFS_ROOT") || IsSet("DEVLINK_DEV_ROOT");
    if (!ownPlaces && UdevDaemonRuns()) {
        if (auto monitor = OpenUdevEventSource("udev")) {
            return monitor;
        }
    }
    return MakeRescanEventSource();
}

}  // namespace cli
