// tmsim's state file (JSON): TerminalState::LoadText, and that a state it accepts survives being
// written and read again unchanged. Parsed from memory; Load and Save only add the file's read and
// write around the same text.
//
// Input: the file's bytes.
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "TerminalState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tmsim::TerminalState state;
    if (!state.LoadText(std::string_view(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    tmsim::TerminalState again;
    if (!again.LoadText(state.SaveText())) {
        fuzz::Fail("a loaded state does not write and read again");
    }
    for (int command = 0; command < 256; ++command) {
        const auto c = static_cast<uint8_t>(command);
        if (state.Area(c) != again.Area(c) || state.IsWriteCommand(c) != again.IsWriteCommand(c)) {
            fuzz::Fail("a state changed on its way through its text");
        }
    }
    return 0;
}
