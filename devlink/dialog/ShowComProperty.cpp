// TM_ShowComPropertyDlgWindow: the connection settings dialog, or, without a window, the
// settings as they stand.
#include "TR750ViaDev.h"
#include "core/DeviceSettings.h"
#include "core/Operation.h"
#include "dialog/DialogPlugin.h"

namespace {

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
        settings.values = devlink::DeviceSettings::Of(*this);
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
            devlink::DeviceSettings::Store(*this, settings.values);
        }
    }
    Put(deviceId, m_nDeviceId);
    Put(commPort, m_nCommPort);
    Put(baudRate, m_nBaudRate);
    if (ipAddress != nullptr) {
        // The caller's buffer holds 256 bytes; the stored address never needs more.
        devlink::CopyAddress(ipAddress, devlink::AddressOf(m_szIpAddress));
    }
    Put(netPort, m_nNetPort);
    Put(netPassword, m_nNetPassword);
    Put(timeout, m_nTimeout);
    Put(reserved, m_nReserved);
    return m_nDeviceId;
}
