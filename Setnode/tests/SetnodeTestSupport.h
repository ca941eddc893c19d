// Fixtures of the setup tool's tests: a view that records what the actions show and answers
// their questions, and a simulated terminal (or none) as the only device the library can find.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Records.h"
#include "SetnodeActions.h"
#include "TestSupport.h"

namespace setnodetest {

// Records every call of the actions; file choices and value edits are scripted by the test.
class RecordingView : public CSetnodeView {
public:
    void ShowWarning(const std::string& text) override {
        warnings.push_back(text);
        events.push_back("warning");
        if (onWarning) {
            onWarning();
        }
    }
    bool TakeValues(SetnodeValues& values) override {
        events.push_back("take");
        if (edit) {
            edit(values);
        }
        return !invalid;
    }
    void ShowValues(const SetnodeValues& values) override {
        events.push_back("show");
        shown.push_back(values);
    }
    void ShowStatus(const std::string& status) override {
        events.push_back("status");
        statuses.push_back(status);
    }
    void BeginWaitCursor() override {
        events.push_back("wait");
        if (onWait) {
            onWait();
        }
    }
    void EndWaitCursor() override { events.push_back("endwait"); }
    std::optional<std::string> ChooseSaveFile() override {
        events.push_back("savefile");
        return saveFile;
    }
    std::optional<std::string> ChooseLoadFile() override {
        events.push_back("loadfile");
        return loadFile;
    }

    std::vector<std::string> warnings;
    std::vector<std::string> events;
    std::vector<SetnodeValues> shown;
    std::vector<std::string> statuses;
    std::function<void()> onWarning;
    std::function<void()> onWait;
    std::function<void(SetnodeValues&)> edit;
    // Taking the values fails its check (after `edit` has run, as a partial exchange would).
    bool invalid = false;
    std::optional<std::string> saveFile;
    std::optional<std::string> loadFile;
};

// Keeps the library's USB serial search away from the machine's own ports and devices.
class IsolatedSerialSearch {
public:
    IsolatedSerialSearch()
        : m_sysfs("DEVLINK_SYSFS_ROOT", m_dir.File("sys")),
          m_dev("DEVLINK_DEV_ROOT", m_dir.File("dev")),
          m_ports("DEVLINK_PORTS_FILE", m_dir.File("ports.ini")) {}

private:
    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_sysfs;
    testsupport::ScopedEnv m_dev;
    testsupport::ScopedEnv m_ports;
};

// No terminal at all: the only listed drive does not exist.
class NoTerminal {
public:
    NoTerminal() : m_drives("DEVLINK_UMS_DRIVES", m_dir.File("missing.img")) {}

private:
    IsolatedSerialSearch m_serial;
    testsupport::TempDir m_dir;
    testsupport::ScopedEnv m_drives;
};

template <typename Block>
std::vector<uint8_t> Bytes(const Block& block) {
    std::vector<uint8_t> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    return bytes;
}

template <typename Block>
Block FromBytes(const std::vector<uint8_t>& bytes) {
    Block block{};
    std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof block));
    return block;
}

// Bytes that look like nothing the tool writes, so that a byte it touched by mistake shows.
inline std::vector<uint8_t> Noise(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x9E3779B9U * (seed + 1U);
    for (auto& b : bytes) {
        x = x * 1664525U + 1013904223U;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

}  // namespace setnodetest
