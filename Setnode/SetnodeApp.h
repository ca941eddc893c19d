// CSetnodeApp: the program with its window. Created in main (Qt needs the command line), it runs
// the window modally and the program ends when the window closes.
#pragma once

#include <QApplication>
#include <QIcon>
#include <optional>
#include <string>

#include "Prompts.h"

class CSetnodeApp : public QApplication {
    Q_OBJECT

public:
    CSetnodeApp(int& argc, char** argv);

    // Runs the window, with `file` loaded first when one is given; returns the program's exit
    // status.
    int InitInstance(const std::optional<std::string>& file = std::nullopt);
};

// The .tot file the program was started with to open in its window (the desktop passes one):
// a single argument that ends in .tot, or an existing file named with a folder. Commands and
// options are never taken for one.
std::optional<std::string> FileToOpen(int argc, const char* const* argv);

// Answers the first open question with the start file, then asks the user through `prompts`.
class CStartFilePrompts final : public ddx::CPrompts {
public:
    CStartFilePrompts(ddx::CPrompts& prompts, const std::string& file)
        : m_prompts(prompts), m_file(file) {}

    void Warning(QWidget* parent, const QString& caption, const QString& text) override;
    QString SaveFileName(QWidget* parent, const QString& filter) override;
    QStringList OpenFileNames(QWidget* parent, const QString& filter, bool multiple) override;

private:
    ddx::CPrompts& m_prompts;
    std::optional<std::string> m_file;
};

// The application icon, for the window and the About box.
QIcon SetnodeIcon();
