/*
 * Turns a result code into its name or its description by looking it up in one constant table
 * indexed by the code itself. Both exported lookups go through the same clamping helper, so any
 * code past the table's end, such as a byte a module reports, gets the last entry.
 */
#include "lib/base/aError.h"

#include <array>

namespace {

struct ErrorEntry {
    const char* name;
    const char* description;
};

// The position of each entry is its code, so the order must follow aErr's numbering exactly: index
// 2 is aErrParam because aErrParam is 2.
constexpr std::array<ErrorEntry, 35> kErrors = {{
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Velmarine command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
}};

const ErrorEntry& entry(unsigned int code) {
    // Codes past the end map to the last entry: code 65, or aErrByteLimit's 255, is not below 35,
    // so index 34 gives "aErrUnknown".
    return kErrors[code < kErrors.size() ? code : kErrors.size() - 1];
}

} // namespace

extern "C" const char* aError_GetErrorText(unsigned int code) {
    // The returned text is a string literal in the table, valid for the whole run and never to be
    // freed.
    return entry(code).name;
}

extern "C" const char* aError_GetErrorDescription(unsigned int code) {
    return entry(code).description;
}
