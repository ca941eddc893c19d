// tmsim's state file (JSON): TerminalState::Load, and that a state it accepts survives Save and
// Load unchanged.
//
// Input: the file's bytes.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TerminalState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::ScratchDir().File("state.json");
    static const std::string saved = fuzz::ScratchDir().File("saved.json");
    testsupport::WriteFile(file, std::string(data, data + size));
    tmsim::TerminalState state;
    if (!state.Load(file)) {
        return 0;
    }
    tmsim::TerminalState again;
    if (!state.Save(saved) || !again.Load(saved)) {
        fuzz::Fail("a loaded state does not save and load again");
    }
    for (int command = 0; command < 256; ++command) {
        const auto c = static_cast<uint8_t>(command);
        if (state.Area(c) != again.Area(c) || state.IsWriteCommand(c) != again.IsWriteCommand(c)) {
            fuzz::Fail("a state changed on its way through its file");
        }
    }
    return 0;
}
