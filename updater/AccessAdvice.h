#pragma once
// Errors that name their cause: which device node could not be opened and why, and
// what the user can do about it. All of it goes to the error level (standard
// error), beside the messages the flows show.
#include <cstddef>
#include <cstdint>

#include "updater/ui/UpdaterDisplayInterface.h"
#include "lib/base/aError.h"
#include "lib/unix/aAccess.h"

// Bit masks of aAccessKind values for _show_access_problems.
constexpr unsigned ACCESS_USB_NODES = (1u << aAccessUSB) | (1u << aAccessKernelNode);
constexpr unsigned ACCESS_RECOVERY_NODES = (1u << aAccessHidraw) | (1u << aAccessSerial);

// One line per node of the given kinds that could not be opened, each followed by
// what to do; returns how many nodes were named.
size_t _show_access_problems(UpdaterDisplayInterface& display, unsigned kinds);

// After a failed connect to a module: whether it was absent, busy or not permitted.
void _explain_connect_failure(UpdaterDisplayInterface& display, uint32_t serialNumber, aErr err);

// After a listing: Velmarine devices that were seen on USB but could not be opened,
// and so are not in the table.
void _explain_unlisted_devices(UpdaterDisplayInterface& display);
