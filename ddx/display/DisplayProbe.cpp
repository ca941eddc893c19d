/*
 * Tests for a display by really connecting to it and hanging up at once, leaving nothing open and
 * no result remembered. The X11 probe goes through a library loaded at run time, the Wayland probe
 * through a plain Unix socket; both turn an obstacle on the way into false. The list walker is
 * tied to neither: its caller supplies the test for one entry.
 */
#include "DisplayProbe.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace display {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool XServerAnswers() {
    if (Env("DISPLAY").empty()) {
        return false;
    }
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr) {
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connectTo = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = false;
    if (connectTo != nullptr && hasError != nullptr && disconnect != nullptr) {
        // The null name makes xcb read DISPLAY itself. A failed attempt still yields an object, so
        // the error check decides.
        void* connection = connectTo(nullptr, nullptr);
        ok = connection != nullptr && hasError(connection) == 0;
        disconnect(connection);  // also for a failed one
    }
    dlclose(xcb);
    return ok;
}

std::string WaylandDisplayName() {
    std::string name = Env("WAYLAND_DISPLAY");
    return name.empty() ? "wayland-0" : name;
}

bool WaylandAnswers() {
    std::string path = WaylandDisplayName();
    // The fallback name keeps path from being empty, so front() is valid.
    if (path.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            return false;
        }
        path = runtime + '/' + path;
    }
    sockaddr_un address{};
    // Equality is refused too: the zeroed address must keep a final zero byte after the copied
    // path.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool AnyPlatformAnswers(std::string_view platforms,
                        const std::function<bool(std::string_view)>& answers) {
    while (!platforms.empty()) {
        const size_t end = platforms.find(';');
        if (answers(platforms.substr(0, end))) {
            return true;
        }
        // "a;;b" passes on a, an empty entry and b; "a;" stops after a.
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
    }
    return false;
}

}  // namespace display
