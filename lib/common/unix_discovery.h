#pragma once
// TCP/IP discovery on this platform: one multicast request per interface, then
// unicast replies collected until none has brought a new module for a while,
// and never for longer than an overall limit.

#include <stdint.h>

#include "lib/common/discover.h"

#ifdef __cplusplus
extern "C" {
#endif

// aDiscovery_EnumerateTCPIP with its ports and waits spelled out, so a test
// can run it against a responder on other ports or with shorter waits.
// replyTimeoutMs: how long the collection goes on after the last new module;
// overallLimitMs: how long it may last at most, counted from the requests.
uint8_t aDiscovery_EnumerateTCPIPWith(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface,
                                      uint16_t requestPort, uint16_t replyPort, uint32_t replyTimeoutMs,
                                      uint32_t overallLimitMs);

#ifdef __cplusplus
}
#endif
