// tmsim's USB disk side: one request block in the command sector, taken apart and handled by the
// terminal state.
//
// The block goes into the disk image before the terminal starts, which it answers first thing;
// each run has a terminal and state of its own.
//
// Input: the request block after its 55 AA mark (without the mark the terminal does not answer,
// and a run could not tell "ignored" from "not yet"); missing bytes are zero.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "TerminalState.h"
#include "UmsTerminal.h"

namespace {

constexpr size_t kBlock = 1536;

struct Image {
    Image() : path(fuzz::ScratchDir().File("terminal.img")) {
        if (!tmsim::UmsTerminal::CreateImage(path)) {
            fuzz::Fail("cannot create a disk image");
        }
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            fuzz::Fail("cannot open the disk image");
        }
    }

    std::string path;
    int fd = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Image image;
    fuzz::Input in(data, size);
    fuzz::Bytes block{0x55, 0xAA};
    const fuzz::Bytes rest = in.Take(kBlock - block.size());
    block.insert(block.end(), rest.begin(), rest.end());
    block.resize(kBlock);
    const auto at = static_cast<off_t>(tmsim::UmsTerminal::kCommandOffset);
    if (pwrite(image.fd, block.data(), block.size(), at) != static_cast<ssize_t>(kBlock)) {
        fuzz::Fail("cannot write the request");
    }

    tmsim::TerminalState state;
    tmsim::UmsTerminal terminal(state);
    if (!terminal.Start(image.path) ||
        !fuzz::WaitFor([&] { return terminal.RequestsAnswered() == 1; })) {
        fuzz::Fail("the terminal does not answer");
    }
    terminal.Stop();
    uint8_t reply[2] = {};
    if (pread(image.fd, reply, sizeof reply, at) != 2 || reply[0] != 0xAA || reply[1] != 0x55) {
        fuzz::Fail("the reply does not start with AA 55");
    }
    return 0;
}
