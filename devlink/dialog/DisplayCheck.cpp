#include "DisplayCheck.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dialog {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// xcb is loaded, not linked: its absence only means that X11 is not there.
bool X11Answers() {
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
        void* connection = connectTo(nullptr, nullptr);
        ok = connection != nullptr && hasError(connection) == 0;
        disconnect(connection);  // also for a failed one
    }
    dlclose(xcb);
    return ok;
}

bool WaylandAnswers() {
    std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty()) {
        name = "wayland-0";
    }
    if (name[0] != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            return false;
        }
        name = runtime + '/' + name;
    }
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A platform plug-in file for `key` ("xcb" is libqxcb.so, "wayland" any libqwayland*.so).
bool PluginInstalled(const QString& key) {
    QStringList folders = QCoreApplication::libraryPaths();
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    const QString pattern = QStringLiteral("libq") + key + QLatin1Char('*');
    for (const QString& folder : folders) {
        const QDir platforms(folder + QStringLiteral("/platforms"));
        if (!platforms.entryList({pattern}, QDir::Files).isEmpty()) {
            return true;
        }
    }
    return false;
}

bool PlatformStarts(const QString& entry) {
    const QString key = entry.section(QLatin1Char(':'), 0, 0).trimmed();
    if (key.isEmpty() || !PluginInstalled(key)) {
        return false;
    }
    if (key == QLatin1String("xcb")) {
        return X11Answers();
    }
    if (key.startsWith(QLatin1String("wayland"))) {
        return WaylandAnswers();
    }
    // Platforms without a display server (offscreen, minimal, a frame buffer) are the user's
    // own explicit choice.
    return true;
}

}  // namespace

bool CanShowWindows() {
    QStringList candidates;
    const QString chosen = QString::fromLocal8Bit(Env("QT_QPA_PLATFORM").c_str());
    if (!chosen.isEmpty()) {
        candidates = chosen.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    } else {
        if (!Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland") {
            candidates << QStringLiteral("wayland");
        }
        candidates << QStringLiteral("xcb");
    }
    for (const QString& candidate : candidates) {
        if (PlatformStarts(candidate)) {
            return true;
        }
    }
    return false;
}

}  // namespace dialog
