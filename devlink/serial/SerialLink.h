// CSerialLink: a terminal on a COM port or a USB serial port (connection types 1 and 4).
//
// Not built yet: every operation fails, so serial connects report a failed connect.
#pragma once

#include <cstdint>

#include "TR750ViaDev.h"

class CSerialLink {
public:
    int Open(int32_t port, int32_t modem, const char* phoneNumber, int32_t dialWait,
             int32_t timeout);
    int Close();
    int SendCommand(int32_t deviceId, int32_t command, uint32_t param, uint16_t* status,
                    uint32_t* value, uint32_t timeout);
    int ReadData(void* buffer, uint32_t length, int32_t deviceId, int32_t command, uint32_t param,
                 uint16_t* status, uint32_t* value, uint32_t timeout, int32_t blockSize,
                 HPROGRESSWND progressWindow);
    int WriteData(const void* buffer, uint32_t length, int32_t deviceId, int32_t command,
                  uint32_t param, uint16_t* status, uint32_t* value, uint32_t timeout,
                  int32_t blockSize, HPROGRESSWND progressWindow);
    int PowerOn();
    int PowerOff(int32_t deviceId, int32_t command);

    int32_t m_bSmallWrites = 0;
};
