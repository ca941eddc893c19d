#include "DisplayCheck.h"

#include <cstdlib>
#include <string_view>

#include "DisplayProbe.h"

namespace {

bool XServerAnswers(std::string& why) {
    const bool ok = display::XServerAnswers();
    if (!ok) {
        why = "cannot open the X display \"" + display::Env("DISPLAY") + "\"";
    }
    return ok;
}

bool WaylandAnswers(std::string& why) {
    const bool ok = display::WaylandAnswers();
    if (!ok) {
        why = "cannot open the Wayland display \"" + display::WaylandDisplayName() + "\"";
    }
    return ok;
}

// One platform of QT_QPA_PLATFORM ("name" or "name:options"); those without a display server of
// their own (offscreen, vnc, linuxfb, ...) are left to Qt.
bool PlatformAnswers(std::string_view platform, std::string& why) {
    const std::string_view name = platform.substr(0, platform.find(':'));
    if (name == "xcb") {
        return XServerAnswers(why);
    }
    if (name.starts_with("wayland")) {
        return WaylandAnswers(why);
    }
    return !name.empty();
}

}  // namespace

bool FindDisplay(std::string& why) {
    why.clear();
    const std::string platforms = display::Env("QT_QPA_PLATFORM");
    if (!platforms.empty()) {
        return display::AnyPlatformAnswers(platforms, [&why](std::string_view platform) {
            return PlatformAnswers(platform, why);
        });
    }
    std::string xWhy;
    if (!display::Env("DISPLAY").empty() && XServerAnswers(xWhy)) {
        return true;
    }
    if (!display::Env("WAYLAND_DISPLAY").empty() && WaylandAnswers(why)) {
        // Qt would try X first; the compositor is the one that answers.
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        why.clear();
        return true;
    }
    why = xWhy.empty() || why.empty() ? xWhy + why : xWhy + "; " + why;
    return false;
}
