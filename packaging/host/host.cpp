// A host program built against an installed TR750ViaDev: one command to the terminal on the USB
// disk named by DEVLINK_UMS_DRIVES. Prints the header's version and the exchange's result.
#include <TR750ViaDev.h>

#include <cstdio>

int main() {
    std::printf("header %s\n", TR750VIADEV_VERSION);
    CTR750ViaDev device;
    const int32_t connect = device.DX_ConnectUMS(1);
    uint16_t status = 0;
    uint32_t value = 0;
    const int32_t command = device.DX_SendCommandToTM(1, 129, 0, &status, &value, 0);
    device.DX_DisConnect();
    std::printf("connect %d command %d status %u\n", connect, command, status);
    return connect == DX_OK && command == DX_OK ? 0 : 1;
}
