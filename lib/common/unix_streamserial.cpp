// Serial ports through the POSIX terminal interface, plain or framed.
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "lib/common/aStream.h"
#include "lib/unix/aFile.h"
#include "lib/unix/aSerialPort.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;

// check marks a live state. state() returns null for any ref without kSerialCheck, and
// sSerialDelete clears it before freeing, so a stale ref is refused with aErrParam.
struct SerialState {
    uint16_t check;
    std::string path;
    aSerialPort* port; // null when closed
    uint32_t speedIndex;
};

SerialState* state(void* ref) {
    auto* s = static_cast<SerialState*>(ref);
    return s && s->check == kSerialCheck ? s : nullptr;
}

// Maps an index to a rate: index 2 gives 9600, and index 8 or above gives 0.
uint32_t rateFor(uint32_t index) {
    static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return index < sizeof rates / sizeof rates[0] ? rates[index] : 0; // 0 hangs the line up
}

// s->port is set only once the port is open, configured and flushed. On any failure after the
// open, the port is closed again and aErrIO is returned.
aErr openPort(SerialState* s, bool parity, uint8_t dataBits, uint8_t stopBits) {
    aSerialPort* port = nullptr;
    aErr err = aSerialPort_Open(s->path.c_str(), true, &port);
    if (err != aErrNone) return err;
    aSerialPortSettings settings{};
    settings.rate = rateFor(s->speedIndex);
    settings.parity = parity;
    // The flags are 0 or 1: dataBits 1 means 7 bits (0 means 8), and stopBits 1 means 2 stop bits
    // (0 means 1). Callers reject larger values.
    settings.dataBits = dataBits == 1 ? 7 : 8;
    settings.stopBits = stopBits == 1 ? 2 : 1;
    settings.adjust = false;
    settings.ignoreBreak = true;
    if (aSerialPort_Configure(port, &settings) != aErrNone || aSerialPort_Flush(port) != aErrNone) {
        aSerialPort_Close(&port, false);
        return aErrIO;
    }
    s->port = port;
    return aErrNone;
}

aErr sSerialGet(uint8_t* pByte, void* ref) {
    SerialState* s = state(ref);
    if (!s || !pByte || !s->port) return aErrParam;
    size_t got = 0;
    return aSerialPort_Read(s->port, pByte, 1, &got);
}

aErr sSerialWrite(const uint8_t* pData, size_t length, void* ref) {
    SerialState* s = state(ref);
    if (!s || !pData || !s->port) return aErrParam;
    size_t written = 0;
    // A short write counts as aErrIO. After a full write, the call drains until the output has
    // gone out.
    if (aSerialPort_Write(s->port, pData, length, &written) != aErrNone || written != length) return aErrIO;
    aSerialPort_Drain(s->port);
    return aErrNone;
}

aErr sSerialPut(const uint8_t* pByte, void* ref) {
    return sSerialWrite(pByte, 1, ref);
}

aErr sSerialWait(uint32_t ms, void* ref) {
    SerialState* s = state(ref);
    if (!s || !s->port) return aErrParam;
    const unsigned seen = aSerialPort_Wait(s->port, static_cast<int>(ms));
    if (seen & aSERIAL_HUNGUP) {
        // Hung up (the far end of a pseudo-terminal closed): reads fail at once
        // and nothing will come, so do not let the caller spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return aErrTimeout;
    }
    // Any event bit counts as data ready; no bits means the wait timed out.
    return seen != 0 ? aErrNone : aErrTimeout;
}

void closePort(SerialState* s) {
    if (s->port) {
        aSerialPort_Close(&s->port, true);
    }
}

aErr sSerialDelete(void* ref) {
    SerialState* s = state(ref);
    if (!s) return aErrParam;
    closePort(s);
    s->check = 0;
    delete s;
    return aErrNone;
}

SerialState* newState(const char* path, uint32_t speedIndex) {
    // A path longer than aFILE_MAXPATHLENGTH is refused before any allocation.
    if (!path || strlen(path) > aFILE_MAXPATHLENGTH) return nullptr;
    auto* s = new (std::nothrow) SerialState{};
    if (!s) return nullptr;
    s->path = path;
    s->speedIndex = speedIndex;
    s->check = kSerialCheck;
    return s;
}

} // namespace

// Argument errors, including a null pStream, return aErrResource rather than aErrParam. *pStream
// stays null until success.
aErr aStream_CreateSerial(const char* path, uint32_t speedIndex, bool parity, uint8_t dataBits, uint8_t stopBits,
                          aStream** pStream) {
    if (!pStream) return aErrResource;
    *pStream = nullptr;
    if (!path || dataBits > 1 || stopBits > 1) return aErrResource;
    SerialState* s = newState(path, speedIndex);
    if (!s) return aErrResource;
    aStream* stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s);
    if (!stream) {
        // No port is open yet, so the state can be deleted directly.
        delete s;
        return aErrResource;
    }
    aStream_SetWaitProc(stream, sSerialWait);
    aErr err = openPort(s, parity, dataBits, stopBits);
    if (err != aErrNone) {
        // Only the stream is destroyed here; s is not deleted in this function, so its release
        // rests with the delete proc sSerialDelete given to the stream.
        aStream_Destroy(&stream);
        return err;
    }
    *pStream = stream;
    return aErrNone;
}

// Unlike the plain stream, the port is opened before the COBS stream is built, so a failure on
// either side closes the port and deletes the state here.
aErr aStream_CreateSerial_Packetized(const char* path, uint32_t speedIndex, bool parity, uint8_t dataBits,
                                     uint8_t stopBits, aStream** pStream) {
    if (!pStream) return aErrResource;
    *pStream = nullptr;
    if (!path || dataBits > 1 || stopBits > 1) return aErrResource;
    SerialState* s = newState(path, speedIndex);
    if (!s) return aErrResource;
    aErr err = openPort(s, parity, dataBits, stopBits);
    if (err != aErrNone) {
        delete s;
        return err;
    }
    err = aStream_CreateCobsEncodingWithWait(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, sSerialWait, s,
                                             pStream);
    if (err != aErrNone) {
        closePort(s);
        delete s;
        *pStream = nullptr;
    }
    return err;
}
