// Whether Qt can open a window here. Qt ends the process when none of its platforms can start,
// so a library that shows a window in someone else's process asks first.
#pragma once

namespace dialog {

// True when one of the platforms Qt would try (QT_QPA_PLATFORM, else Wayland and X11 as the
// session names them) can start: its plug-in is installed and, for X11 and Wayland, the display
// server answers.
bool CanShowWindows();

}  // namespace dialog
