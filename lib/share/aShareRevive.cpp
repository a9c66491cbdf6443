// Bringing a server's direct link back after its module went away and came
// back: a reboot into the loader and out of it again, a USB re-enumeration, a
// power cut. The link engine gives a failed link up for good; the server, its
// frontend and its discovery answers do not depend on the link, so only the
// link is opened again and the server put back in front of it. Clients keep
// their connection and see the module answer again.

#include "lib/base/aDefs.h"
#include "lib/common/aLink.h"
#include "lib/common/aLinkManagerInternal.h"
#include "lib/share/aServerInternal.h"
#include "lib/share/aShare.h"

namespace {

// The direct link behind a server's first client, with its server; false when
// the handle names no such client.
bool sServedLink(aLinkRef client, aLinkRef* direct, aServer** server) {
    const aLinkEntry* clientEntry = sLookupEntryByID(client);
    if (clientEntry == nullptr || clientEntry->companion == 0) return false;
    const aLinkEntry* entry = sLookupEntryByID(clientEntry->companion);
    if (entry == nullptr || entry->server == nullptr || entry->link == nullptr) return false;
    *direct = entry->id;
    *server = static_cast<aServer*>(entry->server);
    return true;
}

bool sFailed(int32_t state) {
    // A stopped link was stopped by a reset that could not open the module.
    return state == kLinkStateIOError || state == kLinkStateNoStream || state == kLinkStateStopped;
}

} // namespace

extern "C" bool aShare_DirectLinkFailed(aLinkRef client) {
    aLinkRef direct = 0;
    aServer* server = nullptr;
    return sServedLink(client, &direct, &server) && sFailed(aLink_GetStatus(direct));
}

extern "C" aErr aShare_ReopenDirectLink(aLinkRef client) {
    aLinkRef direct = 0;
    aServer* server = nullptr;
    if (!sServedLink(client, &direct, &server)) return aErrParam;
    if (!sFailed(aLink_GetStatus(direct))) return aErrNone;
    // The reset opens the module again by the identity the link was made with
    // (serial number on USB, address and port on TCP/IP) and starts the link
    // with fresh queues and no packet filter.
    const aErr err = aLink_Reset(direct);
    aDebug_Printf(aDEBUG_SERVER, "aShare_ReopenDirectLink(%d): %d\n", static_cast<int>(direct), err);
    if (err != aErrNone) return aErrNotReady;
    aLink_InstallUserPacketFilter(direct, aServer_StreamFilter, server);
    // Replies the module owed before it went away will never come.
    aServer_FlushFIFO(server);
    return aErrNone;
}
