// A port database of tmctl's own for one run. The library reaches serial lines by COM number
// through a port database; a device path given on the command line is entered there as a COM
// port, so the user's own port database is neither read nor changed. The file sits in a new
// folder only this user may enter (mkdtemp, 0700), and DEVLINK_PORTS_FILE names it for this
// process alone; both are removed when the object goes.
#pragma once

#include <string>

class CPrivatePortDatabase {
public:
    CPrivatePortDatabase() = default;
    ~CPrivatePortDatabase();
    CPrivatePortDatabase(const CPrivatePortDatabase&) = delete;
    CPrivatePortDatabase& operator=(const CPrivatePortDatabase&) = delete;

    // Creates the database with `device` as COM1; the COM number, or 0 after a message in
    // `problem`.
    int Enter(const std::string& device, std::string& problem);

private:
    std::string m_folder;
};
