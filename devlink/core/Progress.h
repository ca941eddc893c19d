// Progress messages to the caller's progress window.
#pragma once

#include <cstdint>

#include "TR750ViaDev.h"

namespace devlink {

// Sends WM_DX_PROGRESS with `progress` in wParam; nothing without a window. The progress is a
// signed 32-bit figure (it can pass 100 on some last blocks), carried in wParam as Windows would.
inline void SendProgress(HPROGRESSWND window, int32_t progress) {
    if (window != nullptr) {
        window->SendMessage(WM_DX_PROGRESS, static_cast<uintptr_t>(static_cast<intptr_t>(progress)),
                            0);
    }
}

// done × 100 / total + 1 in signed 32-bit arithmetic, wrapping where the 32-bit product would.
inline int32_t ChunkProgress(uint32_t index, uint32_t chunk, uint32_t total) {
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(index) * chunk * 100U);
    return total == 0 ? 100 : product / static_cast<int32_t>(total) + 1;
}

}  // namespace devlink
