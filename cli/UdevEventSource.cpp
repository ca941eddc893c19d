// The udev monitor: one netlink socket, polled with the time left.
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DeviceEvents.h"

namespace cli {
namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Enough for the burst a hub full of devices sends at once; above the default only for root.
constexpr int kReceiveBuffer = 1 << 20;

std::optional<DeviceEvent> EventOf(udev_device* device) {
    const char* action = udev_device_get_action(device);
    const char* subsystem = udev_device_get_subsystem(device);
    const char* node = udev_device_get_devnode(device);
    if (action == nullptr || subsystem == nullptr || node == nullptr) {
        return std::nullopt;
    }
    DeviceEvent event;
    event.node = node;
    event.kind = std::strcmp(subsystem, "block") == 0 ? DeviceKind::Disk : DeviceKind::Tty;
    if (std::strcmp(action, "add") == 0) {
        event.action = DeviceAction::Add;
    } else if (std::strcmp(action, "change") == 0) {
        event.action = DeviceAction::Change;
    } else if (std::strcmp(action, "remove") == 0) {
        event.action = DeviceAction::Remove;
    } else {
        return std::nullopt;  // bind, unbind, online, offline: the node stays what it was
    }
    return event;
}

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends early; -1 for
// the far future.
int PollTimeout(WatchClock::time_point deadline) {
    if (deadline == WatchClock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WatchClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

class UdevEventSource : public DeviceEventSource {
public:
    UdevEventSource(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor)
        : m_context(std::move(context)), m_monitor(std::move(monitor)) {}

    std::optional<EventBatch> Next(WatchClock::time_point deadline) override {
        pollfd watched{udev_monitor_get_fd(m_monitor.get()), POLLIN, 0};
        for (;;) {
            const int ready = poll(&watched, 1, PollTimeout(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return std::nullopt;
            }
            if (ready == 0) {
                return EventBatch{};
            }
            break;
        }
        EventBatch batch;
        // The socket does not block: read until it is empty.
        for (;;) {
            errno = 0;
            const UdevPtr<udev_device> device(udev_monitor_receive_device(m_monitor.get()));
            if (!device) {
                // The kernel drops messages when the socket's buffer is full and says so once.
                batch.lookAgain = batch.lookAgain || errno == ENOBUFS;
                break;
            }
            if (auto event = EventOf(device.get())) {
                batch.events.push_back(std::move(*event));
            }
        }
        if ((watched.revents & (POLLERR | POLLNVAL)) != 0 && batch.events.empty() &&
            !batch.lookAgain) {
            return std::nullopt;
        }
        return batch;
    }

    const char* Name() const override { return "udev"; }

private:
    UdevPtr<udev> m_context;
    UdevPtr<udev_monitor> m_monitor;
};

}  // namespace

bool UdevDaemonRuns() {
    return access("/run/udev/control", F_OK) == 0;
}

std::unique_ptr<DeviceEventSource> OpenUdevEventSource(const char* source) {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return nullptr;
    }
    UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return nullptr;
    }
    // A smaller buffer only makes an overrun (and a look at everything) likelier.
    udev_monitor_set_receive_buffer_size(monitor.get(), kReceiveBuffer);
    return std::make_unique<UdevEventSource>(std::move(context), std::move(monitor));
}

}  // namespace cli
