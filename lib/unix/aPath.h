#pragma once
// What stands at a path, asked without opening it: the store must not open a pipe
// (that waits for a writer for good) or write through a symbolic link.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    aPathMissing = 0,   // nothing there
    aPathFile = 1,      // a regular file
    aPathDirectory = 2, // a directory
    aPathLink = 3,      // a symbolic link (only when links are not followed)
    aPathOther = 4,     // a pipe, device or socket
    aPathUnknown = 5,   // it could not be looked at (permission, I/O): see *pError
} aPathKind;

// The kind of entry at path. followLinks false looks at a link itself. *pError (may
// be NULL) gets the errno of a failed look, 0 otherwise.
aPathKind aPath_Kind(const char* path, bool followLinks, int* pError);

// Reads the regular file at path to its end without following a link, to learn
// whether what it holds can be known. 0, or the errno of the failure.
int aPath_ReadThrough(const char* path);

#ifdef __cplusplus
}
#endif
