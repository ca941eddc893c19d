// Per-thread message-pump hook.
//
// A host installs a pump on its user-interface thread; the socket waits of the network link call
// PumpMessages() between polls so that the host's window stays responsive. The pump runs on the
// calling thread and may re-enter the library (the object's lock admits its owner again).
#pragma once

#include "TR750ViaDevTypes.h"

namespace platform {

void SetMessagePump(DxMessagePump pump, void* context);

// Calls the calling thread's pump once, if it has one.
void PumpMessages();

bool HasMessagePump();

}  // namespace platform
