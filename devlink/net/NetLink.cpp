#include "net/NetLink.h"

int CNetLink::Open(const char*, int32_t, int32_t, int32_t) { return 0; }
int CNetLink::Close() { return 1; }
int CNetLink::SendCommand(int32_t, int32_t, uint32_t, uint16_t*, uint32_t*, uint32_t, int32_t) {
    return 0;
}
int CNetLink::ReadData(void*, uint32_t, int32_t, int32_t, uint32_t, uint16_t*, uint32_t*, uint32_t,
                       int32_t, HPROGRESSWND) {
    return 0;
}
int CNetLink::WriteData(const void*, uint32_t, int32_t, int32_t, uint32_t, uint16_t*, uint32_t*,
                        uint32_t, int32_t, HPROGRESSWND) {
    return 0;
}
int CNetLink::PowerOff(int32_t, int32_t) { return 0; }
int CNetLink::ResolveAddress(char*) { return 0; }
