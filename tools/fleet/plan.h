#pragma once
// The plan of a fleet run: for every module of the inventory, the build it should
// run (the policy's pin, or the update server's latest) and whether that means an
// update, nothing, or cannot be done (and why).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fleet/inventory.h"
#include "tools/fleet/policy.h"

class UpdaterDisplayInterface;

namespace fleet {

struct PlanEntry {
    enum Action { UPDATE, CURRENT, HELD, CANNOT } action = CANNOT;
    FleetModule module;
    uint32_t from = 0;
    uint32_t to = 0;
    bool stored = false; // the image of `to` is in the store, readable
    std::string reason;  // why it cannot be planned
};

struct PlanOptions {
    std::string serverUrl;
    std::string storageDirectory; // the updater's directory below the store root
    Policy policy;
    bool download = false; // fetch every needed image into the store first
};

std::vector<PlanEntry> make_plan(const std::vector<FleetModule>& modules, const PlanOptions& options,
                                 UpdaterDisplayInterface& display);

std::string action_text(PlanEntry::Action action);

} // namespace fleet
