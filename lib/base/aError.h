#pragma once
// Result codes returned by every operation of the device library; 0 is success.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
    // A module reports its error as one byte and may use codes this build has no name
    // for; with this bound every such byte is still a value of the type (without it,
    // holding 65 in an aErr is undefined behaviour).
    aErrByteLimit = 255
} aErr;

// Name of a code ("aErrParam"); codes above 34 give the entry of aErrUnknown.
const char* aError_GetErrorText(unsigned int code);
// Description of a code ("Invalid parameter"); codes above 34 give "Unknown error".
const char* aError_GetErrorDescription(unsigned int code);

#ifdef __cplusplus
}
#endif
