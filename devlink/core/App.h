// CTR750ViaDevApp: the library's one application object per process, alive while the library
// is loaded.
//
// It keeps the open-socket table of the network link: every socket a link opened, by peer
// address text. When the library is unloaded, every socket still listed is closed (100 ms pause
// each) and the table is emptied. The table is shared by all device objects of the process, on
// any thread; its calls never block for longer than the table's own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CNetSocket;

class CTR750ViaDevApp {
public:
    CTR750ViaDevApp();
    ~CTR750ViaDevApp();
    CTR750ViaDevApp(const CTR750ViaDevApp&) = delete;
    CTR750ViaDevApp& operator=(const CTR750ViaDevApp&) = delete;

    // Null before the library's start-up and after its shut-down.
    static CTR750ViaDevApp* Instance();

    // Lists `socket` under `peer`, replacing an earlier entry of that text.
    void AddSocket(const std::string& peer, std::shared_ptr<CNetSocket> socket);
    // Removes the entry of `peer` when it is `socket`; an entry that another link's socket has
    // taken over stays.
    void RemoveSocket(const std::string& peer, const CNetSocket* socket);
    size_t SocketCount() const;

    // The unload step: closes every listed socket and empties the table.
    void ExitInstance();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CNetSocket>> m_mapSockets;
};
