#include "platform/MessagePump.h"

namespace platform {
namespace {

struct Pump {
    DxMessagePump fn = nullptr;
    void* context = nullptr;
};

thread_local Pump t_pump;

}  // namespace

void SetMessagePump(DxMessagePump pump, void* context) {
    t_pump = Pump{pump, context};
}

void PumpMessages() {
    const Pump pump = t_pump;  // the pump may replace itself while it runs
    if (pump.fn != nullptr) {
        pump.fn(pump.context);
    }
}

bool HasMessagePump() {
    return t_pump.fn != nullptr;
}

}  // namespace platform
