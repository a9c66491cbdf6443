#include "app/JsonOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/aDefs.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater_discover.h"

using json = JsonDocument;

namespace {

std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

const char* link_type_name(uint32_t linkType) {
    switch (linkType) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    case SERIAL:
        return "SERIAL";
    default:
        return "Unknown";
    }
}

// A build is named by a decimal number; a name that is not one (only a faulty server
// sends such) is passed on as the text it was, rather than dropped or turned into 0.
json build_value(const std::string& build) {
    if (!build.empty() && build.size() <= 10 && build.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long value = std::strtoull(build.c_str(), nullptr, 10);
        if (value <= 0xFFFFFFFFull) return static_cast<uint32_t>(value);
    }
    return build;
}

json device_entry(const DeviceInfo& device) {
    const linkSpec& spec = device.spec;
    json entry = {{"serial", hex8(spec.serialNumber)},
                  {"linkType", link_type_name(spec.type)},
                  {"model", spec.model},
                  {"modelName", aDefs_GetModelName(spec.model)}};
    if (spec.type == TCPIP) {
        // Held in network order: the first octet is the first byte.
        uint8_t octets[4];
        std::memcpy(octets, &spec.ipAddress, sizeof octets);
        char address[16];
        std::snprintf(address, sizeof address, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
        entry["ip"] = address;
    }
    // A module reached directly is its own router.
    if (spec.routerSerialNumber != 0 && spec.routerSerialNumber != spec.serialNumber)
        entry["routerSerial"] = hex8(spec.routerSerialNumber);
    // A device that could not be queried has no identity to report: zeros would read
    // as firmware 0.0.0, build 0.
    if (device.error != 0) {
        entry["error"] = device.error;
        entry["errorText"] = _device_error_text(device);
        return entry;
    }
    char version[40];
    std::snprintf(version, sizeof version, "%d.%d.%u", device.versionMajor, device.versionMinor, device.versionPatch);
    entry["moduleAddress"] = spec.module;
    entry["routerAddress"] = spec.router;
    entry["version"] = version;
    entry["build"] = device.buildNumber;
    entry["name"] = device.deviceName;
    return entry;
}

} // namespace

std::string JsonDocumentText(const json& document) {
    return document.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string JsonText(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

void _json_device_list(json& document, const std::vector<DeviceInfo>& devices, uint32_t linkType,
                       uint32_t routerSerialNumber) {
    // A search that was not restricted to one link type says so with null.
    document["linkType"] = (linkType == USB || linkType == TCPIP) ? json(link_type_name(linkType)) : json(nullptr);
    if (routerSerialNumber != 0) document["router"] = hex8(routerSerialNumber);
    json list = json::array();
    for (const DeviceInfo& device : devices) list.push_back(device_entry(device));
    document["devices"] = std::move(list);
}

void _json_builds(json& document, const BuildList& builds, uint32_t serialNumber) {
    document["serial"] = hex8(serialNumber);
    json list = json::array();
    // The order of the table: newest version first.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", build_value(build)}, {"version", version}});
    document["builds"] = std::move(list);
}

void _json_fingerprint(json& document, const std::string& serialPort, const Fingerprint* fingerprint) {
    document["serialPort"] = serialPort;
    if (fingerprint == nullptr) {
        document["fingerprint"] = nullptr;
        return;
    }
    json words = json::array();
    for (uint32_t word : fingerprint->words) words.push_back(hex8(word));
    document["fingerprint"] = std::move(words);
}

void _json_jwt(json& document, const std::string& token, uint32_t serialNumber) {
    document["serial"] = hex8(serialNumber);
    // Nothing received is null rather than an empty token.
    document["token"] = token.empty() ? json(nullptr) : json(token);
}
