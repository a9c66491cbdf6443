#include "tools/fleet/inventory.h"

#include <arpa/inet.h>

#include <cstdio>

#include "lib/base/aDefs.h"
#include "lib/object/Link.h"
#include "lib/object/Module.h"
#include "updater/DeviceInfo.h"
#include "updater/Updater.h"
#include "updater/Updater_discover.h"

namespace fleet {

namespace {

using Corvane::Velmarine::Module;

Way way_of(const DeviceInfo& info) {
    Way way;
    if (info.busAddress != 0) {
        way.kind = Way::ROUTER_WAY;
        way.router = info.spec.routerSerialNumber;
        way.busAddress = info.busAddress;
    } else if (info.spec.type == TCPIP) {
        way.kind = Way::TCPIP_WAY;
        way.ipAddress = info.spec.ipAddress;
        way.port = static_cast<uint16_t>(info.spec.ipPort);
    }
    return way;
}

// Adds what the listing found, to the entry of its serial number when there is one.
// The first way that could read the module gives its identity.
void add(std::vector<FleetModule>& modules, const DeviceInfo& info) {
    const uint32_t serial = info.spec.serialNumber;
    FleetModule* entry = nullptr;
    for (FleetModule& m : modules)
        if (m.serial == serial) entry = &m;
    if (!entry) {
        modules.push_back({});
        entry = &modules.back();
        entry->serial = serial;
        entry->error = "not read";
    }
    const Way way = way_of(info);
    bool known = false;
    for (const Way& w : entry->ways) known = known || w == way;
    if (!known) entry->ways.push_back(way);
    if (info.error != 0) {
        if (!entry->error.empty()) entry->error = _device_error_text(info);
        if (entry->modelName.empty()) {
            entry->model = info.spec.model & 0xFF;
            entry->modelName = info.modelName;
        }
        return;
    }
    if (!entry->error.empty()) {
        entry->error.clear();
        entry->model = info.spec.model & 0xFF;
        entry->modelName = info.modelName;
        char version[40];
        std::snprintf(version, sizeof version, "%u.%u.%u", info.versionMajor, info.versionMinor, info.versionPatch);
        entry->version = version;
        entry->build = info.buildNumber;
    }
}

// Whether the module carries an I2C bus: a routing module answers the class
// question for the I2C entity with a count above 0. The model alone does not tell,
// since several models can route.
bool carries_bus(UpdaterDisplayInterface& display, const linkSpec& spec) {
    Module module(2, false, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    if (module.connectFromSpec(spec) != aErrNone) return false;
    uint8_t address = 0;
    if (module.getLink() && module.getLink()->getModuleAddress(&address) == aErrNone && address != 0)
        module.setModuleAddress(address);
    uint8_t count = 0;
    const bool bus = module.classQuantity(cmdI2C, &count) == aErrNone && count > 0;
    module.disconnect();
    return bus;
}

} // namespace

std::string way_text(const Way& way) {
    char text[80];
    switch (way.kind) {
    case Way::TCPIP_WAY: {
        in_addr a{};
        a.s_addr = way.ipAddress;
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        std::snprintf(text, sizeof text, "TCP/IP %s:%u", ip, way.port);
        break;
    }
    case Way::ROUTER_WAY:
        std::snprintf(text, sizeof text, "router %08X bus 0x%02X", way.router, way.busAddress);
        break;
    default:
        return "USB";
    }
    return text;
}

std::string ways_text(const std::vector<Way>& ways) {
    std::string text;
    for (const Way& w : ways) text += (text.empty() ? "" : ", ") + way_text(w);
    return text;
}

uint32_t bus_of(const FleetModule& module) {
    if (module.router) return module.serial;
    for (const Way& w : module.ways)
        if (w.kind == Way::ROUTER_WAY) return w.router;
    return 0;
}

std::vector<FleetModule> scan(UpdaterDisplayInterface& display, const std::string& storageDirectory) {
    // The listing needs no update server; the URL is never asked.
    Updater updater("", storageDirectory, display);
    std::vector<FleetModule> modules;
    const std::vector<DeviceInfo> direct = updater.Discover_Devices(0);
    for (const DeviceInfo& info : direct) add(modules, info);

    // Each router once, on the first way that reads it (USB comes first). Bus
    // modules are appended as they are found, so the loop goes by index.
    const size_t directCount = modules.size();
    for (size_t i = 0; i < directCount; ++i) {
        if (!modules[i].error.empty()) continue;
        for (const DeviceInfo& info : direct) {
            if (info.spec.serialNumber != modules[i].serial || info.error != 0) continue;
            modules[i].router = carries_bus(display, info.spec);
            if (modules[i].router)
                for (const DeviceInfo& bus : updater.Discover_VMNetwork_Devices(modules[i].serial, info.spec.type))
                    add(modules, bus);
            break;
        }
    }
    return modules;
}

} // namespace fleet
