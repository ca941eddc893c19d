/*
 * Carries the host's connection settings between a HostSettings record and the profile. Both
 * directions walk the same two key tables with the address text between them, so a key added to a
 * table is both read and written. Limits act on reading alone; writing stores the record's values
 * as they are.
 */
#include "settings/HostSettings.h"

#include <iterator>
#include <string>

#include "platform/Profile.h"

namespace devlink {

namespace {

void ReadInts(const platform::Profile& ini, const HostIntKey* first, const HostIntKey* last,
              HostSettings& settings) {
    for (const HostIntKey* key = first; key != last; ++key) {
        int32_t& value = settings.*(key->member);
        // The member still holds its default and serves as the fallback for a missing key. A
        // CALLTYPE of 150 becomes 1, while a missing one stays 5.
        value = key->limit.Apply(ini.GetInt(kHostSection, key->name, value));
    }
}

void WriteInts(platform::Profile& ini, const HostIntKey* first, const HostIntKey* last,
               const HostSettings& settings) {
    for (const HostIntKey* key = first; key != last; ++key) {
        ini.SetInt(kHostSection, key->name, settings.*(key->member));
    }
}

}  // namespace

HostSettings ReadHostSettings(const platform::Profile& ini) {
    HostSettings settings;
    ReadInts(ini, std::begin(kKeysBeforeAddress), std::end(kKeysBeforeAddress), settings);
    CopyAddress(settings.m_szIpAddress,
                ini.GetString(kHostSection, kAddressKey, settings.m_szIpAddress, kMaxAddressChars));
    ReadInts(ini, std::begin(kKeysAfterAddress), std::end(kKeysAfterAddress), settings);
    return settings;
}

void WriteHostSettings(platform::Profile& ini, const HostSettings& settings) {
    WriteInts(ini, std::begin(kKeysBeforeAddress), std::end(kKeysBeforeAddress), settings);
    ini.SetString(kHostSection, kAddressKey, settings.m_szIpAddress);
    WriteInts(ini, std::begin(kKeysAfterAddress), std::end(kKeysAfterAddress), settings);
}

}  // namespace devlink
