// Progress messages to the caller's progress window.
#pragma once

#include <algorithm>
#include <cstdint>

#include "TR750ViaDevTypes.h"

namespace devlink {

// Sends WM_DX_PROGRESS with `progress` in wParam; nothing without a window. The progress is a
// signed 32-bit figure (it can pass 100 on some last blocks), carried in wParam as Windows would.
inline void SendProgress(HPROGRESSWND window, int32_t progress) {
    if (window != nullptr) {
        window->SendMessage(WM_DX_PROGRESS, static_cast<uintptr_t>(static_cast<intptr_t>(progress)),
                            0);
    }
}

// index × chunk × 100 / total + 1. The product is taken in 64 bits: in 32 it wraps past
// about 21 MB and the figures turn negative halfway through a transfer.
inline int32_t ChunkProgress(uint32_t index, uint32_t chunk, uint32_t total) {
    if (total == 0) {
        return 100;
    }
    const uint64_t progress = uint64_t{index} * chunk * 100U / total + 1;
    return static_cast<int32_t>(std::min<uint64_t>(progress, INT32_MAX));
}

}  // namespace devlink
