// USB serial port search: not built yet, so no port is ever found.
#include "TR750ViaDev.h"

int32_t CTR750ViaDev::FindUsbSerialPort() { return -1; }
