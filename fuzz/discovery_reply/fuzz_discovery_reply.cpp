// Gives arbitrary datagrams, as they would arrive on the TCP/IP discovery reply
// port, to the reply reader (aDiscovery_ParseTCPIPReply) and compares every
// candidate with an independent reading of the reply layout. The input is the
// sender's address (4 bytes) and then datagrams, each a length byte (taken
// modulo 40, so longer-than-reply datagrams occur) and that many bytes. No
// network is involved.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/common/discover.h"

namespace {

uint32_t le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void check(const uint8_t* datagram, size_t length, uint32_t sender) {
    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    const bool ok = aDiscovery_ParseTCPIPReply(datagram, length, sender, &spec);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
    // Fewer than eight bytes carry no serial number: refused, nothing left behind.
    if (ok != (length >= 8)) std::abort();
    if (!ok) {
        for (size_t i = 0; i < sizeof spec; ++i)
            if (raw[i] != 0) std::abort();
        return;
    }
    if (spec.type != TCPIP) std::abort();
    if (spec.module != datagram[1] || spec.router != datagram[1]) std::abort();
    if (spec.ipPort != le(datagram + 2, 2)) std::abort();
    if (spec.serialNumber != le(datagram + 4, 4) || spec.routerSerialNumber != spec.serialNumber) std::abort();
    // The model code is byte 12, present only in replies longer than 12 bytes.
    if (spec.model != (length > 12 ? datagram[12] : 0xFFu)) std::abort();
    if (spec.ipAddress != sender) std::abort();
    // Everything past the address and port is zero: the record travels whole.
    for (size_t i = 32; i < sizeof spec; ++i)
        if (raw[i] != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t sender;
    memcpy(&sender, data, 4);
    size_t at = 4;
    while (at < size) {
        size_t length = data[at++] % 40;
        if (length > size - at) length = size - at;
        // The datagram in a buffer of its own exact size, so reading past it shows.
        uint8_t* datagram = static_cast<uint8_t*>(malloc(length ? length : 1));
        memcpy(datagram, data + at, length);
        check(datagram, length, sender);
        free(datagram);
        at += length;
    }
    // A null reply is refused as well.
    linkSpec spec;
    if (aDiscovery_ParseTCPIPReply(nullptr, 16, sender, &spec)) std::abort();
    return 0;
}
