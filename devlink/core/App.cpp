#include "core/App.h"

namespace {

// Built when the library is loaded, destroyed when it is unloaded. BSD sockets need no start-up,
// so loading cannot fail here.
CTR750ViaDevApp theApp;

}  // namespace

CTR750ViaDevApp* CTR750ViaDevApp::Instance() {
    // The table is there exactly as long as the object that owns it: a host object torn down
    // after the library's statics finds no application object, not a dead one.
    return CSocketTable::Instance() != nullptr ? &theApp : nullptr;
}
