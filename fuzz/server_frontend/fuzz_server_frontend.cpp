// Gives arbitrary client messages to the network server's frontend handling, in
// the order the broker applies it: the packet frame is read (aServer_FrameToPacket),
// a stream enable is noticed, the client's multi-packet byte-string writes are
// pooled (aServerPools_Offer), and what is left is routed (aServer_RouteClientPacket).
// Every step is checked against an independent reading of the frame, and every
// set the pools complete against the chunk rules. Input: messages, each a client
// byte (one of four clients) and a length byte (modulo 34) and that many bytes.
// No sockets: the broker's decisions only.
#include <czmq.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/share/aServerInternal.h"
#include "lib/common/aUEI.h"
#include "lib/common/packetfifo.h"

namespace {

// A full byte-string chunk that announces another one: a UEI payload of 28
// data bytes, bit 7 of the last one set.
bool continued(const aPacket& p) {
    return p.dataSize == 28 && aUEI_isUEIPayload(&p) && (p.data[p.dataSize - 1] & 0x80);
}

void checkSet(const std::vector<aPacket>& set, const aPacket& last) {
    if (set.empty() || set.size() > aPACKET_FIFO_CAPACITY) std::abort();
    if (memcmp(&set.back(), &last, sizeof last) != 0) std::abort(); // ends with the packet that completed it
    for (size_t i = 0; i < set.size(); ++i) {
        const aPacket& p = set[i];
        const uint8_t sequence = p.data[p.dataSize - 1] & 0x7F;
        if (sequence != (i & 0x7F)) std::abort();
        // Every piece but the last announces another; all are of one value.
        if (continued(p) != (i + 1 < set.size())) std::abort();
        if (p.dataSize < 4 || p.data[0] != set[0].data[0] || p.data[1] != set[0].data[1] || p.data[2] != set[0].data[2])
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aServerPools* pools = aServerPools_Create();
    if (!pools) return 0;
    zframe_t* clients[4];
    for (int i = 0; i < 4; ++i) {
        // ROUTER identities: a zero byte and four more.
        const uint8_t id[5] = {0, 0x80, 0, 0, static_cast<uint8_t>(i)};
        clients[i] = zframe_new(id, sizeof id);
    }
    size_t at = 0;
    while (at + 2 <= size) {
        zframe_t* identity = clients[data[at] & 3];
        size_t length = data[at + 1] % 34;
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* bytes = data + at;
        at += length;

        zframe_t* frame = zframe_new(bytes, length);
        aPacket packet;
        const bool ok = aServer_FrameToPacket(frame, &packet);
        zframe_destroy(&frame);
        // A packet in wire form: address, size, data; 2 to 30 bytes whose size byte agrees.
        const bool wire = length >= 2 && length <= 30 && bytes[1] + 2u == length;
        if (ok != wire) std::abort();
        if (!ok) continue;
        if (packet.address != bytes[0] || packet.dataSize != bytes[1] || packet.check != aPACKET_CHECK ||
            memcmp(packet.data, bytes + 2, packet.dataSize) != 0)
            std::abort();
        zframe_t* back = aServer_PacketToFrame(&packet);
        if (!back || zframe_size(back) != length || memcmp(zframe_data(back), bytes, length) != 0) std::abort();
        zframe_destroy(&back);

        if (aServer_IsStreamEnable(&packet) !=
            (packet.dataSize == 7 && packet.data[0] == 0x5D && packet.data[1] == 0x81))
            std::abort();

        std::vector<aPacket> set;
        if (aServerPools_Offer(pools, identity, &packet, &set)) {
            if (!set.empty()) checkSet(set, packet);
            continue;
        }
        if (!set.empty()) std::abort(); // a packet the pools did not take completes nothing
        const aServerClientRoute route = aServer_RouteClientPacket(&packet);
        const aServerClientRoute expected = packet.address != 0xAF ? aSERVER_ROUTE_REPLY
                                            : packet.dataSize == 1 ? aSERVER_ROUTE_DROP
                                                                   : aSERVER_ROUTE_NO_REPLY;
        if (route != expected) std::abort();
    }
    aServerPools_Destroy(&pools);
    if (pools) std::abort();
    for (zframe_t*& c : clients) zframe_destroy(&c);
    return 0;
}
