#pragma once
// Wake-up descriptors and waits on descriptors. A thread that sleeps until a
// socket of the messaging library or a news descriptor of another thread fires
// waits here; a news descriptor is a counter, readable while signalled.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A news descriptor (never blocks, closed on exec); -1 when none can be made.
int aEvent_Create(void);
// Adds one to the counter: the descriptor becomes readable and wakes a waiter.
void aEvent_Signal(int fd);
// Takes what was signalled, so the descriptor stops being readable.
void aEvent_Clear(int fd);
// Closes the descriptor and sets *fd to -1; does nothing for -1.
void aEvent_Close(int* fd);

// What aEvent_Wait reports for one descriptor.
#define aEVENT_READABLE 0x1
#define aEVENT_HANGUP 0x2  // the far end closed, or the descriptor has an error
#define aEVENT_INVALID 0x4 // not an open descriptor

// Waits up to timeoutMs (0: looks once) for any of count descriptors to become
// readable; ready[i] receives what happened to fds[i] (0 for nothing). The
// number of descriptors with news, 0 when the time ran out, -1 when a signal
// interrupted the wait, -2 when the wait failed.
int aEvent_Wait(const int* fds, int count, int timeoutMs, uint8_t* ready);

#ifdef __cplusplus
}
#endif
