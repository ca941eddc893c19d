// The plug-in's entry: runs the "COMM Mode" dialog in the host's Qt application, or in one of its
// own for the dialog's lifetime when the host has none; shows nothing where no window can be.
#include <QApplication>
#include <QThread>
#include <clocale>
#include <cstring>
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
    dlg.m_nCallType = settings.m_nCallType;
    dlg.m_nDeviceId = settings.m_nDeviceId;
    dlg.m_nCommPort = settings.m_nCommPort;
    dlg.m_nBaudRate = settings.m_nBaudRate;
    dlg.m_strIpAddress.assign(settings.m_szIpAddress,
                              strnlen(settings.m_szIpAddress, sizeof settings.m_szIpAddress - 1));
    dlg.m_nNetPort = settings.m_nNetPort;
    dlg.m_nNetPassword = settings.m_nNetPassword;
    dlg.m_nTimeout = settings.m_nTimeout;
    if (dlg.exec() != QDialog::Accepted) {
        return dialog::kCommModeCancelled;
    }
    settings.m_nCallType = dlg.m_nCallType;
    settings.m_nDeviceId = dlg.m_nDeviceId;
    settings.m_nCommPort = dlg.m_nCommPort;
    settings.m_nBaudRate = dlg.m_nBaudRate;
    // The field takes no more than fits; cut all the same rather than overrun.
    const size_t n = std::min(dlg.m_strIpAddress.size(), sizeof settings.m_szIpAddress - 1);
    std::memcpy(settings.m_szIpAddress, dlg.m_strIpAddress.data(), n);
    settings.m_szIpAddress[n] = 0;
    settings.m_nNetPort = dlg.m_nNetPort;
    settings.m_nNetPassword = dlg.m_nNetPassword;
    settings.m_nTimeout = dlg.m_nTimeout;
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
