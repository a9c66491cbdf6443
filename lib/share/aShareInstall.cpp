// Hands the sharing server to the engine before main, in every program that
// links this library.
#include "lib/common/aLinkSharing.h"
#include "lib/share/aShare.h"
#include "lib/share/aStreamClient.h"

int velmarine_share_installed = 1;

namespace {

const aLinkSharing kSharing{aShare_CreateClient, aShare_CreateServer, aStream_CreateClient, aShare_EnumerateServers};

struct Installer {
    Installer() { aLink_SetSharing(&kSharing); }
} sInstaller;

} // namespace
