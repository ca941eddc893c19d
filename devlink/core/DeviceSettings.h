// The device object's settings members, taken and stored as one record: the configuration file,
// the dialog and the defaults all go through here.
#pragma once

#include "TR750ViaDev.h"
#include "settings/HostSettings.h"

namespace devlink {

class DeviceSettings {
public:
    static HostSettings Of(const CTR750ViaDev& dev);
    static void Store(CTR750ViaDev& dev, const HostSettings& settings);

private:
    template <typename To, typename From>
    static void Copy(To& to, const From& from);
};

}  // namespace devlink
