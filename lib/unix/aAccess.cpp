/*
 * Keeps a process-wide list of device nodes that failed to open, guarded by one mutex, with at
 * most one entry per node path. A new note for a known path replaces that entry where it stands. A
 * clear removes it, and readers copy entries out in list order.
 */
#include "lib/unix/aAccess.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <libusb.h>

namespace {

// A bus holds few nodes; past this the oldest notes give way.
constexpr size_t kKept = 64;

std::mutex sLock;
std::vector<aAccessProblem> sProblems;

} // namespace

void aAccess_Note(aAccessKind kind, const char* node, int error, unsigned detail) {
    if (!node) return;
    aAccessProblem problem{};
    problem.kind = kind;
    problem.error = error;
    problem.detail = detail;
    // snprintf cuts an over-long path to the 127 characters node holds and always terminates it.
    // Matching compares this cut text, so two paths alike in their first 127 characters share one
    // entry.
    std::snprintf(problem.node, sizeof problem.node, "%s", node);
    std::lock_guard<std::mutex> lock(sLock);
    for (aAccessProblem& known : sProblems) {
        if (std::strcmp(known.node, problem.node) == 0) {
            known = problem;
            return;
        }
    }
    // At 64 entries the front one, the earliest still kept, is dropped before appending.
    if (sProblems.size() >= kKept) sProblems.erase(sProblems.begin());
    sProblems.push_back(problem);
}

void aAccess_Clear(const char* node) {
    if (!node) return;
    std::lock_guard<std::mutex> lock(sLock);
    for (auto it = sProblems.begin(); it != sProblems.end(); ++it) {
        if (std::strcmp(it->node, node) == 0) {
            sProblems.erase(it);
            return;
        }
    }
}

size_t aAccess_Problems(aAccessProblem* out, size_t max) {
    std::lock_guard<std::mutex> lock(sLock);
    // A null out or a max of 0 copies nothing but still returns the full count, so a caller can
    // size its array first.
    for (size_t i = 0; out && i < max && i < sProblems.size(); ++i) out[i] = sProblems[i];
    return sProblems.size();
}

void aAccess_Reset(void) {
    std::lock_guard<std::mutex> lock(sLock);
    sProblems.clear();
}

int aAccess_ErrnoFromLibusb(int libusbError) {
    switch (libusbError) {
    case LIBUSB_ERROR_ACCESS:
        return EACCES;
    case LIBUSB_ERROR_BUSY:
        return EBUSY;
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
        return ENOENT;
    // Every other libusb code, success included, maps to EIO.
    default:
        return EIO;
    }
}
