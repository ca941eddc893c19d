// Whether a display server answers, asked before Qt starts: Qt ends the process when the platform
// it picks cannot reach its display. Plain C++ (no Qt), for Setnode and for the dialog plug-in
// that shows its window in someone else's process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace display {

// The variable's value, empty when it is not set.
std::string Env(const char* name);

// An X server answers on DISPLAY and accepts us (authorisation included). xcb is loaded, not
// linked: its absence only means that X11 is not there.
bool XServerAnswers();

// The display WAYLAND_DISPLAY names, "wayland-0" when it names none.
std::string WaylandDisplayName();

// A Wayland compositor listens on the socket of WaylandDisplayName() (under XDG_RUNTIME_DIR
// unless it is a path).
bool WaylandAnswers();

// Walks a QT_QPA_PLATFORM list (entries separated by ';', tried in order, as Qt does) until
// `answers` holds for one entry; empty entries are passed on too.
bool AnyPlatformAnswers(std::string_view platforms,
                        const std::function<bool(std::string_view)>& answers);

}  // namespace display
