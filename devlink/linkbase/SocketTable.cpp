#include "linkbase/SocketTable.h"

#include <utility>

#include "platform/NetSocket.h"

namespace {

// Constant-initialised, so it is valid before the table is built and after it is destroyed: a
// link torn down after the library's statics finds no table, not a dead one.
constinit CSocketTable* g_table = nullptr;

}  // namespace

CSocketTable::CSocketTable() {
    g_table = this;
}

CSocketTable::~CSocketTable() {
    g_table = nullptr;
    CloseAll();
}

CSocketTable* CSocketTable::Instance() {
    return g_table;
}

void CSocketTable::Add(const std::string& peer, std::shared_ptr<CNetSocket> socket) {
    const std::lock_guard lock(m_mutex);
    m_mapSockets[peer] = std::move(socket);
}

void CSocketTable::Remove(const std::string& peer, const CNetSocket* socket) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_mapSockets.find(peer);
    if (it != m_mapSockets.end() && it->second.get() == socket) {
        m_mapSockets.erase(it);
    }
}

size_t CSocketTable::Count() const {
    const std::lock_guard lock(m_mutex);
    return m_mapSockets.size();
}

void CSocketTable::CloseAll() {
    std::map<std::string, std::shared_ptr<CNetSocket>> sockets;
    {
        const std::lock_guard lock(m_mutex);
        sockets.swap(m_mapSockets);
    }
    // A link that still holds one of these finds it closed; the object goes with its last owner.
    for (auto& [peer, socket] : sockets) {
        socket->Close();
    }
}
