/*
 * Renders the inventory, the plan and the apply outcomes, each either as a fixed-width text table
 * or as a JSON document indented by two spaces. Serial numbers always appear as eight upper-case
 * hex digits. In tables, an unread build is shown as "-". In JSON, empty error and reason strings
 * become null, and each plan entry also carries its full module record.
 */
#include "tools/fleet/report.h"

#include <cstdarg>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace fleet {

namespace {

using nlohmann::json;

json way_json(const Way& w) {
    switch (w.kind) {
    case Way::TCPIP_WAY: {
        const std::string text = way_text(w); // "TCP/IP a.b.c.d:port"
        return {{"transport", "tcpip"}, {"address", text.substr(7, text.rfind(':') - 7)}, {"port", w.port}};
    }
    case Way::ROUTER_WAY:
        // The router's serial is written in the same text form as its own module entry, so the two
        // can be matched.
        return {{"transport", "router"}, {"router", serial_text(w.router)}, {"bus_address", w.busAddress}};
    default:
        return {{"transport", "usb"}};
    }
}

json module_json(const FleetModule& m) {
    json ways = json::array();
    for (const Way& w : m.ways) ways.push_back(way_json(w));
    return {{"serial", serial_text(m.serial)},
            {"model", m.modelName},
            {"model_code", m.model},
            {"version", m.version},
            {"build", m.build},
            {"router", m.router},
            {"reached", ways},
            {"error", m.error.empty() ? json(nullptr) : json(m.error)}};
}

// The printf format attribute lets the compiler check every call's arguments against its format
// string.
std::string row(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string row(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than 511 characters is cut off, so a row with very long ways or error text ends
    // truncated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string build_text(uint32_t build) {
    // A build of 0 means it was not read.
    return build == 0 ? "-" : std::to_string(build);
}

} // namespace

std::string serial_text(uint32_t serial) {
    // Eight hex digits plus the terminating zero.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::string scan_table(const std::vector<FleetModule>& modules) {
    std::string out =
        row("%-8s  %-16s  %-8s  %10s  %-40s  %s\n", "SERIAL", "MODEL", "VERSION", "BUILD", "REACHED", "ERROR");
    for (const FleetModule& m : modules)
        out += row("%08X  %-16s  %-8s  %10s  %-40s  %s\n", m.serial, m.modelName.c_str(),
                   m.version.empty() ? "-" : m.version.c_str(), build_text(m.build).c_str(), ways_text(m.ways).c_str(),
                   m.error.c_str());
    out += row("%zu module(s)\n", modules.size());
    return out;
}

std::string scan_json(const std::vector<FleetModule>& modules) {
    json list = json::array();
    for (const FleetModule& m : modules) list.push_back(module_json(m));
    return json{{"modules", list}}.dump(2) + "\n";
}

std::string plan_table(const std::vector<PlanEntry>& plan) {
    std::string out = row("%-8s  %-16s  %10s  %10s  %-10s  %s\n", "SERIAL", "MODEL", "FROM", "TO", "ACTION", "WHY");
    size_t updates = 0, cannot = 0;
    for (const PlanEntry& e : plan) {
        updates += e.action == PlanEntry::UPDATE;
        cannot += e.action == PlanEntry::CANNOT;
        std::string why = e.reason;
        // An update whose image is not yet stored shows this note in place of its reason.
        if (e.action == PlanEntry::UPDATE && !e.stored) why = "not in the store yet";
        out += row("%08X  %-16s  %10s  %10s  %-10s  %s\n", e.module.serial, e.module.modelName.c_str(),
                   build_text(e.from).c_str(), e.action == PlanEntry::CANNOT ? "-" : build_text(e.to).c_str(),
                   action_text(e.action).c_str(), why.c_str());
    }
    out +=
        row("%zu to update, %zu cannot be planned, %zu unchanged\n", updates, cannot, plan.size() - updates - cannot);
    return out;
}

std::string plan_json(const std::vector<PlanEntry>& plan) {
    json list = json::array();
    for (const PlanEntry& e : plan)
        list.push_back({{"serial", serial_text(e.module.serial)},
                        {"model", e.module.modelName},
                        {"from", e.from},
                        {"to", e.action == PlanEntry::CANNOT ? json(nullptr) : json(e.to)},
                        {"action", action_text(e.action)},
                        {"stored", e.stored},
                        {"reason", e.reason.empty() ? json(nullptr) : json(e.reason)},
                        {"module", module_json(e.module)}});
    return json{{"plan", list}}.dump(2) + "\n";
}

std::string summary_table(const std::vector<Outcome>& outcomes) {
    std::string out =
        row("%-8s  %-16s  %10s  %10s  %-12s  %8s  %s\n", "SERIAL", "MODEL", "FROM", "TO", "RESULT", "TIME", "WHY");
    for (const Outcome& o : outcomes)
        out += row("%08X  %-16s  %10s  %10s  %-12s  %7.1fs  %s\n", o.serial, o.model.c_str(),
                   build_text(o.from).c_str(), build_text(o.to).c_str(), o.result.c_str(), o.seconds, o.reason.c_str());
    return out;
}

std::string summary_json(const std::vector<Outcome>& outcomes) {
    json list = json::array();
    for (const Outcome& o : outcomes)
        list.push_back({{"serial", serial_text(o.serial)},
                        {"model", o.model},
                        {"from", o.from},
                        {"to", o.to},
                        {"result", o.result},
                        {"reason", o.reason.empty() ? json(nullptr) : json(o.reason)},
                        {"seconds", o.seconds},
                        {"planned", o.planned}});
    // The top-level key is "modules", the same as in scan_json.
    return json{{"modules", list}}.dump(2) + "\n";
}

} // namespace fleet
