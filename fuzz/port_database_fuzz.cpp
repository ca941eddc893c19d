// The device settings the library reads from text: the port database (device paths, settings
// texts, numbering of new ttys) and the drive list of DEVLINK_UMS_DRIVES.
//
// Input: a port number byte, a two-byte baud rate, then NUL-separated texts: the database file,
// a device path to number, and a drive list.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "platform/PortDatabase.h"
#include "platform/RawDrive.h"

namespace {

using platform::PortDatabase;

// A path the database keeps as it is: INI values lose enclosing quotes and blanks, and a line
// break would end the line.
bool IsPlainPath(const std::string& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' ||
               c == '_' || c == '-';
    });
}

// DEVLINK_UMS_DRIVES points into a buffer of ours: setenv would keep every one of the fuzzer's
// distinct values for good. Texts longer than the buffer are cut.
void SetDriveList(std::string& drives) {
    static char variable[8192] = "DEVLINK_UMS_DRIVES=";
    static const size_t nameLength = std::strlen(variable);
    static const bool added = putenv(variable) == 0;
    if (!added) {
        fuzz::Fail("cannot set DEVLINK_UMS_DRIVES");
    }
    drives.resize(std::min(drives.size(), sizeof variable - nameLength - 1));
    std::memcpy(variable + nameLength, drives.c_str(), drives.size() + 1);
}

void CheckSettings(const std::optional<std::string>& settings, int baud) {
    if (settings && PortDatabase::BaudOf(PortDatabase::WithBaud(*settings, baud)) != baud) {
        fuzz::Fail("a settings text does not take its new baud rate");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::ScratchDir().File("ports.ini");
    static const testsupport::ScopedEnv env("DEVLINK_PORTS_FILE", file);
    fuzz::Input in(data, size);
    const int port = in.Byte();
    const int baud = in.Le16();
    testsupport::WriteFile(file, in.Text());
    const std::string device = in.Text();
    std::string drives = in.Text();

    PortDatabase::DevicePath(port);
    CheckSettings(PortDatabase::ReadDefaults(port), baud);
    CheckSettings(PortDatabase::SettingsText(port), baud);
    const int numbered = PortDatabase::PortOf(device);
    if (numbered > 0 && IsPlainPath(device) && PortDatabase::DevicePath(numbered) != device) {
        fuzz::Fail("a numbered device is not found under its number");
    }

    SetDriveList(drives);
    const std::vector<std::string> paths = platform::UmsDrivePaths();
    std::string joined;
    for (size_t i = 0; i < paths.size(); ++i) {
        joined += (i > 0 ? ":" : "") + paths[i];
    }
    if (paths.size() != static_cast<size_t>(std::count(drives.begin(), drives.end(), ':')) + 1 ||
        joined != drives) {
        fuzz::Fail("the drive list is not its text cut at the colons");
    }
    return 0;
}
