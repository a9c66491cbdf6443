#pragma once
// The one libusb context of the process. Enumeration and every USB stream go
// through it; releasing it makes the next use start from a fresh device list,
// which is how a module that re-enumerated after a reboot is found again.

#include <libusb.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates the context on first use; null when libusb cannot be initialised.
libusb_context* Velmarine_libusb_context(void);
// The same as Velmarine_libusb_context.
libusb_context* Velmarine_libusb_init(void);
// Releases the context; the next use creates a new one. While a device is open
// through it (another module's link in the same process) the context is kept:
// freeing it would pull the device out from under that link. Returns whether
// the context was released.
int Velmarine_libusb_exit(void);
// Kept by the USB transport: one call for each device it opens and closes.
void Velmarine_libusb_device_opened(void);
void Velmarine_libusb_device_closed(void);

#ifdef __cplusplus
}
#endif
