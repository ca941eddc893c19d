#include "SetnodeApp.h"

#include <QFile>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "Prompts.h"
#include "SetnodeDlg.h"

CSetnodeApp::CSetnodeApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Message boxes take the program's name as their caption: "Setnode".
    setWindowIcon(SetnodeIcon());
    setDesktopFileName(QStringLiteral("setnode"));
}

int CSetnodeApp::InitInstance(const std::optional<std::string>& file) {
    ddx::CWidgetPrompts widgetPrompts;
    CStartFilePrompts startPrompts(widgetPrompts, file.value_or(""));
    ddx::CPrompts& prompts = file ? static_cast<ddx::CPrompts&>(startPrompts) : widgetPrompts;
    CSetnodeDlg dlg(prompts);
    if (file) {
        dlg.OnLoad();
    }
    dlg.exec();
    return 0;
}

std::optional<std::string> FileToOpen(int argc, const char* const* argv) {
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        return std::nullopt;
    }
    const std::string_view arg(argv[1]);
    const bool totName =
        arg.size() > 4 && QString::fromLocal8Bit(arg.substr(arg.size() - 4))
                                  .compare(QLatin1String(".tot"), Qt::CaseInsensitive) == 0;
    std::error_code ec;
    const bool fileInFolder =
        arg.find('/') != std::string_view::npos && std::filesystem::is_regular_file(arg, ec);
    if (!totName && !fileInFolder) {
        return std::nullopt;
    }
    return std::string(arg);
}

void CStartFilePrompts::Warning(QWidget* parent, const QString& caption, const QString& text) {
    m_prompts.Warning(parent, caption, text);
}

QString CStartFilePrompts::SaveFileName(QWidget* parent, const QString& filter) {
    return m_prompts.SaveFileName(parent, filter);
}

QStringList CStartFilePrompts::OpenFileNames(QWidget* parent, const QString& filter,
                                             bool multiple) {
    if (m_file) {
        const QString file = QFile::decodeName(QByteArray::fromStdString(*m_file));
        m_file.reset();
        return {file};
    }
    return m_prompts.OpenFileNames(parent, filter, multiple);
}

QIcon SetnodeIcon() {
    // The sizes title bars and task bars use: the window system is sent every size the icon
    // holds, and one large picture alone can exceed what it takes in one request.
    const QPixmap source(QStringLiteral(":/setnode/setnode.png"));
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        icon.addPixmap(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return icon;
}

// Meta-object code of the class in the header: compiled here rather than in a unit of its own
// that would parse Qt once more.
#include "moc_SetnodeApp.cpp"
