// The plug-in's entry: runs the "COMM Mode" dialog in the host's Qt application, or in one of its
// own for the dialog's lifetime when the host has none; shows nothing where no window can be.
#include <QApplication>
#include <QThread>
#include <clocale>
#include <string>

#include "CommModeLanguage.h"
#include "DisplayCheck.h"
#include "Prompts.h"
#include "TR750ViaDeviceDlg.h"
#include "dialog/CommModeSettings.h"

namespace {

using dialog::CommModeSettings;

// Qt sets the process's C locale from the environment; the host's own setting comes back.
class KeepCLocale {
public:
    KeepCLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        m_saved = current != nullptr ? current : "C";
    }
    ~KeepCLocale() { std::setlocale(LC_ALL, m_saved.c_str()); }
    KeepCLocale(const KeepCLocale&) = delete;
    KeepCLocale& operator=(const KeepCLocale&) = delete;

private:
    std::string m_saved;
};

int32_t RunModal(CommModeSettings& settings) {
    ddx::CWidgetPrompts prompts;
    CTR750ViaDeviceDlg dlg(prompts, dialog::UserCommModeLanguage());
    dlg.SetSettings(settings.values);
    if (dlg.exec() != QDialog::Accepted) {
        return dialog::kCommModeCancelled;
    }
    settings.values = dlg.Settings();
    return dialog::kCommModeSet;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t TR750ViaDev_RunCommModeDialog_v1(
    CommModeSettings* settings) {
    if (settings == nullptr || settings->size != sizeof(CommModeSettings)) {
        return dialog::kCommModeNoWindow;
    }
    if (QCoreApplication* host = QCoreApplication::instance()) {
        // Widgets need a widget application, on its own thread.
        if (qobject_cast<QApplication*>(host) == nullptr ||
            QThread::currentThread() != host->thread()) {
            return dialog::kCommModeNoWindow;
        }
        return RunModal(*settings);
    }
    if (!dialog::CanShowWindows()) {
        return dialog::kCommModeNoWindow;
    }
    const KeepCLocale keepLocale;
    static int argc = 1;
    static char name[] = "TR750ViaDev";
    static char* argv[] = {name, nullptr};
    const QApplication app(argc, argv);
    return RunModal(*settings);
}
