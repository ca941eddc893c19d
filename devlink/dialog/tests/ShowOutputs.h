// The outputs of TM_ShowComPropertyDlgWindow, preset so that one it leaves unwritten shows.
#pragma once

#include <cstdint>

struct ShowOutputs {
    int32_t result = -100;
    int32_t deviceId = -100;
    int32_t commPort = -100;
    int32_t baudRate = -100;
    char ipAddress[256] = "untouched";
    int32_t netPort = -100;
    int32_t netPassword = -100;
    int32_t timeout = -100;
    int32_t reserved = -100;

    // Calls `show` (the export bound to a device object) with every output.
    template <typename Show>
    int32_t Run(Show&& show, int shown) {
        result = show(shown, &deviceId, &commPort, &baudRate, ipAddress, &netPort, &netPassword,
                      &timeout, &reserved);
        return result;
    }
};
