// The prompts seam of the window tests: answers every question at once.
#pragma once

#include <QApplication>
#include <QCursor>
#include <QList>
#include <QStringList>
#include <functional>

#include "Prompts.h"

namespace windowtest {

// Answers every question at once with what the test scripted, and keeps what was asked.
class RecordingPrompts : public ddx::CPrompts {
public:
    void Warning(QWidget* /*parent*/, const QString& caption, const QString& text) override {
        warnings << text;
        captions << caption;
        const QCursor* cursor = QApplication::overrideCursor();
        cursors << (cursor != nullptr ? cursor->shape() : Qt::ArrowCursor);
        if (onWarning) {
            onWarning();
        }
    }
    QString SaveFileName(QWidget* /*parent*/, const QString& filter) override {
        saveFilters << filter;
        return saveAnswer;
    }
    QStringList OpenFileNames(QWidget* /*parent*/, const QString& filter, bool multiple) override {
        openFilters << filter;
        openMultiple = multiple;
        return openAnswer;
    }

    QStringList warnings;
    QStringList captions;  // empty: the application's name
    QList<Qt::CursorShape> cursors;
    std::function<void()> onWarning;
    QString saveAnswer;
    QStringList openAnswer;
    QStringList saveFilters;
    QStringList openFilters;
    bool openMultiple = false;
};

}  // namespace windowtest
