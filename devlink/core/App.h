// CTR750ViaDevApp: the library's one application object per process, alive while the library
// is loaded.
//
// It owns the open-socket table of the network link (linkbase/SocketTable.h): when the library
// is unloaded, every socket still listed is closed.
#pragma once

#include <cstddef>

#include "linkbase/SocketTable.h"

class CTR750ViaDevApp {
public:
    // Null before the library's start-up and after its shut-down.
    static CTR750ViaDevApp* Instance();

    size_t SocketCount() const { return m_sockets.Count(); }
    // The unload step: closes every listed socket and empties the table.
    void ExitInstance() { m_sockets.CloseAll(); }

private:
    CSocketTable m_sockets;
};
