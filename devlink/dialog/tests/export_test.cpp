// TM_ShowComPropertyDlgWindow through the real library and its dialog plug-in, on the offscreen
// platform: the dialog is driven as a user would, from the event loop it runs in.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <clocale>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "NetSim.h"
#include "ShowOutputs.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The export's outputs, for one device object.
struct Outputs : ShowOutputs {
    int32_t Show(CTR750ViaDev& device, int show) {
        return Run([&device](auto... args) { return device.TM_ShowComPropertyDlgWindow(args...); },
                   show);
    }
};

std::string Settings(int callType, const std::string& address, int port) {
    return "[TYPE]\nDEVICEID=7\nCOMMPORT=3\nBAUDRATE=57600\nIPADDRESS=" + address +
           "\nNETPORTNUM=" + std::to_string(port) +
           "\nNETPASSWORD=4321\nTIMEOUT=6000\nCALLTYPE=" + std::to_string(callType) + "\n";
}

void ExpectStored(const Outputs& out, const std::string& address, int port) {
    EXPECT_EQ(out.deviceId, 7);
    EXPECT_EQ(out.commPort, 3);
    EXPECT_EQ(out.baudRate, 57600);
    EXPECT_STREQ(out.ipAddress, address.c_str());
    EXPECT_EQ(out.netPort, port);
    EXPECT_EQ(out.netPassword, 4321);
    EXPECT_EQ(out.timeout, 6000);
    EXPECT_EQ(out.reserved, 0);
}

// A device object configured by a file of Settings(callType, address, port), and what its export
// gave last.
class ConfiguredDevice {
public:
    ConfiguredDevice(int callType, std::string address, int port)
        : m_address(std::move(address)), m_port(port) {
        testsupport::WriteFile(m_dir.File("device.ini"), Settings(callType, m_address, m_port));
        m_device.emplace(m_dir.File("device.ini").c_str());
    }

    CTR750ViaDev& Device() { return *m_device; }
    int32_t Show(int show) { return m_out.Show(*m_device, show); }
    // The outputs of the last Show are the file's settings.
    void ExpectTheFilesSettings() const { ExpectStored(m_out, m_address, m_port); }

private:
    TempDir m_dir;
    std::string m_address;
    int m_port;
    std::optional<CTR750ViaDev> m_device;
    Outputs m_out;
};

using windowtest::Control;
using windowtest::ModalDriver;

void Type(QWidget* dlg, const char* name, const QString& text) {
    windowtest::Type(Control(dlg, name), text);
}

void Click(QWidget* dlg, const char* name) {
    windowtest::Click(Control<QAbstractButton>(dlg, name));
}

// The host's application, of the kind `App`.
template <typename App = QApplication>
class HostApplication {
public:
    HostApplication() : m_app(m_argc, m_argv) {}

private:
    int m_argc = 1;
    char m_name[16] = "export_test";
    char* m_argv[2] = {m_name, nullptr};
    App m_app;
};

TEST(CommModeExportTest, ShowZeroGivesTheSettingsWithoutAWindow) {
    ConfiguredDevice configured(3, "10.1.2.3", 6001);
    EXPECT_EQ(configured.Show(0), 7);
    configured.ExpectTheFilesSettings();
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    // Every output may be left out.
    EXPECT_EQ(configured.Device().TM_ShowComPropertyDlgWindow(0, nullptr, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr, nullptr, nullptr),
              7);
}

// What the issue asks for: a host edits the settings in the dialog, then connects with them.
TEST(CommModeExportTest, SetSettingsThenOpenCommPortConnectsWithThem) {
    const HostApplication<> app;
    nettest::NetSim sim;
    const TempDir dir;
    const std::string ini = dir.File("host.ini");
    testsupport::WriteFile(ini, Settings(5, "192.168.0.9", 5005));
    {
        CTR750ViaDev device(ini.c_str());
        QString caption;
        const ModalDriver driver([&](QWidget* dlg) {
            caption = dlg->windowTitle();
            Click(dlg, "radioNetwork");
            Type(dlg, "editIpAddress", QStringLiteral("127.0.0.1"));
            Type(dlg, "editNetPort", QString::number(sim.Port()));
            Type(dlg, "editDeviceId", QStringLiteral("12"));
            Click(dlg, "buttonSet");
        });
        Outputs out;
        EXPECT_EQ(out.Show(device, 1), 12);
        EXPECT_EQ(caption, QStringLiteral("COMM Mode"));
        EXPECT_EQ(out.deviceId, 12);
        EXPECT_STREQ(out.ipAddress, "127.0.0.1");
        EXPECT_EQ(out.netPort, sim.Port());
        EXPECT_EQ(out.timeout, 6000);
        EXPECT_EQ(out.baudRate, 57600);

        ASSERT_EQ(device.TM_OpenCommPort(), DX_OK);
        EXPECT_TRUE(sim.WaitForConnections(1));  // TCP: the UDP box was clear
        uint16_t status = 0;
        uint32_t value = 0x1234;
        EXPECT_EQ(device.DX_SendCommandToTM(12, 129, 0, &status, &value, 1000), DX_OK);
        EXPECT_EQ(status, 1);
        device.DX_DisConnect();
        const std::vector<tmsim::Request> log = sim.State().Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].deviceId, 12);
        EXPECT_EQ(log[0].command, 129);
    }
    // Kept in the configuration file: a host started again connects the same way.
    CTR750ViaDev again(ini.c_str());
    Outputs out;
    EXPECT_EQ(out.Show(again, 0), 12);
    EXPECT_STREQ(out.ipAddress, "127.0.0.1");
    ASSERT_EQ(again.TM_OpenCommPort(), DX_OK);
    again.DX_DisConnect();
}

TEST(CommModeExportTest, CloseBoxAfterEditingLeavesTheObjectUnchanged) {
    const HostApplication<> app;
    const TempDir dir;
    const std::string ini = dir.File("close.ini");
    const std::string stored = Settings(1, "10.0.0.1", 5005);
    testsupport::WriteFile(ini, stored);
    {
        CTR750ViaDev device(ini.c_str());
        Outputs out;
        {
            const ModalDriver driver([&](QWidget* dlg) {
                Click(dlg, "radioNetwork");
                Type(dlg, "editIpAddress", QStringLiteral("10.9.9.9"));
                Type(dlg, "editDeviceId", QStringLiteral("99"));
                dlg->close();
            });
            EXPECT_EQ(out.Show(device, 1), 7);
        }
        ExpectStored(out, "10.0.0.1", 5005);
        // The next showing starts from the stored values again.
        QString shownAddress;
        const ModalDriver driver(
            [&](QWidget* dlg) { shownAddress = Control(dlg, "editIpAddress")->text(); });
        out.Show(device, 1);
        EXPECT_EQ(shownAddress, QStringLiteral("10.0.0.1"));
    }
    CTR750ViaDev again(ini.c_str());
    Outputs out;
    EXPECT_EQ(out.Show(again, 0), 7);
    ExpectStored(out, "10.0.0.1", 5005);
}

// A host without a Qt application gets one for the dialog's lifetime; its C locale stays. The
// test drives the dialog from a routine that the application runs as it starts.
bool g_driveFromPreRoutine = false;
QString g_preRoutineCaption;
std::optional<ModalDriver> g_preRoutineDriver;

void DriveTheDialog() {
    if (g_driveFromPreRoutine) {
        g_preRoutineDriver.emplace([](QWidget* dlg) {
            g_preRoutineCaption = dlg->windowTitle();
            Click(dlg, "radioSerial");
            Type(dlg, "editDeviceId", QStringLiteral("31"));
            Click(dlg, "buttonSet");
        });
    }
}

TEST(CommModeExportTest, WithoutAHostApplicationOneLivesForTheDialog) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const ScopedEnv utf8("LC_ALL", "C.UTF-8");
    // The host's own choice, whatever an earlier application here left.
    ASSERT_STREQ(std::setlocale(LC_ALL, "C"), "C");
    g_driveFromPreRoutine = true;
    qAddPreRoutine(DriveTheDialog);
    ConfiguredDevice configured(3, "10.1.2.3", 6001);
    for (int round = 0; round < 2; ++round) {
        g_preRoutineCaption.clear();
        Outputs out;
        EXPECT_EQ(out.Show(configured.Device(), 1), 31);
        g_preRoutineDriver.reset();
        EXPECT_EQ(g_preRoutineCaption, QStringLiteral("COMM Mode"));
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
        EXPECT_EQ(out.deviceId, 31);
        EXPECT_EQ(out.commPort, 3);
        EXPECT_STREQ(out.ipAddress, "10.1.2.3");
    }
    g_driveFromPreRoutine = false;
}

TEST(CommModeExportTest, ChineseUserGetsTheChineseForm) {
    const ScopedEnv all("LC_ALL", std::nullopt);
    const ScopedEnv messages("LC_MESSAGES", std::nullopt);
    const ScopedEnv language("LANGUAGE", std::nullopt);
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    const HostApplication<> app;
    CTR750ViaDev device;
    QString caption;
    QString deviceIdLabel;
    QString setButton;
    const ModalDriver driver([&](QWidget* dlg) {
        caption = dlg->windowTitle();
        deviceIdLabel = Control<QLabel>(dlg, "labelDeviceId")->text();
        setButton = Control<QAbstractButton>(dlg, "buttonSet")->text();
        Click(dlg, "buttonSet");
    });
    Outputs out;
    EXPECT_EQ(out.Show(device, 1), 1);
    EXPECT_EQ(caption, QStringLiteral("通讯方式"));
    EXPECT_EQ(deviceIdLabel, QStringLiteral("机号"));
    EXPECT_EQ(setButton, QStringLiteral("设置"));
    EXPECT_EQ(out.timeout, 5000);
}

// Shown from the host's event loop while no other window is open, the dialog is still not the
// host's last window: closing it leaves the host running.
TEST(CommModeExportTest, ClosingTheDialogLeavesTheHostRunning) {
    const HostApplication<> app;
    ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
    CTR750ViaDev device;
    int32_t result = -1;
    QTimer show;
    QTimer end;
    show.setSingleShot(true);
    QObject::connect(&show, &QTimer::timeout, &show, [&] {
        const ModalDriver driver([](QWidget* dlg) { dlg->close(); });
        Outputs out;
        result = out.Show(device, 1);
        end.start(50);
    });
    QObject::connect(&end, &QTimer::timeout, &end, [] { QCoreApplication::exit(42); });
    show.start(0);
    EXPECT_EQ(QApplication::exec(), 42);
    EXPECT_EQ(result, 1);
}

// Widgets live on the application's thread: called from another one, nothing is shown.
TEST(CommModeExportTest, OffTheApplicationsThreadNoWindowIsShown) {
    const HostApplication<> app;
    ConfiguredDevice configured(2, "10.4.4.4", 5005);
    int32_t result = 0;
    std::thread other([&] { result = configured.Show(1); });
    other.join();
    EXPECT_EQ(result, 7);
    configured.ExpectTheFilesSettings();
}

// A console Qt host cannot have widgets.
TEST(CommModeExportTest, ConsoleQtHostGetsTheSettingsWithoutAWindow) {
    const HostApplication<QCoreApplication> app;
    ConfiguredDevice configured(1, "10.5.5.5", 5005);
    EXPECT_EQ(configured.Show(1), 7);
    configured.ExpectTheFilesSettings();
}

}  // namespace
