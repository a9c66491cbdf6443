#pragma once
// Device nodes that were there but could not be opened, and why.
//
// A module whose USB node the user may not open is skipped by enumeration like one
// that is not plugged in, and a serial port without access looks like a silent chip.
// The places that open nodes note each refusal here (permission, or a node held by
// another program) so that the command can say which node it was and what to do,
// instead of reporting a module that is "not found".
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    aAccessUSB = 1,        // a module's USB device node, opened through libusb
    aAccessKernelNode = 2, // a module's kernel driver node, /dev/velmarine.<serial>
    aAccessHidraw = 3,     // the i.MX boot ROM's hidraw node
    aAccessSerial = 4,     // a serial port
} aAccessKind;

typedef struct aAccessProblem {
    aAccessKind kind;
    int error;       // errno: EACCES or EPERM (not permitted), EBUSY (held elsewhere), or other
    char node[128];  // the node's path
    unsigned detail; // aAccessUSB: the product id (the module's model in the low byte)
} aAccessProblem;

// Notes a node that could not be opened; a later note for the same node replaces it.
void aAccess_Note(aAccessKind kind, const char* node, int error, unsigned detail);
// Forgets the node: it was opened after all.
void aAccess_Clear(const char* node);
// Copies up to max problems (in the order first noted) and returns how many there are.
size_t aAccess_Problems(aAccessProblem* out, size_t max);
// Forgets every problem (tests).
void aAccess_Reset(void);
// errno for a libusb error code (LIBUSB_ERROR_ACCESS -> EACCES, _BUSY -> EBUSY, ...).
int aAccess_ErrnoFromLibusb(int libusbError);

#ifdef __cplusplus
}
#endif
