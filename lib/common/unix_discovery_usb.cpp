// USB enumeration for discovery: every module on the bus whose serial-number
// string is eight hexadecimal digits becomes a USB link specifier.

#include <cstdlib>
#include <cstring>

#include "lib/common/discover.h"
#include "lib/unix/Velmarine-C.h"
#include "lib/unix/vmusb_driver.h"

namespace {

// Accepts only a length of exactly 8, and strtoul in base 16 must stop right after the eighth
// character. For example, "0001A2F3" gives 0x0001A2F3, while "0001A2G3" stops at the G and is
// rejected. A negative length from a failed descriptor read fails the length test.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    if (length != 8) return false;
    char* end = nullptr;
    unsigned long value = strtoul(reinterpret_cast<const char*>(text), &end, 16);
    if (end != reinterpret_cast<const char*>(text) + 8) return false;
    *serial = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// Returns how many candidates the callback marked as successful. It returns 0 for a null callback,
// a missing libusb context or a failed device list. A false return from the callback ends the walk
// after the current device.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref) {
    if (!callback) return 0;
    libusb_context* ctx = Velmarine_libusb_context();
    if (!ctx) return 0;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return 0;

    uint8_t found = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device* dev = list[i];
        if (!is_velmarine_device(dev)) continue;
        libusb_device_handle* h = nullptr;
        const int opened = libusb_open(dev, &h);
        // Every open result is reported, failures included, before the check below skips a device
        // that did not open.
        vmusb_note_open(dev, opened);
        if (opened != LIBUSB_SUCCESS) continue;
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS) {
            libusb_close(h);
            continue;
        }
        unsigned char text[32];
        // The buffer is zero-filled and the read is limited to 31 bytes, so the text always ends
        // in a NUL for strtoul and vmusb_remember_device.
        memset(text, 0, sizeof text);
        int len = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text - 1);
        // The serial string is remembered whenever one was read, even if it then fails to parse as
        // a serial number.
        if (len > 0) vmusb_remember_device(dev, reinterpret_cast<const char*>(text));
        uint32_t serial = 0;
        if (!sParseSerial(text, len, &serial)) {
            libusb_close(h);
            continue;
        }
        linkSpec candidate;
        memset(&candidate, 0, sizeof candidate);
        candidate.type = USB;
        candidate.serialNumber = serial;
        // Only the low byte of the product ID becomes the model: 0x1213 gives 0x13.
        candidate.model = desc.idProduct & 0xFF;
        candidate.usbId = serial;
        bool success = false;
        // The handle is closed below even when the callback stops the walk.
        goOn = callback(&candidate, &success, ref);
        if (success) ++found;
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    return found;
}
