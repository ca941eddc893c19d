// What crosses between the device library and the "COMM Mode" dialog plug-in: the settings copy
// and the plug-in's one entry point. Plain C layout, so that the library needs nothing of Qt.
#pragma once

#include <cstdint>
#include <type_traits>

#include "settings/HostSettings.h"

namespace dialog {

// The settings copy the dialog edits, with the device object's meanings.
struct CommModeSettings {
    uint32_t size = sizeof(CommModeSettings);  // a plug-in of another layout refuses it
    devlink::HostSettings values;
};
static_assert(std::is_standard_layout_v<CommModeSettings> &&
              std::is_trivially_copyable_v<CommModeSettings>);

// How a showing ended.
enum CommModeResult : int32_t {
    kCommModeNoWindow = -1,  // nothing could be shown here (no display, no plug-in, no Qt)
    kCommModeCancelled = 0,  // closed without Set: the settings are unchanged
    kCommModeSet = 1,        // ended through Set: the settings hold what it took
};

// The plug-in's entry: runs the dialog modally on `settings`.
using CommModeEntry = int32_t (*)(CommModeSettings* settings);
inline constexpr const char* kCommModeEntryName = "TR750ViaDev_RunCommModeDialog_v1";
// The plug-in, in a folder of this name beside the library.
inline constexpr const char* kCommModePluginFolder = "TR750ViaDev";
inline constexpr const char* kCommModePluginFile = "libTR750ViaDevDialog.so";

}  // namespace dialog
