#include "DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// An X server answers on DISPLAY and accepts us (authorisation included).
bool XServerAnswers(std::string& why) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!ok) {
        why = "cannot open the X display \"" + Env("DISPLAY") + "\"";
    }
    return ok;
}

// A Wayland compositor listens on the socket WAYLAND_DISPLAY names (under XDG_RUNTIME_DIR unless
// it is a path).
bool WaylandAnswers(std::string& why) {
    std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty()) {
        name = "wayland-0";
    }
    const std::string path = name.front() == '/' ? name : Env("XDG_RUNTIME_DIR") + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool ok = path.size() < sizeof address.sun_path;
    if (ok) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = fd >= 0 &&
             ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!ok) {
        why = "cannot open the Wayland display \"" + name + "\"";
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
    const std::string platforms = Env("QT_QPA_PLATFORM");
    if (!platforms.empty()) {
        // Qt tries a list separated by ';' in order.
        std::string_view rest = platforms;
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            if (PlatformAnswers(rest.substr(0, end), why)) {
                return true;
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return false;
    }
    std::string xWhy;
    if (!Env("DISPLAY").empty() && XServerAnswers(xWhy)) {
        return true;
    }
    if (!Env("WAYLAND_DISPLAY").empty() && WaylandAnswers(why)) {
        // Qt would try X first; the compositor is the one that answers.
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        why.clear();
        return true;
    }
    why = xWhy.empty() || why.empty() ? xWhy + why : xWhy + "; " + why;
    return false;
}
