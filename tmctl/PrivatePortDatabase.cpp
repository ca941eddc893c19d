#include "PrivatePortDatabase.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/PortDatabase.h"

namespace {

constexpr int kPort = 1;

// The temporary folder's parent: TMPDIR when it names an absolute path, as for other tools.
std::string TemporaryParent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

CPrivatePortDatabase::~CPrivatePortDatabase() {
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

int CPrivatePortDatabase::Enter(const std::string& device, std::string& problem) {
    std::string folder = TemporaryParent() + "/tmctl-ports-XXXXXX";
    // mkdtemp makes the folder 0700 under a name nobody could guess.
    if (mkdtemp(folder.data()) == nullptr) {
        problem = "cannot make a private folder for the port database: " +
                  std::string(std::strerror(errno));
        return 0;
    }
    m_folder = folder;
    const std::string file = m_folder + "/ports.ini";
    if (setenv("DEVLINK_PORTS_FILE", file.c_str(), 1) != 0 ||
        !platform::PortDatabase::AssignDevice(kPort, device)) {
        problem = "cannot write the private port database " + file;
        return 0;
    }
    return kPort;
}
