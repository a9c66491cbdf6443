#pragma once
// The platform's one reading of errno for calls that open or remove a path.
#include <cerrno>

#include "lib/base/aError.h"

inline aErr aUnix_PathError(int error) {
    switch (error) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
