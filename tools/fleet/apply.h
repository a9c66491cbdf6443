#pragma once
// Carrying a plan out: the images are fetched into the store first, then each module
// is updated by a child `Updater -U`, and at the end every updated module is read
// again to prove it runs its build.
#include <chrono>
#include <string>
#include <vector>

#include "tools/fleet/plan.h"
#include "tools/fleet/report.h"

class UpdaterDisplayInterface;

namespace fleet {

struct ApplyOptions {
    std::string updater;   // the Updater program
    std::string storeRoot; // -i given to the children; empty: their default
    std::string serverUrl; // -u given to the children; empty: their default
    std::string storageDirectory;
    std::string statePath; // empty: no state file
    std::string logDirectory;
    unsigned parallel = 0; // 0: one per bus or stand-alone module, at most kDefaultParallel
    std::chrono::seconds timeout{600};
    bool live = false;
    bool json = false; // standard output holds the JSON summary only
};

// Children at once when --parallel is not given: the updates mostly wait on their
// modules, and more than this would mostly contend for the host's processors.
constexpr unsigned kDefaultParallel = 8;

// The outcome of every module of the plan; false with `error` when the run could
// not start at all (a state file that cannot be read or written).
bool apply(const std::vector<PlanEntry>& plan, const ApplyOptions& options, UpdaterDisplayInterface& display,
           std::vector<Outcome>& outcomes, std::string& error);

// The child's command line for one planned module.
std::vector<std::string> updater_command(const PlanEntry& entry, const ApplyOptions& options);

} // namespace fleet
