#include "serial/SerialLink.h"

int CSerialLink::Open(int32_t, int32_t, const char*, int32_t, int32_t) { return 0; }
int CSerialLink::Close() { return 1; }
int CSerialLink::SendCommand(int32_t, int32_t, uint32_t, uint16_t*, uint32_t*, uint32_t) {
    return 0;
}
int CSerialLink::ReadData(void*, uint32_t, int32_t, int32_t, uint32_t, uint16_t*, uint32_t*,
                          uint32_t, int32_t, HPROGRESSWND) {
    return 0;
}
int CSerialLink::WriteData(const void*, uint32_t, int32_t, int32_t, uint32_t, uint16_t*,
                           uint32_t*, uint32_t, int32_t, HPROGRESSWND) {
    return 0;
}
int CSerialLink::PowerOn() { return 0; }
int CSerialLink::PowerOff(int32_t, int32_t) { return 0; }
