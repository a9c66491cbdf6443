/*
 * Holds one device packet, built either whole from an address, a size and data bytes or byte by
 * byte from the wire through AddByte until IsComplete. GetBytes writes it back out as [address,
 * size, data...], and the Cmd, Option and Index readers take masked values from the first three
 * data bytes. Reset returns a packet to the empty template for the next assembly, and check marks
 * a live packet for every entry point.
 */
#include "lib/common/aPacket.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The empty packet: check set and every count and byte zero, so address 0 means that no address
// byte has arrived yet.
const aPacket kTemplate = {aPACKET_CHECK, 0, 0, 0, {0}};

aErr sDataByte(const aPacket* packet, uint8_t* out, uint8_t index, uint8_t mask) {
    if (out == nullptr) return aErrParam;
    // The byte must lie inside the received data: GetIndex, for example, needs a dataSize of at
    // least 3.
    if (!aVALIDPACKET(packet) || packet->dataSize < index + 1) return aErrPacket;
    *out = packet->data[index] & mask;
    return aErrNone;
}

} // namespace

extern "C" {

aPacket* aPacket_Create(void) {
    aPacket* p = new (std::nothrow) aPacket;
    if (p != nullptr) *p = kTemplate;
    return p;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t size, const uint8_t* bytes) {
    if (bytes == nullptr || size > aPACKET_MAX_DATA) return nullptr;
    aPacket* p = aPacket_Create();
    if (p == nullptr) return nullptr;
    p->address = address;
    p->dataSize = size;
    std::memcpy(p->data, bytes, size);
    // Address and size bytes plus the data, so a packet created here is already complete.
    p->count = static_cast<uint8_t>(size + 2);
    return p;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return nullptr;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

// Bytes go in wire order: count 1 is the address, count 2 the size, and from count 3 on each byte
// lands at data[count - 3]. Example: 0x04, 0x02, 0x0A, 0x0B leave count 4, equal to 2 + 2, so the
// packet is complete.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    // The byte counts even when it is refused below: the caller must reset.
    if (packet->count < 0xFF) packet->count++;
    if (packet->count > aPACKET_MAX_WIRE) return aErrOverrun;
    if (packet->address == 0) {
        // Zero cannot be an address, because address 0 marks that none has arrived yet.
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        // A size byte of 0 leaves the packet complete at count 2, with no data.
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    if (packet->count > packet->dataSize + 2) return aErrPacket;
    packet->data[packet->count - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->count == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* out, uint32_t capacity, uint32_t* written) {
    if (!aVALIDPACKET(packet) || out == nullptr) return aErrParam;
    // A size byte above 28 can only come from a refused assembly; never copy past data[].
    if (packet->dataSize > aPACKET_MAX_DATA) return aErrPacket;
    const uint32_t n = packet->dataSize + 2u;
    if (capacity < n) return aErrOverrun;
    out[0] = packet->address;
    out[1] = packet->dataSize;
    std::memcpy(out + 2, packet->data, packet->dataSize);
    if (written != nullptr) *written = n;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out) {
    return sDataByte(packet, out, 0, 0xFF);
}
aErr aPacket_GetOption(const aPacket* packet, uint8_t* out) {
    return sDataByte(packet, out, 1, 0x3F);
}
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out) {
    return sDataByte(packet, out, 2, 0x1F);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    *packet = kTemplate;
    return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (packet == nullptr || *packet == nullptr) return aErrParam;
    (*packet)->check = 0;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}

} // extern "C"
