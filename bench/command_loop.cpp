// The C++ side of the Python package's benchmark: COUNT command exchanges over TCP to the
// terminal on 127.0.0.1:PORT through CTR750ViaDev, timed from the first to the last.
// Usage: command_loop PORT COUNT. Prints "cpp COUNT exchanges MS ms"; exit 1 on a failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "TR750ViaDev.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: command_loop PORT COUNT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    CTR750ViaDev device;
    if (device.DX_ConnectNet(1, "127.0.0.1", port, 0, 0) != DX_OK) {
        std::fprintf(stderr, "command_loop: cannot connect to 127.0.0.1:%d\n", port);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        uint16_t status = 0;
        uint32_t value = 0;
        if (device.DX_SendCommandToTM(1, 129, 0, &status, &value, 0) != DX_OK) {
            std::fprintf(stderr, "command_loop: exchange %d failed\n", i);
            device.DX_DisConnect();
            return 1;
        }
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    device.DX_DisConnect();
    std::printf("cpp %d exchanges %.3f ms\n", count, took.count());
    return 0;
}
