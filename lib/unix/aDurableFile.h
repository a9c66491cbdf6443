#pragma once
// The system calls behind replacing a file whole: a new file beside the final name,
// written, put on disk, then renamed over the final name, so a reader sees either the
// old content or the new one and a crash leaves no half-written file in its place.
#include <stddef.h>
#include <stdint.h>

#include "lib/base/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates path for writing; it must not exist yet. The descriptor, or -1 with the
// errno in *pError (EEXIST when the name is taken).
int aDurable_CreateNew(const char* path, int* pError);

// Writes all of data, going on after an interruption. aErrIO with the errno in
// *pError (EIO when the file takes no more).
aErr aDurable_WriteAll(int fd, const uint8_t* data, size_t length, int* pError);

// Puts what was written on disk and closes fd, which is closed on failure too.
// aErrIO with the errno in *pError.
aErr aDurable_SyncClose(int fd, int* pError);

// Renames from over to, then puts the rename itself on disk (best effort: the
// rename has happened whatever the folder's sync says). aErrIO with *pError.
aErr aDurable_Replace(const char* from, const char* to, int* pError);

// Closes fd when it is >= 0 and removes path when it is not NULL, leaving errno
// as it was so that the caller can still report the failure that led here.
void aDurable_Discard(int fd, const char* path);

// This process's id, which keeps the temporary names of two processes apart.
unsigned aDurable_ProcessId(void);

#ifdef __cplusplus
}
#endif
