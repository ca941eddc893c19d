// The window against a silent terminal (see window_slow_test.cpp).
#pragma once

#include <QObject>

class WindowSlowTest : public QObject {
    Q_OBJECT

private slots:
    void getFromASilentTerminalEndsWithinTheTimeOut();
};
