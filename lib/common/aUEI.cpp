/*
 * Helpers for UEI payloads: big-endian storing and reading of 16- and 32-bit values, and tests
 * that classify a packet by its command, option and specifier bytes or by the sequence byte that
 * ends a bytes chunk. The tests build on one another: aUEI_isUEIPayload is the negation of
 * aUEI_isNotUEIPayload, and aUEI_isStreamPacket needs a UEI payload with neither the get nor the
 * set option bit and with the stream specifier bit.
 */
#include "lib/common/aUEI.h"

#include <cstring>

namespace {

// Commands whose payloads are not UEIs: heartbeat, raw protocols and the
// link-level address codes.
bool sIsRawCommand(uint8_t cmd) {
    switch (cmd) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

// Last data byte of a bytes chunk, or nothing for a packet without data.
bool sLastByte(const aPacket* packet, uint8_t* out) {
    // The upper bound keeps an out-of-range dataSize from indexing past the data array.
    if (packet == nullptr || packet->dataSize == 0 || packet->dataSize > aPACKET_MAX_DATA) return false;
    *out = packet->data[packet->dataSize - 1];
    return true;
}

} // namespace

extern "C" {

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
    // Bytes {0x12, 0x34} give 0x1234, whatever the host's byte order.
    return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
    return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
           (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
}

uint32_t aUEI_ModifyIntBuffer(uint32_t* words, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b[4];
        // Copying the word's bytes in memory order means that memory bytes 12 34 56 78 become
        // 0x12345678 on any host.
        std::memcpy(b, &words[i], 4);
        words[i] = aUEI_RetrieveInt(b);
    }
    return n;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    uint8_t last = 0;
    // The low seven bits hold the sequence number: a last byte of 0x85 gives sequence 5, and
    // aUEI_getBytesContinue reports its 0x80 continue bit as set.
    return sLastByte(packet, &last) ? (last & ueiBYTES_SEQUENCE_MASK) : 0;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    uint8_t last = 0;
    return sLastByte(packet, &last) && (last & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return packet != nullptr && (packet->dataSize == 28 || packet->dataSize == 27);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    // A null packet counts as a UEI payload, because aUEI_isUEIPayload negates this false result.
    return packet != nullptr && sIsRawCommand(packet->data[0]);
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // A size above 4 means the command, option and specifier bytes plus at least two value bytes.
    return packet != nullptr && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
           (packet->data[1] & (ueiOPTION_GET | ueiOPTION_SET)) == 0 && (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}

} // extern "C"
