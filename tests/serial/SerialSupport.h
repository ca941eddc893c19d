// Fixtures of the serial tests: a simulated terminal on a pseudo-terminal registered as a COM
// port in a port database of its own, small sysfs trees, and a progress recorder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SerialTerminal.h"
#include "TR750ViaDev.h"
#include "TestSupport.h"

namespace serialtest {

// Far above the /dev/ttyS<n> nodes that unlisted ports stand for.
constexpr int kPort = 42;

using Bytes = std::vector<uint8_t>;

// The simulated terminal's command codes in these tests: the data area that kReadCommand reads and
// kWriteCommand writes (once SetWriteCommand pairs them), and the power-off command.
constexpr uint8_t kReadCommand = 50;
constexpr uint8_t kWriteCommand = 51;
constexpr uint8_t kPowerOffCommand = 0x77;

// A port database with one port: `device` as COM`port`, with `settings` as its settings text when
// given.
inline void WritePorts(const std::string& file, int port, const std::string& device,
                       const std::optional<std::string>& settings) {
    std::string text = "[Devices]\nCOM" + std::to_string(port) + "=" + device + "\n";
    if (settings) {
        text += "[Ports]\nCOM" + std::to_string(port) + ":=" + *settings + "\n";
    }
    testsupport::WriteFile(file, text);
}

// A bare pseudo-terminal pair: we hold the master, the port opens the slave.
class Pty {
public:
    Pty() {
        m_master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof name) != 0) {
            std::abort();
        }
        m_slave = name;
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& Slave() const { return m_slave; }
    int Master() const { return m_master; }
    void Send(const Bytes& bytes) const {
        if (write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
    }
    Bytes Receive(size_t max) const {
        Bytes bytes(max);
        const ssize_t n = read(m_master, bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    void CloseMaster() {
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    std::string m_slave;
};

// The simulated terminal on a pseudo-terminal, registered as COM42.
class SerialSim {
public:
    explicit SerialSim(const std::optional<std::string>& settings = "115200,n,8,1",
                       const tmsim::SerialTerminal::Options& options = {})
        : m_terminal(m_state, options),
          m_portsFile(m_dir.File("ports.ini")),
          m_env("DEVLINK_PORTS_FILE", m_portsFile) {
        if (!m_terminal.Start()) {
            std::abort();
        }
        WritePorts(m_portsFile, kPort, m_terminal.SlavePath(), settings);
    }

    tmsim::TerminalState& State() { return m_state; }
    tmsim::SerialTerminal& Terminal() { return m_terminal; }
    testsupport::TempDir& Dir() { return m_dir; }
    const std::string& PortsFile() const { return m_portsFile; }
    int Port() const { return kPort; }

    // The frames of one direction, in order.
    std::vector<Bytes> Frames(bool toHost) const {
        std::vector<Bytes> frames;
        for (const auto& frame : m_terminal.Wire()) {
            if (frame.toHost == toHost) {
                frames.push_back(frame.bytes);
            }
        }
        return frames;
    }
    // The command packets the host sent (16-byte frames).
    std::vector<Bytes> Commands() const {
        std::vector<Bytes> commands;
        for (auto& frame : Frames(false)) {
            if (frame.size() == 16) {
                commands.push_back(std::move(frame));
            }
        }
        return commands;
    }

private:
    testsupport::TempDir m_dir;
    tmsim::TerminalState m_state;
    tmsim::SerialTerminal m_terminal;
    std::string m_portsFile;
    testsupport::ScopedEnv m_env;
};

// A sysfs tree and a dev folder of our own, as DEVLINK_SYSFS_ROOT and DEVLINK_DEV_ROOT.
class SysfsTree {
public:
    explicit SysfsTree(const std::filesystem::path& base)
        : m_root(base / "sys"),
          m_dev(base / "dev"),
          m_sysfs("DEVLINK_SYSFS_ROOT", m_root.string()),
          m_devRoot("DEVLINK_DEV_ROOT", m_dev.string()) {
        std::filesystem::create_directories(m_root / "bus/usb/devices");
        std::filesystem::create_directories(m_root / "class/tty");
        std::filesystem::create_directories(m_dev);
    }

    struct Device {
        std::string name;    // "1-2"
        std::string vendor;  // as sysfs writes it: "601a"
        std::string product;
        std::string revision;
        std::optional<std::string> tty;   // the tty below its interface 1.0
        std::string driver = "cdc_acm";   // the interface's driver
        std::optional<std::string> node;  // what <dev>/<tty> points at
    };

    // Laid out as the kernel does: the device folder under devices/, links to it from
    // bus/usb/devices (for the device and its interface) and from class/tty.
    void Add(const Device& d) {
        namespace fs = std::filesystem;
        const fs::path folder = m_root / "devices/usb1" / d.name;
        const std::string interfaceName = d.name + ":1.0";
        const fs::path interface = folder / interfaceName;
        fs::create_directories(interface);
        testsupport::WriteFile((folder / "idVendor").string(), d.vendor + "\n");
        testsupport::WriteFile((folder / "idProduct").string(), d.product + "\n");
        testsupport::WriteFile((folder / "bcdDevice").string(), d.revision + "\n");
        fs::create_directories(m_root / "bus/usb/drivers" / d.driver);
        fs::create_directory_symlink("../../../../bus/usb/drivers/" + d.driver,
                                     interface / "driver");
        fs::create_directory_symlink("../../../devices/usb1/" + d.name,
                                     m_root / "bus/usb/devices" / d.name);
        fs::create_directory_symlink("../../../devices/usb1/" + d.name + "/" + interfaceName,
                                     m_root / "bus/usb/devices" / interfaceName);
        if (d.tty) {
            AddTty(*d.tty, interface, "../../devices/usb1/" + d.name + "/" + interfaceName);
            if (d.node) {
                fs::create_symlink(*d.node, m_dev / *d.tty);
            }
        }
    }

    // A tty of the USB modem driver that belongs to no listed device.
    void AddLooseTty(const std::string& tty, const std::string& node,
                     const std::string& driver = "cdc_acm") {
        namespace fs = std::filesystem;
        const fs::path interface = m_root / "devices/other" / (tty + "-parent");
        fs::create_directories(interface);
        fs::create_directories(m_root / "bus/usb/drivers" / driver);
        fs::create_directory_symlink("../../../bus/usb/drivers/" + driver, interface / "driver");
        AddTty(tty, interface, "../../devices/other/" + tty + "-parent");
        fs::create_symlink(node, m_dev / tty);
    }

    std::string Node(const std::string& tty) const { return (m_dev / tty).string(); }

private:
    void AddTty(const std::string& tty, const std::filesystem::path& interface,
                const std::string& interfaceFromClass) {
        namespace fs = std::filesystem;
        const fs::path folder = interface / "tty" / tty;
        fs::create_directories(folder);
        fs::create_directory_symlink("../..", folder / "device");
        fs::create_directory_symlink(interfaceFromClass + "/tty/" + tty,
                                     m_root / "class/tty" / tty);
    }

    std::filesystem::path m_root;
    std::filesystem::path m_dev;
    testsupport::ScopedEnv m_sysfs;
    testsupport::ScopedEnv m_devRoot;
};

// Collects the progress values a transfer sends.
class ProgressRecorder : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message == WM_DX_PROGRESS && lParam == 0) {
            values.push_back(static_cast<int32_t>(static_cast<intptr_t>(wParam)));
        }
    }
    std::vector<int32_t> values;
};

inline Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// What the terminal's thread does in its own time: for a second at most.
using testsupport::Eventually;
using testsupport::MsSince;

}  // namespace serialtest
