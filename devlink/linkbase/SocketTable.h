// The library's open-socket table: every socket a network link opened, by peer address text.
// The application object owns it for as long as the library is loaded; at the unload every
// socket still listed is closed (100 ms pause each) and the table is emptied. Shared by all
// device objects of the process, on any thread; its calls never block for longer than the
// table's own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CNetSocket;

class CSocketTable {
public:
    CSocketTable();
    ~CSocketTable();
    CSocketTable(const CSocketTable&) = delete;
    CSocketTable& operator=(const CSocketTable&) = delete;

    // The table of the loaded library; null before its start-up and after its shut-down.
    static CSocketTable* Instance();

    // Lists `socket` under `peer`, replacing an earlier entry of that text.
    void Add(const std::string& peer, std::shared_ptr<CNetSocket> socket);
    // Removes the entry of `peer` when it is `socket`; an entry that another link's socket has
    // taken over stays.
    void Remove(const std::string& peer, const CNetSocket* socket);
    size_t Count() const;
    // Closes every listed socket and empties the table.
    void CloseAll();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CNetSocket>> m_mapSockets;
};
