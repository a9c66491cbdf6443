#pragma once
// Serial ports through the terminal interface, behind a checked handle: opening,
// line settings, flushing, and handing the port back as it was found.
//
// The callers differ on purpose. A module's serial stream replaces the line settings
// wholesale and reads in blocking mode with no minimum, so a read returns at once
// with whatever is waiting; the i.MX serial loader only adjusts the port's own
// settings, stays non-blocking and lets the line settle before it talks. Each such
// choice is a parameter here rather than a second copy of the terminal code.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/base/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aSerialPort aSerialPort;

typedef struct aSerialPortSettings {
    uint32_t rate;    // bit/s: 2400 to 230400 in the usual steps; any other value hangs the line up (B0)
    bool parity;      // even parity, and bytes with a parity error are dropped
    uint8_t dataBits; // 7 or 8
    uint8_t stopBits; // 1 or 2
    // false: replace every setting (input, output, local and control flags) and make a
    // read return at once with whatever is waiting. true: keep the port's other control
    // flags and its control characters, changing only size, parity, stop bits, flow
    // control (off), rate, and turning input, output and local processing off.
    bool adjust;
    bool ignoreBreak; // drop a break on the line instead of reading it as a zero byte
} aSerialPortSettings;

// Opens the port at path without making it the controlling terminal and keeps its
// settings for aSerialPort_Close. blocking false leaves reads and writes non-blocking.
// A refused node (permission, or held elsewhere) is noted with aAccess_Note.
// aErrNotFound: no such node; aErrPermission: not permitted; aErrIO: anything else,
// including a node that is not a terminal. *pPort is null on any failure.
aErr aSerialPort_Open(const char* path, bool blocking, aSerialPort** pPort);
// Applies the settings at once. aErrIO when the port refuses them.
aErr aSerialPort_Configure(aSerialPort* port, const aSerialPortSettings* settings);
// Throws away bytes received and not read, and bytes written and not yet sent.
aErr aSerialPort_Flush(aSerialPort* port);
// Waits until every byte written has left this machine.
aErr aSerialPort_Drain(aSerialPort* port);
// The open descriptor; -1 for a null port.
int aSerialPort_Descriptor(const aSerialPort* port);

// Reads what is waiting, at most size bytes. aErrNone with *pRead > 0; aErrNotReady
// when nothing is waiting (or a signal interrupted the read); aErrIO when the port
// failed. *pRead is 0 unless bytes were read.
aErr aSerialPort_Read(aSerialPort* port, uint8_t* buffer, size_t size, size_t* pRead);

// Writes what the port takes now, possibly fewer than length bytes. aErrNone with
// *pWritten > 0; aErrNotReady when the port is full (non-blocking) or interrupted;
// aErrIO when the port failed. *pWritten is 0 unless bytes were written.
aErr aSerialPort_Write(aSerialPort* port, const uint8_t* data, size_t length, size_t* pWritten);

// What aSerialPort_Wait saw; 0 when the time ran out first.
enum {
    aSERIAL_READABLE = 1, // a byte is waiting
    aSERIAL_HUNGUP = 2,   // the line hung up or failed: reads fail at once and nothing will come
};

// Waits up to ms (0: just look) until a byte is waiting or the line hangs up, and
// returns the aSERIAL_* flags seen; both may be set.
unsigned aSerialPort_Wait(aSerialPort* port, int ms);
// Closes the port, first putting back the settings it had when opened if restore is
// set, and nulls the caller's pointer. A null pointer or port is ignored.
void aSerialPort_Close(aSerialPort** pPort, bool restore);

#ifdef __cplusplus
}
#endif
