/*
 * Keeps one libusb context for the whole process, made on first use. A single mutex guards both
 * the context and a count of devices open through it. The count lets a release request leave the
 * context alone while any device is still open.
 */
#include "lib/unix/Velmarine-C.h"

#include <mutex>

namespace {
std::mutex sContextMutex;
libusb_context* sContext = nullptr;
int sOpenDevices = 0; // guarded by sContextMutex
} // namespace

libusb_context* Velmarine_libusb_context(void) {
    std::lock_guard<std::mutex> lock(sContextMutex);
    if (!sContext) {
        libusb_context* ctx = nullptr;
        // A failed init leaves sContext null, so the next call tries libusb_init again.
        if (libusb_init(&ctx) == LIBUSB_SUCCESS) sContext = ctx;
    }
    return sContext;
}

libusb_context* Velmarine_libusb_init(void) {
    return Velmarine_libusb_context();
}

int Velmarine_libusb_exit(void) {
    std::lock_guard<std::mutex> lock(sContextMutex);
    // Returns 0 while any device is counted open, keeping the context.
    if (sOpenDevices > 0) return 0;
    if (sContext) {
        libusb_exit(sContext);
        sContext = nullptr;
    }
    return 1;
}

void Velmarine_libusb_device_opened(void) {
    std::lock_guard<std::mutex> lock(sContextMutex);
    ++sOpenDevices;
}

void Velmarine_libusb_device_closed(void) {
    std::lock_guard<std::mutex> lock(sContextMutex);
    // Clamped at zero, so a close with no matching open cannot push the count negative.
    if (sOpenDevices > 0) --sOpenDevices;
}
