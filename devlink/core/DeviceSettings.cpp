#include "core/DeviceSettings.h"

namespace devlink {

// The members carry the same names on both sides, so one walk serves both directions.
template <typename To, typename From>
void DeviceSettings::Copy(To& to, const From& from) {
    to.m_nDeviceId = from.m_nDeviceId;
    to.m_nCommPort = from.m_nCommPort;
    to.m_nBaudRate = from.m_nBaudRate;
    CopyAddress(to.m_szIpAddress, AddressOf(from.m_szIpAddress));
    to.m_nNetPort = from.m_nNetPort;
    to.m_nNetPassword = from.m_nNetPassword;
    to.m_nTimeout = from.m_nTimeout;
    to.m_nCallType = from.m_nCallType;
}

HostSettings DeviceSettings::Of(const CTR750ViaDev& dev) {
    HostSettings settings;
    Copy(settings, dev);
    return settings;
}

void DeviceSettings::Store(CTR750ViaDev& dev, const HostSettings& settings) {
    Copy(dev, settings);
}

}  // namespace devlink
