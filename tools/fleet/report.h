#pragma once
// What velmarine-fleet prints: the inventory, the plan and the summary of an apply
// run, as aligned tables or as one JSON document each.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fleet/inventory.h"
#include "tools/fleet/plan.h"

namespace fleet {

// One module's end of an apply run.
struct Outcome {
    uint32_t serial = 0;
    std::string model;
    uint32_t from = 0;
    uint32_t to = 0;
    std::string result; // updated, failed, up to date, held, cannot, done earlier
    std::string reason;
    double seconds = 0;
    bool planned = false; // counts for the exit status
};

std::string scan_table(const std::vector<FleetModule>& modules);
std::string scan_json(const std::vector<FleetModule>& modules);
std::string plan_table(const std::vector<PlanEntry>& plan);
std::string plan_json(const std::vector<PlanEntry>& plan);
std::string summary_table(const std::vector<Outcome>& outcomes);
std::string summary_json(const std::vector<Outcome>& outcomes);

std::string serial_text(uint32_t serial);

} // namespace fleet
