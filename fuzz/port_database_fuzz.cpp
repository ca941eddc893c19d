// The device settings the library reads from text: the port database (device paths and settings
// texts by COM number) and the drive list of DEVLINK_UMS_DRIVES. The database is parsed from
// memory, so that a run costs no file system call; reading it from its file and numbering a new
// device there are the `files` target's.
//
// Input: a port number byte, a two-byte baud rate, then NUL-separated texts: the database file,
// a device path to look up, and a drive list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "platform/PortDatabase.h"
#include "platform/Profile.h"
#include "platform/RawDrive.h"

namespace {

using platform::PortDatabase;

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

void CheckSettings(const std::string& settings, int baud) {
    if (PortDatabase::BaudOf(PortDatabase::WithBaud(settings, baud)) != baud) {
        fuzz::Fail("a settings text does not take its new baud rate");
    }
}

void CheckListing(const std::vector<PortDatabase::Listing>& listed, int port,
                  const std::string& device, int baud) {
    int last = 0;
    for (const PortDatabase::Listing& listing : listed) {
        if (listing.port <= last || listing.port > PortDatabase::kMaxPort) {
            fuzz::Fail("the listed ports are not in port order");
        }
        last = listing.port;
        if (PortDatabase::DevicePathIn(listed, listing.port) != listing.device) {
            fuzz::Fail("a listed port's device is not found under its number");
        }
        const int first = PortDatabase::ListedPortOf(listed, listing.device);
        if (first < 1 || first > listing.port ||
            PortDatabase::DevicePathIn(listed, first) != listing.device) {
            fuzz::Fail("a listed device is not found by its path");
        }
        CheckSettings(listing.settings, baud);
    }
    PortDatabase::DevicePathIn(listed, port);
    const int numbered = PortDatabase::ListedPortOf(listed, device);
    if (numbered != 0 && PortDatabase::DevicePathIn(listed, numbered) != device) {
        fuzz::Fail("a device is found under a number that names another");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int port = in.Byte();
    const int baud = in.Le16();
    const platform::Profile db = platform::Profile::FromText(in.Text());
    const std::string device = in.Text();
    std::string drives = in.Text();

    CheckListing(PortDatabase::ListedPortsIn(db), port, device, baud);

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
