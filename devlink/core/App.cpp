#include "core/App.h"

#include <utility>

#include "net/NetSocket.h"

namespace {

// Constant-initialised, so it is valid before the application object is built and after it is
// destroyed: a host object torn down after the library's statics finds no table, not a dead one.
constinit CTR750ViaDevApp* g_app = nullptr;

// Built when the library is loaded, destroyed when it is unloaded.
CTR750ViaDevApp theApp;

}  // namespace

// BSD sockets need no start-up, so loading cannot fail here.
CTR750ViaDevApp::CTR750ViaDevApp() {
    g_app = this;
}

CTR750ViaDevApp::~CTR750ViaDevApp() {
    g_app = nullptr;
    ExitInstance();
}

CTR750ViaDevApp* CTR750ViaDevApp::Instance() {
    return g_app;
}

void CTR750ViaDevApp::AddSocket(const std::string& peer, std::shared_ptr<CNetSocket> socket) {
    const std::lock_guard lock(m_mutex);
    m_mapSockets[peer] = std::move(socket);
}

void CTR750ViaDevApp::RemoveSocket(const std::string& peer, const CNetSocket* socket) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_mapSockets.find(peer);
    if (it != m_mapSockets.end() && it->second.get() == socket) {
        m_mapSockets.erase(it);
    }
}

size_t CTR750ViaDevApp::SocketCount() const {
    const std::lock_guard lock(m_mutex);
    return m_mapSockets.size();
}

void CTR750ViaDevApp::ExitInstance() {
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
