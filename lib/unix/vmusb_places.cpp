// Where each serial number was last seen on the bus (bus number and device
// address). Going down the device list to open a module means opening every
// module before it and reading its serial string over the bus, so connecting
// to each of n modules in turn (a listing) cost about n * n / 2 opens; looking
// where the module was seen first makes it one. The place is only a hint: the
// open reads and compares the serial string there too, and a mismatch or a
// device no longer there falls back to the list.

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "lib/unix/aAccess.h"
#include "lib/unix/vmusb_driver.h"

namespace {

// Enough for any bus; beyond it the notes start over rather than grow.
constexpr size_t kPlacesKept = 256;
std::mutex sPlacesMutex;
std::map<std::string, uint16_t> sPlaces;

} // namespace

uint16_t vmusb_place(libusb_device* device) {
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 | libusb_get_device_address(device));
}

void vmusb_remember_device(libusb_device* device, const char* serial) {
    if (!device || !serial) return;
    std::lock_guard<std::mutex> lock(sPlacesMutex);
    if (sPlaces.size() >= kPlacesKept && sPlaces.find(serial) == sPlaces.end()) sPlaces.clear();
    sPlaces[serial] = vmusb_place(device);
}

bool vmusb_place_of(const char* serial, uint16_t* place) {
    if (!serial || !place) return false;
    std::lock_guard<std::mutex> lock(sPlacesMutex);
    auto it = sPlaces.find(serial);
    if (it == sPlaces.end()) return false;
    *place = it->second;
    return true;
}

void vmusb_note_open(libusb_device* device, int rc) {
    if (!device) return;
    // The node libusb opens for the device on Linux.
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    if (rc == LIBUSB_SUCCESS) {
        aAccess_Clear(node);
        return;
    }
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    aAccess_Note(aAccessUSB, node, aAccess_ErrnoFromLibusb(rc), desc.idProduct);
}
