// dxdemo: reaches a terminal through its USB disk with the device link library and reads its
// device information block, showing the progress messages as a bar.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "TR750ViaDev.h"

namespace {

// Draws the progress messages of a transfer as a text bar on standard output.
class ProgressBar : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message != WM_DX_PROGRESS) {
            return;
        }
        // The clamp keeps 40 - filled from going negative; as a string length, a negative count
        // would turn into a huge size and throw.
        const int percent = std::min(static_cast<int>(wParam), 100);
        // Integer division rounds down: 55 gives 22 of the 40 cells and 99 gives 39, so the bar is
        // full only at 100.
        const int filled = percent * 40 / 100;
        // The carriage return redraws the bar over the previous one, and the fixed widths make
        // each drawing cover the last completely.
        std::printf("\r  [%s%s] %3d%%", std::string(filled, '#').c_str(),
                    std::string(40 - filled, '.').c_str(), percent);
        // Chunk messages can pass 100; the closing message is exactly 100.
        if (wParam == 100) {
            std::printf("\n");
        }
        // An unfinished line can sit in the stdout buffer, so without the flush the bar might not
        // move until the end.
        std::fflush(stdout);
    }
};

// Reads a fixed-width text field, ending at the first NUL, at the width or at the end of the
// block, so a field that fills its width needs no terminator.
std::string Text(const std::vector<uint8_t>& block, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < block.size() && block[i] != 0; ++i) {
        s += static_cast<char>(block[i]);
    }
    return s;
}

const char* Describe(int32_t result) {
    switch (result) {
        case DX_OK:
            return "success";
        case DX_ERR_CONNECT:
            return "not connected";
        case DX_ERR_SEND:
            return "the exchange failed";
        case DX_ERR_READ:
            return "the read failed";
        case DX_ERR_REFUSED:
            return "the terminal refused";
        case DX_ERR_NO_LINK:
            return "no link object";
        default:
            return "unexpected result";
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads a terminal's device information over its USB disk."};
    app.footer("Exit status: 0 success; 1 the terminal could not be reached or read; 2 bad usage.");
    app.set_version_flag("--version", "dxdemo " TR750VIADEV_VERSION);
    int deviceId = 1;
    app.add_option("--device", deviceId, "Terminal number");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with exit code 0; exit() prints the text,
        // and its other codes become the 2 promised in the footer.
        return app.exit(e) == 0 ? 0 : 2;
    }

    CTR750ViaDev dev;
    int32_t r = dev.DX_ConnectUMS(deviceId);
    std::printf("connect through the USB disk: %d (%s)\n", r, Describe(r));
    if (r != DX_OK) {
        return 1;
    }
    uint16_t status = 0;
    uint32_t value = 0;
    // A failure here is only printed; the read below overwrites r and decides the exit status.
    r = dev.DX_SendCommandToTM(deviceId, 129, 0, &status, &value, 0);
    std::printf("command 129: %d (%s), status %u, value %u\n", r, Describe(r), status, value);

    // The last field printed below starts at 220 and is 32 wide, so it ends exactly at 252.
    std::vector<uint8_t> info(252);
    ProgressBar bar;
    std::printf("reading the 252-byte device information block (command 133):\n");
    r = dev.DX_ReadDataFromTM(deviceId, 133, info.data(), static_cast<uint32_t>(info.size()), 0,
                              &status, &value, 0, &bar);
    std::printf("read: %d (%s), status %u\n", r, Describe(r), status);
    if (r == DX_OK) {
        std::printf("  signature   %02X %02X\n", info[0], info[1]);
        std::printf("  device ID   %s\n", Text(info, 156, 32).c_str());
        std::printf("  device name %s\n", Text(info, 188, 32).c_str());
        std::printf("  server name %s\n", Text(info, 24, 128).c_str());
        std::printf("  homepage    %s\n", Text(info, 220, 32).c_str());
    }
    // Sent even after a failed read, with its result kept apart so that r still holds the read's.
    const int32_t done = dev.DX_SendCommandToTM(deviceId, 129, 1, nullptr, nullptr, 0);
    std::printf("command 129 (parameter 1): %d (%s)\n", done, Describe(done));
    dev.DX_DisConnect();
    return r == DX_OK ? 0 : 1;
}
