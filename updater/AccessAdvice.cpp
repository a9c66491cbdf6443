/*
 * Turns the open failures that the access library recorded for device nodes into error messages
 * with advice. problems() fetches up to sixteen recorded failures and keeps those whose kind bit
 * is set in a mask. _show_access_problems prints one line per node, then at most one advice line
 * each for permission on USB nodes, permission on serial ports, and busy nodes.
 * _explain_connect_failure and _explain_unlisted_devices decide, from an error code or from the
 * recorded failures, which of these to show, so they only have something to show once the library
 * has recorded failures.
 */
#include "updater/AccessAdvice.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Display = UpdaterDisplayInterface;

// At most this many recorded failures are fetched, and the loop below also stops there should the
// returned count be larger.
constexpr size_t kMostShown = 16;

// kinds is a bit mask indexed by aAccessKind, as ACCESS_USB_NODES builds it; for example, that
// mask keeps USB and kernel-node entries and drops hidraw and serial ones.
std::vector<aAccessProblem> problems(unsigned kinds) {
    aAccessProblem all[kMostShown];
    const size_t count = aAccess_Problems(all, kMostShown);
    std::vector<aAccessProblem> chosen;
    for (size_t i = 0; i < count && i < kMostShown; ++i)
        if (kinds & (1u << all[i].kind)) chosen.push_back(all[i]);
    return chosen;
}

// Returns either text, which is filled only for USB nodes and carries the product id, or a fixed
// string, so the caller must keep text alive while it uses the result.
const char* what_node(const aAccessProblem& p, char* text, size_t size) {
    switch (p.kind) {
    case aAccessUSB:
        std::snprintf(text, size, "Velmarine USB device, product 0x%04X", p.detail);
        return text;
    case aAccessKernelNode:
        return "Velmarine kernel driver node";
    case aAccessHidraw:
        return "i.MX boot ROM on USB-HID";
    case aAccessSerial:
        return "serial port";
    }
    return "device";
}

// EACCES and EPERM both count as a permission problem and get the same advice.
bool not_permitted(const aAccessProblem& p) {
    return p.error == EACCES || p.error == EPERM;
}

} // namespace

// Advice is printed once after all node lines, however many nodes share a cause, and the returned
// count includes nodes that got no advice.
size_t _show_access_problems(Display& display, unsigned kinds) {
    const std::vector<aAccessProblem> found = problems(kinds);
    bool udev = false, dialout = false, busy = false;
    for (const aAccessProblem& p : found) {
        char text[64];
        const char* what = what_node(p, text, sizeof text);
        // Serial ports are fixed by group membership and the other kinds by the udev rules, so
        // each sets its own advice flag.
        if (not_permitted(p)) {
            display.message(Display::LEVEL_ERROR, "Permission denied on %s (%s)", p.node, what);
            (p.kind == aAccessSerial ? dialout : udev) = true;
        } else if (p.error == EBUSY) {
            display.message(Display::LEVEL_ERROR, "%s (%s) is in use by another program", p.node, what);
            busy = true;
        } else {
            // Any other errno is shown with its strerror text and gets no advice line.
            display.message(Display::LEVEL_ERROR, "Could not open %s (%s): %s", p.node, what, std::strerror(p.error));
        }
    }
    // The rules file is where the package installs it; a source install has to put it
    // into /etc/udev/rules.d itself (udev does not read /usr/local).
    if (udev)
        display.message(Display::LEVEL_ERROR,
                        "  To allow it: install the udev rules 70-velmarine.rules (the package puts them in "
                        "/lib/udev/rules.d; from the sources copy packaging/70-velmarine.rules to /etc/udev/rules.d), "
                        "run 'udevadm control --reload-rules && udevadm trigger', plug the device in again, and add "
                        "your user to the plugdev group (sudo usermod -aG plugdev $USER, then log in again)");
    if (dialout)
        display.message(Display::LEVEL_ERROR,
                        "  To allow it: add your user to the dialout group (sudo usermod -aG dialout $USER, then log "
                        "in again), or check the port's owner and mode with 'ls -l'");
    if (busy)
        display.message(Display::LEVEL_ERROR,
                        "  Close the program that holds it ('fuser -v <node>' names it) and try again");
    return found.size();
}

namespace {

// Fetches the failures again instead of reusing an earlier list, so it sees what is recorded at
// the time of the call.
bool any_busy(unsigned kinds) {
    for (const aAccessProblem& p : problems(kinds))
        if (p.error == EBUSY) return true;
    return false;
}

} // namespace

// An aErrConnection becomes aErrBusy only when a USB or kernel node was recorded with EBUSY; every
// other code is explained as it came.
void _explain_connect_failure(Display& display, uint32_t serialNumber, aErr err) {
    // The link layer reports a claimed interface as a failed connection; the note
    // the USB layer left says which it was.
    if (err == aErrConnection && any_busy(ACCESS_USB_NODES)) err = aErrBusy;
    switch (err) {
    case aErrBusy:
        display.message(Display::LEVEL_ERROR,
                        "Module %08X is busy: another program has it open. Close that program (or share the module "
                        "with velmarine-share) and try again",
                        serialNumber);
        return;
    case aErrPermission:
        // When no node was recorded, one plain permission message stands in for the per-node
        // lines.
        if (_show_access_problems(display, ACCESS_USB_NODES) == 0)
            display.message(Display::LEVEL_ERROR, "Module %08X: permission denied", serialNumber);
        return;
    case aErrNotFound:
        // A module that was not found may be one of the nodes that failed to open, so those nodes
        // are listed instead of the generic hint.
        if (!problems(ACCESS_USB_NODES).empty()) {
            display.message(
                Display::LEVEL_ERROR,
                "Module %08X was not found; these Velmarine devices could not be opened and may be it:", serialNumber);
            _show_access_problems(display, ACCESS_USB_NODES);
        } else {
            display.message(Display::LEVEL_ERROR,
                            "Module %08X was not found on USB or TCP/IP: check that it is powered and connected and "
                            "that the serial number is right ('Updater -D' lists the modules it can see)",
                            serialNumber);
        }
        return;
    // Other codes print the library's error text along with the numeric code.
    default:
        display.message(Display::LEVEL_ERROR, "Could not connect to module %08X: %s (error %d)", serialNumber,
                        aError_GetErrorText(err), static_cast<int>(err));
        return;
    }
}

void _explain_unlisted_devices(Display& display) {
    // A module whose interface another program holds is listed (as an error row);
    // only the ones that could not be opened at all are missing from the table.
    size_t count = 0;
    // Busy nodes are left out of the count because they still appear in the listing; for example,
    // two permission failures and one busy node give 2.
    for (const aAccessProblem& p : problems(ACCESS_USB_NODES)) count += p.error != EBUSY;
    if (count == 0) return;
    display.message(Display::LEVEL_ERROR, "%u Velmarine USB device%s found but could not be opened, so not listed:",
                    static_cast<unsigned>(count), count == 1 ? " was" : "s were");
    // All recorded USB failures are then shown with their advice, busy ones included.
    _show_access_problems(display, ACCESS_USB_NODES);
}
