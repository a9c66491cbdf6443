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

// Keeping a server in front of a module that goes away and comes back (a
// reboot, a USB re-enumeration). client is the server's first client link.
// Whether the server's direct link has failed (I/O error, no transport).
bool aShare_DirectLinkFailed(aLinkRef client);
// Opens a failed direct link again, the same way it was first opened, and puts
// the server back in front of it; the server keeps its frontend port, its
// clients and its discovery answers. aErrNone when the link runs (nothing done
// when it had not failed), aErrNotReady when the module is not back yet,
// aErrParam when client is no server's first client. Call it from the thread
// that owns the client link, never together with releasing it.
aErr aShare_ReopenDirectLink(aLinkRef client);

// Defined beside the installer; every program linking this library is made to
// reference it (CMake adds -u), so the installer is always linked in.
extern int velmarine_share_installed;

#ifdef __cplusplus
}
#endif
