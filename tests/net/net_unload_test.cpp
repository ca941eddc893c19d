// Unloading the library closes the sockets its hosts left open. The library is loaded with
// dlopen, as a plug-in host would, so that dlclose really unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "BuiltFile.h"
#include "NetSim.h"
#include "TR750ViaDev.h"

namespace {

// CTR750ViaDev's members as the loader finds them (Itanium C++ ABI names).
using Construct = void (*)(void* self, const char* iniFile);
using Destroy = void (*)(void* self);
using ConnectNet = int32_t (*)(void* self, int32_t deviceId, const char* address, int32_t port,
                               int32_t udp, int32_t timeout);

template <typename F>
F Symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(NetUnloadTest, UnloadClosesSocketsLeftOpen) {
    nettest::NetSim sim;
    void* library =
        dlopen(testsupport::BuiltFile(DEVLINK_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto construct = Symbol<Construct>(library, "_ZN12CTR750ViaDevC1EPKc");
    const auto destroy = Symbol<Destroy>(library, "_ZN12CTR750ViaDevD1Ev");
    const auto connectNet = Symbol<ConnectNet>(library, "_ZN12CTR750ViaDev13DX_ConnectNetEiPKciii");
    ASSERT_NE(construct, nullptr);
    ASSERT_NE(destroy, nullptr);
    ASSERT_NE(connectNet, nullptr);

    alignas(CTR750ViaDev) unsigned char device[sizeof(CTR750ViaDev)];
    construct(device, nullptr);
    EXPECT_EQ(connectNet(device, 1, "127.0.0.1", sim.Port(), 0, 5000), DX_OK);
    // Destroyed without a disconnect: the connection stays open...
    destroy(device);
    EXPECT_TRUE(sim.WaitForConnections(1));
    // ...until the library goes.
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_TRUE(sim.WaitForConnections(0));
}

}  // namespace
