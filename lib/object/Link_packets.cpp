// Link: raw packets and UEI values.

#include <cstring>

#include "lib/object/LinkImpl.h"

namespace Corvane {
namespace Velmarine {

namespace {

// The pattern and its byte count that sMatchFilter compares against the start of each packet's
// data.
struct MatchRef {
    const uint8_t* match;
    uint8_t length;
};

uint8_t sMatchFilter(const aPacket* packet, void* ref) {
    auto* m = static_cast<MatchRef*>(ref);
    // A packet shorter than the pattern never matches; with a length of 0, every packet matches.
    if (packet->dataSize < m->length) return 0;
    return memcmp(packet->data, m->match, m->length) == 0 ? 1 : 0;
}

// Appends the value of a non-bytes record; false for a type that is never sent.
bool sAppendValue(const uei& value, uint8_t* out, uint8_t& n) {
    // Writes at out[n] and advances n by 0, 1, 2 or 4 bytes. ueiTypeBytes and unknown types return
    // false, which callers turn into aErrResource.
    switch (value.type) {
    case ueiTypeVoid:
        return true;
    case ueiTypeByte:
        out[n++] = value.value.byteVal;
        return true;
    case ueiTypeShort:
        aUEI_StoreShort(out + n, value.value.shortVal);
        n += 2;
        return true;
    case ueiTypeInt:
        aUEI_StoreInt(out + n, value.value.intVal);
        n += 4;
        return true;
    default:
        return false;
    }
}

} // namespace

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* bytes) {
    if (aErr err = m_impl->checkPacketTarget(module)) return err;
    // Data byte 0 holds the command, which leaves at most aPACKET_MAX_DATA - 1 bytes for the
    // arguments.
    if (length > aPACKET_MAX_DATA - 1) return aErrParam;
    if (length && !bytes) return aErrParam;
    uint8_t data[aPACKET_MAX_DATA];
    data[0] = command;
    if (length) memcpy(data + 1, bytes, length);
    linkPutRaw(m_impl->linkId, module, static_cast<uint8_t>(length + 1), data);
    return aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* output) {
    if (aErr err = m_impl->checkPacketTarget(module)) return err;
    // A zero *length matches any packet, so match may be null only in that case.
    if (!length || !output || (*length && !match)) return aErrParam;
    MatchRef ref{match, *length};
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, sMatchFilter, &ref, kReplyTimeoutMs);
    if (!packet) return aErrTimeout;
    *length = packet->dataSize;
    // output receives the whole data, up to aPACKET_MAX_DATA bytes, whatever the matched length
    // was.
    memcpy(output, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::sendUEI(const uei& value) {
    if (aErr err = m_impl->checkPacketTarget(value.module)) return err;
    // data[0..2] hold command, option and specifier in every packet of this record; the value
    // starts at data[3].
    uint8_t data[aPACKET_MAX_DATA] = {value.command, value.option, value.specifier};

    if (value.type != ueiTypeBytes) {
        uint8_t n = 3;
        if (!sAppendValue(value, data, n)) return aErrResource;
        return linkPutRaw(m_impl->linkId, value.module, n, data);
    }

    // Byte strings go in chunks of 24 with a trailing sequence byte; bit 7 of
    // it says another chunk follows. An empty string is one chunk of none.
    const uint8_t* bytes = value.value.bytes.data;
    uint32_t remaining = value.value.bytes.count;
    if (remaining && !bytes) return aErrParam;
    uint32_t sequence = 0;
    do {
        // For example, 50 bytes go out as chunks of 24, 24 and 2 with sequence bytes 0, 1 and 2.
        // The first two also carry ueiBYTES_CONTINUE, because bytes remain after them.
        uint8_t chunk = static_cast<uint8_t>(remaining > ueiBYTES_CHUNK ? ueiBYTES_CHUNK : remaining);
        remaining -= chunk;
        if (chunk) memcpy(data + 3, bytes, chunk);
        bytes += chunk;
        // The sequence byte goes right after the chunk, which makes the packet chunk + 4 bytes
        // long.
        data[3 + chunk] =
            static_cast<uint8_t>((sequence & ueiBYTES_SEQUENCE_MASK) | (remaining ? ueiBYTES_CONTINUE : 0));
        // A failed put stops the loop; chunks already sent are not taken back.
        if (aErr err = linkPutRaw(m_impl->linkId, value.module, static_cast<uint8_t>(chunk + 4), data)) return err;
        ++sequence;
    } while (remaining);
    return aErrNone;
}

aErr Link::sendUEI(const uei& value, uint8_t subindex) {
    if (aErr err = m_impl->checkPacketTarget(value.module)) return err;
    // The subindex takes data[3], so the value starts at data[4].
    uint8_t data[aPACKET_MAX_DATA] = {value.command, value.option, value.specifier, subindex};
    uint8_t n = 4;
    if (!sAppendValue(value, data, n)) return aErrResource;
    return linkPutRaw(m_impl->linkId, value.module, n, data);
}

uint8_t Link::ueiFilter(const aPacket* packet, void* ref) {
    auto* v = static_cast<uei*>(ref);
    // Returning 1 accepts the packet. An accepted reply is decoded into the uei record passed as
    // ref, overwriting its type and value.
    if (packet->address != v->module || packet->dataSize < 3) return 0;
    if (packet->data[0] != v->command || packet->data[1] != v->option) return 0;
    // Only the index bits are compared, so an error reply to the same request still matches.
    if ((packet->data[2] & ueiSPECIFIER_INDEX_MASK) != v->specifier) return 0;
    // For an error reply, the full specifier is kept so the caller sees the error bit, and the
    // error code goes to byteVal. A reply without a code gives aErrUnknown.
    if (packet->data[2] & ueiSPECIFIER_ERROR) {
        v->specifier = packet->data[2];
        v->value.byteVal = packet->dataSize > 3 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
        return 1;
    }
    // A subindexed read arrives as a byte record holding the subindex. A reply
    // in the subindexed form echoes that subindex before its value; the 6- and
    // 8-byte forms cannot be mistaken for plain replies, so take their value
    // rather than hand the subindex back as if it had been read.
    if (v->type == ueiTypeByte && packet->data[3] == v->value.byteVal) {
        if (packet->dataSize == 6) {
            v->type = ueiTypeShort;
            v->value.shortVal = aUEI_RetrieveShort(packet->data + 4);
            return 1;
        }
        if (packet->dataSize == 8) {
            v->type = ueiTypeInt;
            v->value.intVal = aUEI_RetrieveInt(packet->data + 4);
            return 1;
        }
    }
    // Plain reply lengths: 3 is void, 4 is byte, 5 is short and 7 is int. Any other length, such
    // as 6 outside the subindex case, leaves type and value as they were.
    switch (packet->dataSize) {
    case 3:
        v->type = ueiTypeVoid;
        break;
    case 4:
        v->type = ueiTypeByte;
        v->value.byteVal = packet->data[3];
        break;
    case 5:
        v->type = ueiTypeShort;
        v->value.shortVal = aUEI_RetrieveShort(packet->data + 3);
        break;
    case 7:
        v->type = ueiTypeInt;
        v->value.intVal = aUEI_RetrieveInt(packet->data + 3);
        break;
    default:
        break; // accepted as it is
    }
    return 1;
}

// The command, option and specifier arguments are unused; the reply is matched on the fields of
// *value.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* value, aPacketFilter filter) {
    if (!value) return aErrParam;
    if (aErr err = m_impl->checkPacketTarget(module)) return err;
    // A bytes record longer than 1000 bytes waits 4000 ms instead of 1000 ms.
    uint32_t timeout = (value->type == ueiTypeBytes && value->value.bytes.count > kLongBytesThreshold)
                           ? kLongBytesReplyTimeoutMs
                           : kReplyTimeoutMs;
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter ? filter : ueiFilter, value, timeout);
    if (!packet) return aErrTimeout;
    // With the default ueiFilter, the reply has already been decoded into *value, so the packet
    // itself is no longer needed.
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    if (aErr err = m_impl->checkPacketTarget(module)) return err;
    // A scratch record that ueiFilter overwrites while draining; nothing reads it afterwards.
    uei key{};
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = specifier;
    key.type = ueiTypeVoid;
    aLink_DrainPackets(m_impl->linkId, ueiFilter, &key);
    return aErrNone;
}

} // namespace Velmarine
} // namespace Corvane
