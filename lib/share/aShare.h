#pragma once
// The sharing server's entry points behind the engine's aLink_CreateClient,
// aLink_CreateServer and aDiscovery_Enumerate_aEtherModules (lib/common/aLinkSharing.h).
// Linking this library installs them; programs call the engine's names.

#include <stdint.h>

#include "lib/common/aLink.h"
#include "lib/common/discover.h"

#ifdef __cplusplus
extern "C" {
#endif

aLinkRef aShare_CreateClient(uint32_t address, uint16_t port, aLinkRef existing);
aLinkRef aShare_CreateServer(aLinkRef direct, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
uint8_t aShare_EnumerateServers(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

// Defined beside the installer; every program linking this library is made to
// reference it (CMake adds -u), so the installer is always linked in.
extern int velmarine_share_installed;

#ifdef __cplusplus
}
#endif
