/*
 * Forwards the network-sharing entry points to a function table installed at run time. Until one
 * is installed, each entry point logs and returns 0, or aErrUnimplemented for the stream. The
 * release store pairs with the acquire load, so a thread that sees the table also sees its
 * contents as they were filled before installing.
 */
#include "lib/common/aLinkSharing.h"

#include <atomic>

#include "lib/base/aDefs.h"

namespace {

std::atomic<const aLinkSharing*> sSharing{nullptr};

const aLinkSharing* sInstalled(const char* what) {
    const aLinkSharing* sharing = sSharing.load(std::memory_order_acquire);
    if (sharing == nullptr) aDebug_Printf(aDEBUG_LINK, "%s: no sharing server linked into this program\n", what);
    return sharing;
}

} // namespace

// Passing null uninstalls the table, and later calls fall back to the failure values.
extern "C" void aLink_SetSharing(const aLinkSharing* sharing) {
    sSharing.store(sharing, std::memory_order_release);
}

extern "C" aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing) {
    const aLinkSharing* sharing = sInstalled("aLink_CreateClient");
    return sharing != nullptr ? sharing->createClient(address, port, existing) : 0;
}

extern "C" aLinkRef aLink_CreateServer(aLinkRef direct, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    const aLinkSharing* sharing = sInstalled("aLink_CreateServer");
    return sharing != nullptr ? sharing->createServer(direct, port, interfaceAddress, localOnly) : 0;
}

extern "C" aErr aLink_CreateClientStream(uint32_t address, uint16_t port, aStream** stream) {
    // The output is cleared first, so a caller sees null on every failure, including when no table
    // is installed.
    if (stream != nullptr) *stream = nullptr;
    const aLinkSharing* sharing = sInstalled("aLink_CreateClientStream");
    return sharing != nullptr ? sharing->createClientStream(address, port, stream) : aErrUnimplemented;
}

extern "C" uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                                      uint32_t networkInterface) {
    const aLinkSharing* sharing = sInstalled("aDiscovery_Enumerate_aEtherModules");
    return sharing != nullptr ? sharing->enumerateServers(callback, ref, networkInterface) : 0;
}
