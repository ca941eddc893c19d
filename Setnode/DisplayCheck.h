// Whether the window can be shown here, found out before Qt starts: Qt ends the program when the
// platform it picks cannot reach its display, and the program must fall back to its usage
// instead.
#pragma once

#include <string>

// True when the Qt platform that would be used (QT_QPA_PLATFORM, else the X display in DISPLAY or
// the Wayland display in WAYLAND_DISPLAY) can be reached; an X server or Wayland compositor is
// asked for a connection, which is closed again. False with `why` empty when no display is named
// at all, or with `why` saying which display did not answer.
bool FindDisplay(std::string& why);
