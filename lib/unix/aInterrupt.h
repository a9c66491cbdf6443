#pragma once
// Ctrl-C and SIGTERM as a request to stop at the next safe point.
//
// The first SIGINT or SIGTERM only sets a flag; long operations (downloads, block
// transfers, chunked flash writes, the waits for a module to come back) look at it
// between their steps and end there, leaving the device and the store in a state
// they can describe. A second signal ends the process at once with 128 + its number.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Installs the handlers for SIGINT and SIGTERM (once per process; later calls do nothing).
void aInterrupt_Install(void);
// The first signal received (SIGINT or SIGTERM), or 0 when none was.
int aInterrupt_Signal(void);
// Shorthand for aInterrupt_Signal() != 0.
bool aInterrupt_Requested(void);
// The exit status for a run ended by the signal: 128 + its number (130, 143), or 0.
int aInterrupt_ExitStatus(void);
// Sleeps up to milliseconds, in short slices, returning early (false) once a stop was
// requested; true when the whole time passed.
bool aInterrupt_Sleep(unsigned milliseconds);

#ifdef __cplusplus
}
#endif
