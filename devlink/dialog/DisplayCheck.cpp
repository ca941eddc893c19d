/*
 * Decides whether Qt could start a platform here, without starting one. The candidates come from
 * QT_QPA_PLATFORM or, when that is empty, from the session's variables, and go to
 * AnyPlatformAnswers with PlatformStarts as the test of one entry. That test wants an installed
 * plug-in file first and then, for X11 and Wayland, a display server that answers.
 */
#include "DisplayCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <string>
#include <string_view>

#include "DisplayProbe.h"

namespace dialog {

namespace {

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

bool PlatformStarts(std::string_view entry) {
    // Options after the first colon are not part of the key: "xcb:option" is looked up as "xcb".
    const QString key = QString::fromLocal8Bit(entry.data(), static_cast<qsizetype>(entry.size()))
                            .section(QLatin1Char(':'), 0, 0)
                            .trimmed();
    if (key.isEmpty() || !PluginInstalled(key)) {
        return false;
    }
    if (key == QLatin1String("xcb")) {
        return display::XServerAnswers();
    }
    if (key.startsWith(QLatin1String("wayland"))) {
        return display::WaylandAnswers();
    }
    // Platforms without a display server (offscreen, minimal, a frame buffer) are the user's
    // own explicit choice.
    return true;
}

}  // namespace

bool CanShowWindows() {
    std::string candidates = display::Env("QT_QPA_PLATFORM");
    if (candidates.empty()) {
        if (!display::Env("WAYLAND_DISPLAY").empty() ||
            display::Env("XDG_SESSION_TYPE") == "wayland") {
            // The semicolon separates entries: a Wayland session gives "wayland;xcb", another one
            // just "xcb".
            candidates = "wayland;";
        }
        candidates += "xcb";
    }
    return display::AnyPlatformAnswers(candidates, PlatformStarts);
}

}  // namespace dialog
