#include "core/DeviceSettings.h"

namespace devlink {

HostSettings DeviceSettings::Of(const CTR750ViaDev& dev) {
    HostSettings settings;
    settings.m_nDeviceId = dev.m_nDeviceId;
    settings.m_nCommPort = dev.m_nCommPort;
    settings.m_nBaudRate = dev.m_nBaudRate;
    CopyAddress(settings.m_szIpAddress, AddressOf(dev.m_szIpAddress));
    settings.m_nNetPort = dev.m_nNetPort;
    settings.m_nNetPassword = dev.m_nNetPassword;
    settings.m_nTimeout = dev.m_nTimeout;
    settings.m_nCallType = dev.m_nCallType;
    return settings;
}

void DeviceSettings::Store(CTR750ViaDev& dev, const HostSettings& settings) {
    dev.m_nDeviceId = settings.m_nDeviceId;
    dev.m_nCommPort = settings.m_nCommPort;
    dev.m_nBaudRate = settings.m_nBaudRate;
    CopyAddress(dev.m_szIpAddress, AddressOf(settings.m_szIpAddress));
    dev.m_nNetPort = settings.m_nNetPort;
    dev.m_nNetPassword = settings.m_nNetPassword;
    dev.m_nTimeout = settings.m_nTimeout;
    dev.m_nCallType = settings.m_nCallType;
}

}  // namespace devlink
