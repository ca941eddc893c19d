// Shows the "COMM Mode" dialog through its plug-in, which is loaded on first use so that the
// library itself links no Qt: a host without Qt (or without the plug-in) only never sees the
// window.
#pragma once

#include "dialog/CommModeSettings.h"

namespace dialog {

// Runs the dialog on `settings`; kCommModeNoWindow when the plug-in cannot be loaded or shows
// nothing.
CommModeResult ShowCommModeDialog(CommModeSettings& settings);

}  // namespace dialog
