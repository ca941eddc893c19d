// The library in a host without Qt: loaded with dlopen, as such a host would, it pulls in no Qt,
// connects and exchanges, and shows nothing (but still reports the settings) where its dialog
// plug-in or a display is missing. The plug-in is found beside the library, also when the
// library is reached through its installed links.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BuiltFile.h"
#include "NetSim.h"
#include "ShowOutputs.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::InChild;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// CTR750ViaDev's members as the loader finds them (Itanium C++ ABI names).
using Construct = void (*)(void* self, const char* iniFile);
using Destroy = void (*)(void* self);
using OpenCommPort = int32_t (*)(void* self, int32_t unused);
using SendCommand = int32_t (*)(void* self, int32_t deviceId, int32_t command, uint32_t param,
                                uint16_t* status, uint32_t* value, uint32_t timeout);
using Disconnect = void (*)(void* self, int32_t unused);
using Show = int32_t (*)(void* self, int show, int32_t* deviceId, int32_t* commPort,
                         int32_t* baudRate, char* ipAddress, int32_t* netPort, int32_t* netPassword,
                         int32_t* timeout, int32_t* reserved);

// One device object of a library loaded from `path`.
class LoadedDevice {
public:
    LoadedDevice(const std::string& path, const std::string& ini) {
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        m_destroy = Symbol<Destroy>("_ZN12CTR750ViaDevD1Ev");
        m_show =
            Symbol<Show>("_ZN12CTR750ViaDev27TM_ShowComPropertyDlgWindowEiPiS0_S0_PcS0_S0_S0_S0_");
        m_open = Symbol<OpenCommPort>("_ZN12CTR750ViaDev15TM_OpenCommPortEi");
        m_send = Symbol<SendCommand>("_ZN12CTR750ViaDev18DX_SendCommandToTMEiijPtPjj");
        m_disconnect = Symbol<Disconnect>("_ZN12CTR750ViaDev13DX_DisConnectEi");
        Symbol<Construct>("_ZN12CTR750ViaDevC1EPKc")(m_object.data(), ini.c_str());
    }
    ~LoadedDevice() {
        if (m_destroy != nullptr) {
            m_destroy(m_object.data());
        }
    }
    LoadedDevice(const LoadedDevice&) = delete;
    LoadedDevice& operator=(const LoadedDevice&) = delete;

    bool Loaded() const { return m_destroy != nullptr; }

    ShowOutputs ShowDialog(int show) {
        ShowOutputs o;
        o.Run([this](auto... args) { return m_show(m_object.data(), args...); }, show);
        return o;
    }
    int32_t OpenComm() { return m_open(m_object.data(), 0); }
    int32_t Command(int32_t command, uint16_t* status) {
        uint32_t value = 0;
        return m_send(m_object.data(), 4, command, 0, status, &value, 1000);
    }
    void DisConnect() { m_disconnect(m_object.data(), 0); }

private:
    template <typename F>
    F Symbol(const char* name) {
        auto* symbol = reinterpret_cast<F>(dlsym(m_library, name));
        if (symbol == nullptr) {
            ADD_FAILURE() << "no " << name;
        }
        return symbol;
    }

    void* m_library = nullptr;
    // Larger than the object; suitably aligned.
    alignas(std::max_align_t) std::array<unsigned char, 16384> m_object{};
    Destroy m_destroy = nullptr;
    Show m_show = nullptr;
    OpenCommPort m_open = nullptr;
    SendCommand m_send = nullptr;
    Disconnect m_disconnect = nullptr;
};

// The files of every object mapped into this process.
std::vector<std::string> LoadedObjects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

bool QtLoaded() {
    for (const std::string& name : LoadedObjects()) {
        if (name.find("libQt6") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool Loaded(const std::string& path) {
    for (const std::string& name : LoadedObjects()) {
        if (name == path) {
            return true;
        }
    }
    return false;
}

std::string Settings(int callType, int port) {
    return "[TYPE]\nDEVICEID=4\nCOMMPORT=2\nBAUDRATE=19200\nIPADDRESS=127.0.0.1\nNETPORTNUM=" +
           std::to_string(port) +
           "\nNETPASSWORD=55\nTIMEOUT=5000\nCALLTYPE=" + std::to_string(callType) + "\n";
}

// The stored settings came back, and the result is the terminal number.
bool ReportsTheSettings(const ShowOutputs& o, int port) {
    return o.result == 4 && o.deviceId == 4 && o.commPort == 2 && o.baudRate == 19200 &&
           std::strcmp(o.ipAddress, "127.0.0.1") == 0 && o.netPort == port && o.netPassword == 55 &&
           o.timeout == 5000 && o.reserved == 0;
}

// No display of any kind: Qt would end the process rather than start.
struct NoDisplay {
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
    ScopedEnv platform{"QT_QPA_PLATFORM", std::nullopt};
};

// A library folder laid out as installed: the library behind its links, the plug-in in its
// folder (or, with `plugin` empty, none; with `plugin` "garbage", a file that is no library).
class InstalledLibrary {
public:
    explicit InstalledLibrary(const std::string& plugin) {
        const fs::path lib = m_dir.Path() / "lib";
        fs::create_directories(lib);
        fs::copy_file(fs::canonical(testsupport::BuiltFile(DEVLINK_LIBRARY_PATH)),
                      lib / "libTR750ViaDev.so.1.0");
        fs::create_symlink("libTR750ViaDev.so.1.0", lib / "libTR750ViaDev.so.1");
        fs::create_symlink("libTR750ViaDev.so.1", lib / "libTR750ViaDev.so");
        if (!plugin.empty()) {
            fs::create_directories(lib / "TR750ViaDev");
            m_plugin = lib / "TR750ViaDev" / "libTR750ViaDevDialog.so";
            if (plugin == "garbage") {
                testsupport::WriteFile(m_plugin, "not a library\n");
            } else {
                fs::copy_file(plugin, m_plugin);
            }
        }
        m_library = lib / "libTR750ViaDev.so";
        m_ini = m_dir.File("host.ini");
    }
    const std::string& Library() const { return m_library; }
    const std::string& Plugin() const { return m_plugin; }
    const std::string& Ini() const { return m_ini; }

private:
    TempDir m_dir;
    std::string m_library;
    std::string m_plugin;
    std::string m_ini;
};

TEST(CommModeLoaderTest, TheLibraryAloneLoadsNoQtAndConnects) {
    nettest::NetSim sim;
    const TempDir dir;
    testsupport::WriteFile(dir.File("host.ini"), Settings(2, sim.Port()));
    // In a child, so that nothing an earlier test loaded is counted.
    EXPECT_EQ(InChild([&] {
                  if (QtLoaded()) {
                      return 10;
                  }
                  LoadedDevice device(testsupport::BuiltFile(DEVLINK_LIBRARY_PATH),
                                      dir.File("host.ini"));
                  if (!device.Loaded() || QtLoaded()) {
                      return 11;
                  }
                  if (!ReportsTheSettings(device.ShowDialog(0), sim.Port())) {
                      return 12;
                  }
                  uint16_t status = 0;
                  if (device.OpenComm() != 1 || device.Command(129, &status) != 1 || status != 1) {
                      return 13;
                  }
                  device.DisConnect();
                  return QtLoaded() ? 14 : 0;
              }),
              0);
}

TEST(CommModeLoaderTest, WithoutAUsablePluginShowingGivesTheSettings) {
    for (const std::string plugin : {"", "garbage"}) {
        SCOPED_TRACE(plugin.empty() ? "no plug-in" : "broken plug-in");
        const InstalledLibrary installed(plugin);
        testsupport::WriteFile(installed.Ini(), Settings(3, 5005));
        // A platform that would show a window at once, were the dialog there.
        const ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
        EXPECT_EQ(InChild([&] {
                      LoadedDevice device(installed.Library(), installed.Ini());
                      if (!device.Loaded() || !ReportsTheSettings(device.ShowDialog(1), 5005)) {
                          return 20;
                      }
                      return QtLoaded() ? 21 : 0;
                  }),
                  0);
    }
}

TEST(CommModeLoaderTest, InstalledLibraryFindsThePluginBesideItself) {
    const InstalledLibrary installed(testsupport::BuiltFile(DEVLINK_DIALOG_PLUGIN_PATH));
    testsupport::WriteFile(installed.Ini(), Settings(1, 5005));
    const NoDisplay none;
    EXPECT_EQ(InChild([&] {
                  LoadedDevice device(installed.Library(), installed.Ini());
                  if (!device.Loaded() || !ReportsTheSettings(device.ShowDialog(1), 5005)) {
                      return 30;
                  }
                  // It was this copy of the plug-in that looked for a display.
                  return Loaded(installed.Plugin()) ? 0 : 31;
              }),
              0);
}

// Where Qt cannot start, the settings come back and nothing ends the process.
TEST(CommModeLoaderTest, NoDisplayGivesTheSettingsAndNoCrash) {
    struct Case {
        const char* name;
        std::optional<std::string> platform;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        std::optional<std::string> session;
    };
    const TempDir runtime;
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"X display not there", std::nullopt, ":97", std::nullopt, std::nullopt},
        {"xcb chosen, no display", "xcb", std::nullopt, std::nullopt, std::nullopt},
        {"Wayland session, no server", std::nullopt, std::nullopt, "wayland-97", "wayland"},
        {"platform not installed", "nosuchplatform", ":97", std::nullopt, std::nullopt},
        {"list of platforms, none there", "wayland;xcb", ":97", "wayland-97", std::nullopt},
    };
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X97"));
    const TempDir dir;
    testsupport::WriteFile(dir.File("host.ini"), Settings(4, 5005));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        const ScopedEnv display("DISPLAY", c.display);
        const ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        const ScopedEnv session("XDG_SESSION_TYPE", c.session);
        const ScopedEnv xdgRuntime("XDG_RUNTIME_DIR", runtime.Path().string());
        EXPECT_EQ(InChild([&] {
                      LoadedDevice device(testsupport::BuiltFile(DEVLINK_LIBRARY_PATH),
                                          dir.File("host.ini"));
                      if (!device.Loaded() || !ReportsTheSettings(device.ShowDialog(1), 5005)) {
                          return 40;
                      }
                      return QtLoaded() ? 0 : 41;  // the plug-in came, and went without a window
                  }),
                  0);
    }
}

}  // namespace
