#pragma once
// The inventory of a lab: every module reachable from this machine, found with the
// updater's own device listing (USB, then TCP/IP discovery), plus the modules on
// the I2C bus of every routing module found. A module seen several ways is one
// entry with all of its ways.
#include <cstdint>
#include <string>
#include <vector>

class UpdaterDisplayInterface;

namespace fleet {

struct Way {
    enum Kind { USB_WAY, TCPIP_WAY, ROUTER_WAY } kind = USB_WAY;
    uint32_t ipAddress = 0; // TCP/IP: network order, as in a link specifier
    uint16_t port = 0;
    uint32_t router = 0;     // behind a router: its serial number ...
    uint16_t busAddress = 0; // ... and the module's address on its bus
    bool operator==(const Way&) const = default;
};

struct FleetModule {
    uint32_t serial = 0;
    uint32_t model = 0;
    std::string modelName;
    std::string version; // "2.10.4"; empty when not read
    uint32_t build = 0;  // 0 when not read
    std::vector<Way> ways;
    std::string error;   // why the module could not be read; empty when it was
    bool router = false; // carries an I2C bus with further modules
};

// "USB", "TCP/IP 10.0.0.2:9100", "router 52A0C0DE bus 0x10".
std::string way_text(const Way& way);
std::string ways_text(const std::vector<Way>& ways);

// The router whose bus a module shares (its own serial number for a router, the
// router's for a bus module), or 0 for a module that stands alone.
uint32_t bus_of(const FleetModule& module);

// Scans this machine's lab. Messages of the listing go to `display`.
std::vector<FleetModule> scan(UpdaterDisplayInterface& display, const std::string& storageDirectory);

} // namespace fleet
