// CNetLink: a terminal over TCP or UDP (connection types 2 and 3).
//
// Not built yet: every operation fails, so network connects report a failed connect.
#pragma once

#include <cstdint>

#include "TR750ViaDev.h"

class CNetLink {
public:
    int Open(const char* address, int32_t port, int32_t timeout, int32_t udp);
    int Close();
    int SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                    uint32_t* value, uint32_t timeout, int32_t waitReply);
    int ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t timeout, int32_t blockSize,
                 HPROGRESSWND progressWindow);
    int WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                  uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                  int32_t blockSize, HPROGRESSWND progressWindow);
    int PowerOn() { return 1; }
    int PowerOff(int32_t deviceId, int32_t command);
    // Replaces the host name in `name` by its dotted address; 0 when name resolution is
    // unavailable.
    static int ResolveAddress(char* name);
};
