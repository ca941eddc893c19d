// TM_ShowComPropertyDlgWindow: the connection settings dialog, or, without a window, the
// settings as they stand.
#include <algorithm>
#include <cstring>

#include "TR750ViaDev.h"
#include "core/Operation.h"
#include "dialog/DialogPlugin.h"

namespace {

// Copies at most size - 1 characters and the terminating zero.
void CopyAddress(char* dest, size_t size, const char* text) {
    const size_t n = strnlen(text, size - 1);
    std::memcpy(dest, text, n);
    dest[n] = 0;
}

void Put(int32_t* out, int32_t value) {
    if (out != nullptr) {
        *out = value;
    }
}

}  // namespace

int32_t CTR750ViaDev::TM_ShowComPropertyDlgWindow(int show, int32_t* deviceId, int32_t* commPort,
                                                  int32_t* baudRate, char* ipAddress,
                                                  int32_t* netPort, int32_t* netPassword,
                                                  int32_t* timeout, int32_t* reserved) {
    if (show != 0) {
        dialog::CommModeSettings settings;
        settings.m_nCallType = m_nCallType;
        settings.m_nDeviceId = m_nDeviceId;
        settings.m_nCommPort = m_nCommPort;
        settings.m_nBaudRate = m_nBaudRate;
        CopyAddress(settings.m_szIpAddress, sizeof settings.m_szIpAddress, m_szIpAddress);
        settings.m_nNetPort = m_nNetPort;
        settings.m_nNetPassword = m_nNetPassword;
        settings.m_nTimeout = m_nTimeout;
        const dialog::CommModeResult shown = dialog::ShowCommModeDialog(settings);
        // The dialog takes no lock, so its record is written directly.
        if (shown == dialog::kCommModeNoWindow) {
            devlink::RecordFailure(this, 0, DX_CAUSE_ABSENT,
                                   "the COMM Mode dialog could not be shown: no display, or its "
                                   "plug-in is missing");
        } else {
            devlink::RecordFailure(this, DX_OK, DX_CAUSE_NONE, "");
        }
        if (shown == dialog::kCommModeSet) {
            m_nCallType = settings.m_nCallType;
            m_nDeviceId = settings.m_nDeviceId;
            m_nCommPort = settings.m_nCommPort;
            m_nBaudRate = settings.m_nBaudRate;
            CopyAddress(m_szIpAddress, sizeof m_szIpAddress, settings.m_szIpAddress);
            m_nNetPort = settings.m_nNetPort;
            m_nNetPassword = settings.m_nNetPassword;
            m_nTimeout = settings.m_nTimeout;
        }
    }
    Put(deviceId, m_nDeviceId);
    Put(commPort, m_nCommPort);
    Put(baudRate, m_nBaudRate);
    if (ipAddress != nullptr) {
        // The caller's buffer holds 256 bytes; the stored address never needs more.
        CopyAddress(ipAddress, sizeof m_szIpAddress, m_szIpAddress);
    }
    Put(netPort, m_nNetPort);
    Put(netPassword, m_nNetPassword);
    Put(timeout, m_nTimeout);
    Put(reserved, m_nReserved);
    return m_nDeviceId;
}
