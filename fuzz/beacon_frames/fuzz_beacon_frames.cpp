// Gives arbitrary frames to both ends of shared-server discovery: the searcher's
// reading of an answer (aDiscovery_ParseServerSpec, for multicast replies under
// the local rule and for beacons without it) and the server's tests of what it
// hears (the 4-byte multicast request, a beacon that begins with the discovery
// text). The answers accepted go through the searcher's "seen" rule, as a search
// reports them. Input: a flags byte (bit 0: the local rule), then frames, each a
// length byte and that many bytes; a length of 128 or more is read as exactly
// 128, the size of a specifier, so whole specifiers are common. No network.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/share/aMulticast.h"
#include "lib/share/aServerInternal.h"
#include "lib/common/discover.h"

namespace {

bool sameServer(const linkSpec& a, const linkSpec& b) {
    return a.serialNumber == b.serialNumber && a.ipAddress == b.ipAddress && a.ipPort == b.ipPort && a.type == b.type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool localRule = data[0] & 1;
    std::vector<linkSpec> seen;
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        if (length >= sizeof(linkSpec)) length = sizeof(linkSpec);
        if (length > size - at) length = size - at;
        std::vector<uint8_t> frame(data + at, data + at + length);
        at += length;
        const uint8_t* bytes = frame.empty() ? nullptr : frame.data();

        linkSpec spec;
        memset(&spec, 0x5A, sizeof spec);
        const bool ok = aDiscovery_ParseServerSpec(bytes, length, localRule, &spec);
        uint32_t named = 0, type = 0;
        if (length == sizeof(linkSpec)) {
            memcpy(&type, bytes, sizeof type);
            memcpy(&named, bytes + 24, sizeof named);
        }
        // Only the kinds a shared server advertises; the local rule wants 127.0.0.1.
        const bool expected =
            length == sizeof(linkSpec) && type >= 4 && type <= 7 && (!localRule || named == aMULTICAST_INTERFACE);
        if (ok != expected) std::abort();
        if (ok) {
            if (memcmp(&spec, bytes, sizeof spec) != 0) std::abort(); // taken whole, unchanged
            bool known = false;
            for (const linkSpec& s : seen) known = known || sameServer(s, spec);
            if (!known) seen.push_back(spec);
        } else {
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
            for (size_t i = 0; i < sizeof spec; ++i)
                if (raw[i] != 0) std::abort();
        }

        static const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
        if (aServer_IsDiscoveryRequest(bytes, length) != (length == 4 && memcmp(bytes, magic, 4) == 0)) std::abort();
        static const char text[] = "Velmarine2-Discovery";
        if (aServer_IsDiscoveryBeacon(bytes, length) != (length >= 20 && memcmp(bytes, text, 20) == 0)) std::abort();
    }
    // One search reports a server once, however often it answers.
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t j = i + 1; j < seen.size(); ++j)
            if (sameServer(seen[i], seen[j])) std::abort();
    return 0;
}
