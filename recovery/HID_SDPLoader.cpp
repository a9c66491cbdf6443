/*
 * Opens a USB HID device by vendor and product with hidapi and carries serial download protocol
 * packets over it. writeData sends a packet as one output report, readData gathers input reports
 * until a read times out or fails, and getDataFromBuffer takes a little-endian word out of a
 * collected reply. init must run first: without an open handle, writes return -1 and reads add
 * nothing. When opening fails, each matching node is probed so that a permission refusal is
 * recorded.
 */
#include "recovery/HID_SDPLoader.h"

#include <errno.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include "updater/ui/Log.h"
#include "lib/unix/aAccess.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendor_(vendor), product_(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) hid_close(handle_);
    hid_exit();
}

bool HID_SDPLoader::init() {
    hid_init();
    handle_ = hid_open(vendor_, product_, nullptr);
    Log::log(Log::DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    if (handle_ == nullptr) noteUnopened();
    return handle_ != nullptr;
}

// hid_open says nothing about why it failed. A boot ROM that is there but whose node
// the user may not open must not read as "no chip": each matching node is tried
// directly and a refusal is noted with its path.
void HID_SDPLoader::noteUnopened() const {
    hid_device_info* all = hid_enumerate(vendor_, product_);
    for (hid_device_info* info = all; info != nullptr; info = info->next) {
        if (info->path == nullptr) continue;
        const int fd = ::open(info->path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EACCES || errno == EPERM || errno == EBUSY) aAccess_Note(aAccessHidraw, info->path, errno, 0);
    }
    hid_free_enumeration(all);
}

int HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (handle_ == nullptr) return -1;
    return hid_write(handle_, packet.data(), packet.size());
}

int HID_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
    if (handle_ == nullptr) return 0;
    int appended = 0;
    unsigned char report[65];
    // The loop ends only at a read that returns zero (timeout) or fails, so every call waits at
    // least one full timeoutMs after the last report.
    for (;;) {
        int n = hid_read_timeout(handle_, report, sizeof report, timeoutMs);
        if (n <= 0) break;
        appended += appendReport(reply, report, n);
    }
    return appended;
}

int HID_SDPLoader::appendReport(std::vector<uint8_t>& reply, const unsigned char* report, int n) {
    if (n <= 0) return 0;
    // Report 3 keeps five bytes, its identifier and word, or fewer if hidapi delivered fewer.
    int keep = report[0] == 3 ? 5 : n;
    if (keep > n) keep = n;
    reply.insert(reply.end(), report, report + keep);
    return keep;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, size_t index, uint32_t& value) {
    if (reply.size() != REPLY_SIZE || index > 15) return false;
    // Bits are ORed into value, so the caller must pass it zeroed; index 0 reads bytes 6 to 9, and
    // index 15 reads up to byte 24, well inside the 70 bytes.
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(reply[index + 6 + i]) << (8 * i);
    return true;
}
