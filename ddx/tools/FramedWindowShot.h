// The picture of a framed top-level window as the screen shows it, for the tools that take the
// pictures in the documentation.
#pragma once

#include <QEventLoop>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace ddx {

// Serves events for `ms`.
inline void ServeEventsFor(int ms) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

// The window with its frame, grabbed from the screen. The screen can answer with less than the
// frame while the window manager is still busy, so the grab is tried again; now and then the
// picture comes back 1x1, and one smaller than the window shows none of it: then the window's
// own picture, without the frame, stands in.
inline QPixmap GrabFramedWindow(QWidget* window) {
    const QRect frame = window->frameGeometry();
    QPixmap shot;
    for (int attempt = 0; attempt < 5 && shot.size() != frame.size(); ++attempt) {
        ServeEventsFor(200);
        shot = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }
    if (shot.size() != frame.size() || shot.width() < window->width() ||
        shot.height() < window->height()) {
        shot = window->grab();
    }
    return shot;
}

}  // namespace ddx
