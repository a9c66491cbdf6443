/*
 * Builds the umockdev test bed for the emulated modules and drives their plug-ins. start()
 * constructs every UsbDevice first, then gives each a usbfs node (plug) and/or a kernel node.
 * plug() writes a sysfs record, attaches the device's ioctl handler and swaps the node file for a
 * FIFO whose descriptor the device uses to signal reapable URBs. Re-enumerations are only queued
 * as Replug entries; pump() carries them out on the main loop, unplugging at once and plugging
 * again after the delay. The recursive lab lock lets pump() call reenumerate(), plug() and
 * unplug(), which take it again.
 */
#include "sim/usb/usb_lab.h"

#include "sim/usb/lab_lock.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vmusbsim {

namespace {

// Two lowercase digits per byte, e.g. {0x12, 0x01} gives "1201"; b holds two digits and the
// terminator.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

} // namespace

UsbLab::UsbLab() {
    tb_ = umockdev_testbed_new();
}

UsbLab::~UsbLab() {
    // The listener calls into imx_, which is destroyed before devices_ and log_, so it is cleared
    // before any member goes away.
    log_.set_listener(nullptr);
    for (auto& n : nodes_)
        if (n.fifo >= 0) ::close(n.fifo);
    if (tb_) g_object_unref(tb_);
}

// Linear search; the first device with that serial, nullptr when there is none.
UsbDevice* UsbLab::device(uint32_t serial) {
    for (auto& d : devices_)
        if (d->serial() == serial) return d.get();
    return nullptr;
}

// An empty events_path means no log file. Every device is built before any is plugged; the first
// failure stops at once with error_ set, leaving earlier devices in place.
bool UsbLab::start(const std::vector<UsbConfig>& devices, const std::string& events_path) {
    if (!events_path.empty() && !log_.open(events_path)) {
        error_ = "cannot write the event log " + events_path;
        return false;
    }
    for (const auto& c : devices) {
        try {
            devices_.push_back(std::make_unique<UsbDevice>(c, log_));
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
    }
    for (auto& d : devices_) {
        // A device with usb false and kernel true gets only the kernel node.
        if (d->config().usb && !plug(*d)) return false;
        if (d->config().kernel && !add_kernel_node(*d)) return false;
    }
    return true;
}

bool UsbLab::plug(UsbDevice& d) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    const UsbConfig& c = d.config();
    // Every plug-in takes a fresh number, so a device coming back gets a new path and node: devnum
    // 3 gives /sys/devices/.../usb1/1-3 and /dev/bus/usb/001/003.
    const unsigned devnum = next_devnum_++;
    char syspath[128], devnode[64], body[2048];
    std::snprintf(syspath, sizeof syspath, "/devices/pci0000:00/0000:00:14.0/usb1/1-%u", devnum);
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", devnum);
    // umockdev's record format: P path, N node, E properties, A attributes, H a binary attribute
    // in hex. PRODUCT prints the product unpadded and idProduct with four digits, e.g. 0x0004
    // gives "24ff/4/100" and "0004".
    std::snprintf(body, sizeof body,
                  "P: %s\nN: bus/usb/001/%03u\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
                  "E: PRODUCT=24ff/%x/100\n"
                  "A: busnum=1\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                  "A: bNumConfigurations=1\\n\nA: idVendor=24ff\\n\nA: idProduct=%04x\\n\n"
                  "H: descriptors=%s\n",
                  syspath, devnum, devnode, devnum, c.product, devnum, c.product, hex(device_descriptors(c)).c_str());
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, body, &err)) {
        error_ = std::string("umockdev: ") + (err ? err->message : "cannot add the device");
        return false;
    }
    std::string sys = std::string("/sys") + syspath;
    UMockdevIoctlBase* handler = d.make_handler();
    if (!umockdev_testbed_attach_ioctl(tb_, devnode, handler, &err)) {
        error_ = std::string("umockdev: ") + (err ? err->message : "cannot attach the handler");
        return false;
    }
    // libusb waits for URB completions by polling the node for POLLOUT; a FIFO
    // kept full while nothing is reapable makes that wait mean something.
    gchar* root = umockdev_testbed_get_root_dir(tb_);
    // The node umockdev made is unlinked and replaced by the FIFO at the same path.
    std::string path = std::string(root) + devnode;
    g_free(root);
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) != 0) {
        error_ = "cannot make the node " + path;
        return false;
    }
    // Read-write and non-blocking, so the open does not wait for another end; the lab keeps this
    // descriptor.
    int fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        error_ = "cannot open the node " + path;
        return false;
    }
    if (c.node_mode >= 0) {
        // A node the program under test may not open, as without the udev rules. The
        // lab's own descriptor stays open. The test bed is opened to every user (as /tmp
        // is: umockdev's uevent emulation binds its sockets there), so that a program run
        // under another user sees the device and is refused at the node only.
        gchar* top = umockdev_testbed_get_root_dir(tb_);
        ::chmod(top, 01777);
        // umockdev's preload reaches the ioctl handler before it opens the node.
        ::chmod((std::string(top) + "/ioctl" + devnode).c_str(), 0666);
        g_free(top);
        ::chmod(path.c_str(), static_cast<mode_t>(c.node_mode));
    }
    // Keeps one Node per device: an earlier plug-in's entry is replaced.
    std::erase_if(nodes_, [&](const Node& n) { return n.dev == &d; });
    nodes_.push_back(Node{&d, sys, devnode, fifo});
    // The first plug from start() finds the device plugged already; only a return after unplug()
    // needs replug().
    if (!d.plugged()) d.replug();
    // Comes after replug() because set_ready_fd fills or drains the FIFO from the device's current
    // state.
    d.set_ready_fd(fifo);
    return true;
}

void UsbLab::unplug(UsbDevice& d) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    for (auto& n : nodes_) {
        if (n.dev != &d) continue;
        // The device fails its pending URBs before hotplug listeners hear the remove event.
        d.unplug();
        // Hotplug listeners learn of it the way the kernel tells them.
        umockdev_testbed_uevent(tb_, n.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(tb_, n.syspath.c_str());
    }
}

// Takes no lab lock; start() calls it. Serial 0x40F5849A gives /dev/velmarine.40F5849A.
bool UsbLab::add_kernel_node(UsbDevice& d) {
    char syspath[128], name[64], body[512];
    std::snprintf(name, sizeof name, "velmarine.%08X", d.serial());
    std::snprintf(syspath, sizeof syspath, "/devices/virtual/velmarine/%s", name);
    std::snprintf(body, sizeof body, "P: %s\nN: %s\nE: SUBSYSTEM=velmarine\nE: DEVNAME=/dev/%s\n", syspath, name, name);
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, body, &err)) {
        error_ = std::string("umockdev: ") + (err ? err->message : "cannot add the kernel node");
        return false;
    }
    std::string node = std::string("/dev/") + name;
    if (!umockdev_testbed_attach_ioctl(tb_, node.c_str(), d.make_kernel_handler(), &err)) {
        error_ = std::string("umockdev: ") + (err ? err->message : "cannot attach the kernel node");
        return false;
    }
    return true;
}

void UsbLab::reenumerate(UsbDevice& d, uint32_t serial, unsigned delay_ms) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    log_.log(d.serial(), "usb-reenumerate %08X %u", serial ? serial : d.serial(), delay_ms);
    // At most one pending re-enumeration per device: a new call replaces the old one and restarts
    // its delay.
    std::erase_if(replugs_, [&](const Replug& r) { return r.dev == &d; });
    replugs_.push_back(Replug{&d, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), serial});
}

void UsbLab::cancel_reenumerate(UsbDevice& d) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    std::erase_if(replugs_, [&](const Replug& r) { return r.dev == &d; });
    // Unplugs now when the device is on the bus, since the queued unplug in pump() will not happen
    // any more.
    if (d.plugged()) unplug(d);
}

void UsbLab::pump() {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    for (auto& d : devices_) {
        d->pump();
        // A restart the module asks for is queued in the same call, so the loop below already
        // unplugs it.
        if (auto r = d->take_restart()) reenumerate(*d, r->serial, r->away_ms);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = replugs_.begin(); it != replugs_.end();) {
        // The unplug happens on the first pass regardless of the deadline, so a zero delay unplugs
        // and plugs again within one pump().
        if (!it->unplugged) {
            if (it->dev->plugged()) unplug(*it->dev);
            it->unplugged = true;
        }
        if (now < it->at) {
            ++it;
            continue;
        }
        // Set before plug() so that plug-in enumerates under it (0: the device's own).
        it->dev->set_enumeration_serial(it->serial);
        // A failed plug-in is reported and its entry dropped: the device stays off the bus.
        if (!plug(*it->dev)) std::fprintf(stderr, "velmarine-usbsim: re-plug failed: %s\n", error_.c_str());
        it = replugs_.erase(it);
    }
    // The station runs after the re-plugs, so it sees devices plugged in during this call.
    if (imx_) imx_->pump(*this);
}

bool UsbLab::add_imx(const ImxConfig& config) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    imx_ = std::make_unique<ImxStation>(config, log_);
    // Replaces any earlier listener; every logged module event reaches the station.
    log_.set_listener([this](uint32_t serial, const std::string& event) { imx_->module_event(serial, event); });
    return imx_->start(*this, error_);
}

} // namespace vmusbsim
