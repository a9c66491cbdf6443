#pragma once
// The engine's door to the sharing server. The server, its client links and the
// search for shared servers live in a library of their own (lib/share) that the
// engine does not link: a program that links it gets them installed here before
// main, a program that does not (the updater) carries none of that code, and
// aLink_CreateClient, aLink_CreateServer and aDiscovery_Enumerate_aEtherModules
// then report nothing (0).

#include <stdint.h>

#include "lib/base/aError.h"
#include "lib/common/aLink.h"
#include "lib/common/aStream.h"
#include "lib/common/discover.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aLinkSharing {
    aLinkRef (*createClient)(uint32_t address, uint16_t port, aLinkRef existing);
    aLinkRef (*createServer)(aLinkRef direct, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
    aErr (*createClientStream)(uint32_t address, uint16_t port, aStream** stream);
    uint8_t (*enumerateServers)(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);
} aLinkSharing;

// Installs the sharing functions (the record must outlive every link); null removes them.
void aLink_SetSharing(const aLinkSharing* sharing);

// A client stream to a shared server's frontend, as the engine recreates one;
// aErrUnimplemented without sharing installed.
aErr aLink_CreateClientStream(uint32_t address, uint16_t port, aStream** stream);

#ifdef __cplusplus
}
#endif
