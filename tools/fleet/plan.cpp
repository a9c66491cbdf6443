/*
 * Builds the plan from the inventory, one entry per module in inventory order. Each module's
 * policy rule becomes a target build: either a pinned number, which is checked on the update
 * server unless its image is already stored, or the server's latest build. That target is then
 * compared with the running build. When downloads are on, a missing image is fetched through one
 * shared Updater and read back from its store. A stored image must match the module's model before
 * an update is planned.
 */
#include "tools/fleet/plan.h"

#include <stdexcept>

#include "updater/BirdFile.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"
#include "updater/path.h"

namespace fleet {

namespace {

// An empty URL is passed as no URL at all rather than as an empty string.
const char* url_of(const std::string& url) {
    return url.empty() ? nullptr : url.c_str();
}

// The stored image of a build, when it is there and loads; the same file and the
// same reading as `Updater -U -b BUILD` will use.
std::optional<BirdFile> stored_image(const std::string& storageDirectory, uint32_t serial, uint32_t build) {
    // Any runtime_error from opening the store or reading the file counts as not stored. A damaged
    // image is therefore downloaded again, or planned with stored false when downloads are off.
    try {
        UpdaterStore store(storageDirectory);
        UpdaterStoreItem device;
        if (!store.FindDevice(serial, device)) return std::nullopt;
        return device.ReadBirdFile(std::to_string(build) + ".bird");
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The build a module should run by its rule; 0 with `reason` when there is none.
uint32_t target_build(const Rule& rule, uint32_t serial, const std::string& serverUrl, bool stored,
                      std::string& reason) {
    // A pinned build whose image is already in the store needs no server, so it can be planned
    // without one.
    if (rule.kind == Rule::BUILD) {
        if (stored) return rule.build;
        UpdateServerRequest::Builds builds;
        if (!UpdateServerRequest::GetBuildList(serial, builds, url_of(serverUrl))) {
            reason = "no build list from the server";
            return 0;
        }
        if (builds.count(std::to_string(rule.build)) == 0) {
            reason = "no build " + std::to_string(rule.build) + " on the server";
            return 0;
        }
        return rule.build;
    }
    std::string latest, firmware;
    // The latest build must be plain decimal of 1 to 10 digits within 32 bits. The length check
    // keeps stoull from overflowing; "4294967296" passes it but exceeds 0xFFFFFFFF and is refused.
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url_of(serverUrl)) || latest.empty() ||
        latest.find_first_not_of("0123456789") != std::string::npos || latest.size() > 10 || std::stoull(latest) == 0 ||
        std::stoull(latest) > 0xFFFFFFFFull) {
        reason = "no build on the server";
        return 0;
    }
    return static_cast<uint32_t>(std::stoull(latest));
}

PlanEntry plan_one(const FleetModule& m, const PlanOptions& options, Updater& updater) {
    PlanEntry e;
    e.module = m;
    // From and to both start at the running build, so an entry that stops early shows no change of
    // build.
    e.from = e.to = m.build;
    if (!m.error.empty()) {
        e.reason = "unreachable: " + m.error;
        return e;
    }
    const Rule rule = options.policy.ruleFor(m.serial, m.modelName, m.model);
    if (rule.kind == Rule::HOLD) {
        e.action = PlanEntry::HELD;
        return e;
    }
    const bool pinnedStored =
        rule.kind == Rule::BUILD && stored_image(options.storageDirectory, m.serial, rule.build).has_value();
    e.to = target_build(rule, m.serial, options.serverUrl, pinnedStored, e.reason);
    // A 0 means target_build has already written the reason, and the action stays CANNOT.
    if (e.to == 0) return e;
    if (e.to == m.build) {
        e.action = PlanEntry::CURRENT;
        return e;
    }
    std::optional<BirdFile> image = stored_image(options.storageDirectory, m.serial, e.to);
    // Without downloading, a missing image still leads to UPDATE, only with stored false.
    if (!image && options.download) {
        // The download of `-G`: checked against the server's list, stored only
        // once it has loaded as the build asked for.
        if (updater.Download_Firmware(m.serial, std::to_string(e.to), false, false) == 0) {
            e.reason = "download of build " + std::to_string(e.to) + " failed";
            return e;
        }
        // The download counts only if the store now yields a loadable image of that build.
        image = stored_image(options.storageDirectory, m.serial, e.to);
        if (!image) {
            e.reason = "build " + std::to_string(e.to) + " did not reach the store";
            return e;
        }
    }
    e.stored = image.has_value();
    // The model can only be checked against an image in hand; an unstored update goes unchecked
    // here.
    if (image && !image->ValidateModel(m.modelName)) {
        e.reason = "model mismatch: build " + std::to_string(e.to) + " is not for " + m.modelName;
        return e;
    }
    e.action = PlanEntry::UPDATE;
    return e;
}

} // namespace

std::vector<PlanEntry> make_plan(const std::vector<FleetModule>& modules, const PlanOptions& options,
                                 UpdaterDisplayInterface& display) {
    // One Updater serves every module, so all downloads go to the same server and store.
    Updater updater(options.serverUrl, options.storageDirectory, display);
    std::vector<PlanEntry> plan;
    for (const FleetModule& m : modules) plan.push_back(plan_one(m, options, updater));
    return plan;
}

std::string action_text(PlanEntry::Action action) {
    switch (action) {
    case PlanEntry::UPDATE:
        return "update";
    case PlanEntry::CURRENT:
        return "up to date";
    case PlanEntry::HELD:
        return "held";
    default:
        return "cannot";
    }
}

} // namespace fleet
